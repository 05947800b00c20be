#!/usr/bin/python3
"""A whole game's next release: the real launcher (build/demo/tests/launcher_local, headless) updating an
install of the previous release, beside casync over the whole tree and zsync per file, on the same trees in the
same run. The game, scaled by --mib (the share of each kind stays):

  small     files of 2-64 KiB (half random bytes, half text-like), 2% of them rewritten in the release
  assets    files of 1-16 MiB, records of 1-256 KiB like bench/make_archive's; 10% of them changed, half in a
            small part (64 bytes overwritten), half with a record of 8 KiB inserted
  archive   one bench/make_archive archive, with 1% of its records rewritten (its changed.pak)
  added     a few new small files, and as many removed

Bytes are what nginx sent (every request's body, manifests and lists included, from its access log):
  launcher    the manifest as `publisher game` writes it
  casync      `casync make` of the whole new tree, `casync extract --seed=<old install>` of it (plain HTTP)
  zsync mix   `zsync -i OLD` of each changed file of 1 MiB or more, plus the .kzp of each changed or added
              smaller file (what a patcher of zsync would fetch)
Then the launcher's seconds 15 ms away each way on a line of 100 Mbit/s (bench/latency_proxy.py) beside the
time its own bytes take on that line, and the publisher's storage and seconds for the release (the tree
published once, then the release over it). Every result is checked byte for byte.

  game_release_bench.py [--build build/demo] [--mib 512] [--delay-ms 15] [--rate-mbit 100]
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import delta_bench as db  # noqa: E402
import install_bench as ib  # noqa: E402

MB = 1e6
MIB = 2**20
TEXT = [b"harbor ", b"quest=", b"npc_", b"0.25 ", b"\n", b"item:", b"{", b"}", b"dialog ", b"spawn "]


def text_pool(rng, size):
    words = []
    total = 0
    while total < size:
        word = TEXT[rng.randrange(len(TEXT))] + str(rng.randrange(10000)).encode()
        words.append(word)
        total += len(word)
    return b"".join(words)


class Game:
    def __init__(self, mib, seed=7):
        self.rng = random.Random(seed)
        self.pool = text_pool(self.rng, 8 * MIB)
        self.mib = mib

    def record(self, size):
        if self.rng.random() < 0.5:
            return os.urandom(size)
        at = self.rng.randrange(len(self.pool) - size)
        return self.pool[at:at + size]

    def asset(self, size):
        parts, total = [], 0
        while total < size:
            part = self.record(min(self.rng.randrange(1024, 256 * 1024), size - total))
            parts.append(part)
            total += len(part)
        return b"".join(parts)

    def write(self, folder, files):
        for name, content in files.items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)

    def releases(self, work, build_folder):
        """The old and the new source trees (unchanged files linked), and the names of what changed."""
        # As in a game of 10 GiB: a fifth one archive, a twentieth small files, the rest assets.
        archive_mib = max(1, self.mib // 5)
        releases = os.path.join(work, "archive")
        os.makedirs(releases)
        subprocess.run([os.path.join(build_folder, "bench", "make_archive"), str(archive_mib), releases],
                       check=True, stdout=subprocess.DEVNULL)
        for name in os.listdir(releases):
            if name not in ("base.pak", "changed.pak"):
                os.remove(os.path.join(releases, name))
        small_mib = max(1, self.mib // 20)
        assets_mib = max(1, self.mib - archive_mib - small_mib)
        old, new = {}, {}
        total = 0
        i = 0
        while total < small_mib * MIB:
            content = self.record(self.rng.randrange(2048, 64 * 1024))
            old["small/%03d/s%05d.dat" % (i // 500, i)] = content
            total += len(content)
            i += 1
        total = 0
        i = 0
        while total < assets_mib * MIB:
            content = self.asset(self.rng.randrange(MIB, 16 * MIB))
            old["assets/a%04d.res" % i] = content
            total += len(content)
            i += 1
        changed = []
        small = sorted(name for name in old if name.startswith("small/"))
        assets = sorted(name for name in old if name.startswith("assets/"))
        for name in self.rng.sample(small, max(1, len(small) // 50)):
            new[name] = self.record(self.rng.randrange(2048, 64 * 1024))
            changed.append(name)
        for k, name in enumerate(self.rng.sample(assets, max(2, len(assets) // 10))):
            content = bytearray(old[name])
            at = self.rng.randrange(len(content) - 64)
            if k % 2 == 0:
                content[at:at + 64] = os.urandom(64)
            else:
                content[at:at] = self.record(8192)
            new[name] = bytes(content)
            changed.append(name)
        added = max(1, len(small) // 1300)
        for k in range(added):
            name = "small/new/n%03d.dat" % k
            new[name] = self.record(self.rng.randrange(2048, 64 * 1024))
            changed.append(name)
        removed = self.rng.sample(sorted(set(small) - set(new)), added)
        old_tree, new_tree = os.path.join(work, "old"), os.path.join(work, "new")
        self.write(old_tree, old)
        os.makedirs(os.path.join(old_tree, "archive"))
        os.link(os.path.join(releases, "base.pak"), os.path.join(old_tree, "archive", "world.pak"))
        for name in old:
            if name in removed or name in new:
                continue
            os.makedirs(os.path.dirname(os.path.join(new_tree, name)), exist_ok=True)
            os.link(os.path.join(old_tree, name), os.path.join(new_tree, name))
        self.write(new_tree, new)
        os.makedirs(os.path.join(new_tree, "archive"))
        os.link(os.path.join(releases, "changed.pak"), os.path.join(new_tree, "archive", "world.pak"))
        changed.append("archive/world.pak")
        return old_tree, new_tree, changed, len(old) + 1


def du(folder):
    total = 0
    for top, _, names in os.walk(folder):
        for name in names:
            total += os.path.getsize(os.path.join(top, name))
    return total


def expect_same(folder, reference, who):
    done = subprocess.run(["diff", "-rq", "-x", "Log.txt", "-x", "*.kzpatch", folder, reference],
                          stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit("%s did not write the new release: %s" % (who, done.stdout[:400]))



def timed_publish(publisher, tree, out):
    """publisher game of tree into out: the seconds it took, and what out then holds in bytes."""
    start = time.monotonic()
    subprocess.run([publisher, "game", tree, out, "--level", "3"], check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start, du(out)

def main():
    ib.own_network()
    p = argparse.ArgumentParser(description="A whole game's next release: the launcher beside casync and zsync.")
    p.add_argument("--build", default=os.path.join(ib.ROOT, "build", "demo"))
    p.add_argument("--mib", type=int, default=512, help="size of the game")
    p.add_argument("--delay-ms", type=float, default=15.0)
    p.add_argument("--rate-mbit", type=float, default=100.0)
    p.add_argument("--old-publisher", help="a publisher that chunks from 16 MiB, to compare its storage and time")
    args = p.parse_args()
    build = ib.locate_build(args.build)
    work = tempfile.mkdtemp(prefix="game-release-bench-", dir=os.environ.get("BENCH_WORK"))
    try:
        game = Game(args.mib)
        old_tree, new_tree, changed, count = game.releases(work, os.path.abspath(args.build))
        print("game: %d files, %.1f MB; the release changes or adds %d" % (count, du(old_tree) / MB, len(changed)))

        # The publisher: the tree once, then the release over it.
        content = os.path.join(work, "content")
        game_out = os.path.join(content, "kzpnew", "game")
        ib.publish_launcher(build, content)
        first, first_bytes = timed_publish(build.publisher, old_tree, game_out)
        release, release_bytes = timed_publish(build.publisher, new_tree, game_out)
        chunks_bytes = du(os.path.join(game_out, "chunks"))
        print("publisher: first publish %.1f s, %.1f MB; the release %.1f s, +%.1f MB; chunk store %.1f MB" % (
            first, first_bytes / MB, release, (release_bytes - first_bytes) / MB, chunks_bytes / MB))

        if args.old_publisher:
            old_out = os.path.join(work, "content-old", "kzpnew", "game")
            old_first, old_first_bytes = timed_publish(args.old_publisher, old_tree, old_out)
            old_release, old_release_bytes = timed_publish(args.old_publisher, new_tree, old_out)
            print("publisher chunking from 16 MiB: first publish %.1f s, %.1f MB; the release %.1f s, +%.1f MB; "
                  "chunk store %.1f MB" % (old_first, old_first_bytes / MB, old_release,
                                           (old_release_bytes - old_first_bytes) / MB,
                                           du(os.path.join(old_out, "chunks")) / MB))
            shutil.rmtree(os.path.join(work, "content-old"))

        install = os.path.join(work, "install")

        def fresh_install():
            shutil.rmtree(install, ignore_errors=True)
            shutil.copytree(old_tree, os.path.join(install, "DataNew"))

        # The manifest as a publisher chunking from 16 MiB writes it: no list for a smaller file.
        with open(db.game_manifest_path(content)) as f:
            chunked = f.read()
        listed = json.loads(chunked)
        for entry in listed["files"]:
            if entry.get("chunks") and os.path.getsize(os.path.join(new_tree, entry["path"].replace("\\", "/"))) < 16 * MIB:
                del entry["chunks"]
        manifests = {"launcher": chunked, "from 16 MiB": json.dumps(listed, indent=4) + "\n"}
        runs = {}
        far = db.Where(args.delay_ms, args.rate_mbit)
        for who, where in (("launcher", db.LOOPBACK), ("launcher", far), ("from 16 MiB", db.LOOPBACK),
                           ("from 16 MiB", far)):
            db.serve_manifest(content, manifests[who])
            fresh_install()
            with ib.content_server(build, content, where.delay_ms, rate_mbit=where.rate_mbit) as port:
                before = len(ib.access_log(content, port))
                sample = ib.launcher_run(build, install)
                status, counts = ib.logged_outcome(install)
                if status != "Done!":
                    sys.exit("the launcher ended with %r (%r)" % (status, counts))
                requests = db.settled_log(content, port, before)
            expect_same(os.path.join(install, "DataNew"), new_tree, "the launcher")
            patched = sum(1 for line in open(os.path.join(install, "Log.txt"), errors="replace")
                          if line.startswith("Patched: "))
            runs[who, where] = (sample.seconds, sum(r.bytes for r in requests), len(requests), patched, counts)
        shutil.rmtree(install, ignore_errors=True)

        # casync and zsync against the same nginx over plain HTTP.
        served = os.path.join(work, "served")
        os.makedirs(served)
        db.tool_run(["casync", "make", "--store=store", "tree.caidx", new_tree], served)
        sizes = {}
        for name in changed:
            sizes[name] = os.path.getsize(os.path.join(new_tree, name))
            if sizes[name] >= MIB:
                target = os.path.join(served, "z", name)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                os.link(os.path.join(new_tree, name), target)
                db.tool_run(["zsyncmake", "-o", os.path.basename(name) + ".zsync", "-u", os.path.basename(name),
                             os.path.basename(name)], os.path.dirname(target))
        with ib.content_server(build, served, None, db.TOOL_PORT, plain_http=True) as port:
            url = "http://127.0.0.1:%d/" % db.TOOL_PORT
            fresh_install()
            out = os.path.join(work, "casync-out")
            before = len(ib.access_log(served, port))
            db.tool_run(["casync", "extract", "--store=" + url + "store/", "--seed=" + os.path.join(install, "DataNew"),
                         url + "tree.caidx", out], work)
            casync = sum(r.bytes for r in db.settled_log(served, port, before))
            expect_same(out, new_tree, "casync")
            shutil.rmtree(out)
            before = len(ib.access_log(served, port))
            zout = os.path.join(work, "zsync-out")
            for name in changed:
                if sizes[name] < MIB:
                    continue
                os.makedirs(zout, exist_ok=True)
                old_copy = os.path.join(old_tree, name)
                seed = ["-i", old_copy] if os.path.exists(old_copy) else []
                db.tool_run(["zsync", "-q"] + seed + ["-o", "out", url + "z/" + name + ".zsync"], zout)
                db.expect_hash(os.path.join(zout, "out"), db.xxh3_of(os.path.join(new_tree, name)), "zsync")
                os.remove(os.path.join(zout, "out"))
            zsync = sum(r.bytes for r in db.settled_log(served, port, before))
        small_kzp = sum(os.path.getsize(os.path.join(game_out, "data", name + ".kzp")) for name in changed
                        if sizes[name] < MIB)
        mix = zsync + small_kzp
        for who in manifests:
            seconds, bytes_, requests, patched, counts = runs[who, db.LOOPBACK]
            far_seconds = runs[who, far][0]
            print("%-12s %.2f MB in %d requests, %d files patched (%s); %.2f s on loopback, %.2f s %g ms away at "
                  "%g Mbit/s" % (who + ":", bytes_ / MB, requests, patched, counts, seconds, far_seconds,
                                 args.delay_ms, args.rate_mbit))
        ours = runs["launcher", db.LOOPBACK][1]
        far_seconds = runs["launcher", far][0]
        line = ours * 8 / (args.rate_mbit * 1e6)
        print("casync:   %.2f MB   zsync mix: %.2f MB (zsync %.2f + small .kzp %.2f)" % (
            casync / MB, mix / MB, zsync / MB, small_kzp / MB))
        print("ratios:   launcher / casync %.2f (goal <= 0.6), launcher / zsync mix %.2f (goal <= 1.3)" % (
            ours / casync, ours / mix))
        print("time %g ms away at %g Mbit/s: %.2f s; its bytes' line time %.2f s: %.2f x (goal <= 1.2)" % (
            args.delay_ms, args.rate_mbit, far_seconds, line, far_seconds / line))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
