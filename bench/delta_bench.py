#!/usr/bin/python3
"""Patching a large game archive: the real launcher (build/demo/tests/launcher_local,
headless, in a fresh folder) updating an install that holds the old archive to
a new release, beside the same launcher fetching the whole .kzp, zsync and
casync, on the same files in the same run. The archive (bench/make_archive,
the one chunk_reuse measures) is MIB MiB of records of random and of
text-like bytes, 1-256 KiB each. Parts:

  cases   each kind of release change, one after another:
            changed    1% of the records rewritten in place
            inserted   1% more records, at random places
            deleted    1% of the records gone
            shifted    one byte inserted at the front
            unchanged  the same archive
            whole      the archive compressed as one zstd frame (old: the
                       base, new: the changed release): no chunking can help
          For each: bytes that nginx sent (body bytes of every request of the
          run, manifests, lists and indexes included, from its access log)
          as MB and as a share of the new release's .kzp, requests, the
          ratio of bytes to the better of zsync and casync, seconds from start
          to end on loopback, through the latency proxy (a player DELAY ms
          away each way, no rate limit) and through it on a line of RATE
          Mbit/s each way (a good home line; one round there whatever ROUNDS
          says: the whole file of a 1 GiB archive takes ~55 s at 100 Mbit/s),
          the speedup over the whole file in each of those two, and peak
          memory; then the goal checks as PASS/FAIL lines (">= 10 x faster
          than the whole file" once for each of the two).
  shares  the crossover where fetching the whole file gets cheaper than
          patching: SHARES percent of the records rewritten (each record
          with that chance), the launcher patching and fetching the whole
          file, bytes and seconds on loopback and DELAY ms away (no rate
          limit).

Who is measured:
  launcher    the launcher with the manifest as `publisher game` writes it
              (large files name their chunk list by "chunks"): it patches.
  whole .kzp  the same launcher with the manifest's "chunks" members left
              out: it fetches the whole .kzp, as launchers before chunk
              lists do.
  zsync       `zsync -i OLD -o NEW URL.zsync` against `zsyncmake` of the new
              archive (plain, uncompressed), over plain HTTP (zsync has no TLS).
  casync      `casync extract --store=URL --seed=OLD URL.caibx NEW` against
              `casync make` of the new archive (default chunk sizes), over
              plain HTTP.
The launcher is served by nginx with the operators' rules over HTTP/2 and
TLS (scripts/nginx-content.sh), zsync and casync by the same nginx with the
same rules over plain HTTP/1.1. Peak memory is the launcher's VmHWM, and for
zsync and casync the largest resident size of the process and its helpers.

Every run is checked: the launcher's Log.txt ends with "Done!" and no failed
file, and the file each program wrote has the new release's XXH3 hash. The
player's install starts as a fresh folder holding a copy of the old archive
as DataNew/world.pak. Runs in a network namespace of its own
(scripts/own-network.sh), as install_bench.py does.

  delta_bench.py [--build build/demo] [--mib 1024] [--parts cases,shares]
                 [--cases changed,inserted,deleted,shifted,unchanged,whole]
                 [--shares 10,25,50,75] [--delay-ms 15] [--rate-mbit 100]
                 [--rounds 1]
(--rate-mbit 0: no run on a rate-limited line.)
"""
import argparse
import collections
import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_bench as ib  # noqa: E402

PARTS = ("cases", "shares")
GAME_FILE = "world.pak"
# zsync's and casync's server (the launcher's port is compiled into it).
TOOL_PORT = 8080
MB = 1e6

Case = collections.namedtuple("Case", "name title old new")
CASES = (
    Case("changed", "1% of records changed in place", "base.pak", "changed.pak"),
    Case("inserted", "1% of records inserted", "base.pak", "inserted.pak"),
    Case("deleted", "1% of records deleted", "base.pak", "deleted.pak"),
    Case("shifted", "one byte inserted at the front", "base.pak", "shifted.pak"),
    Case("unchanged", "unchanged", "base.pak", "base.pak"),
    Case("whole", "compressed as a whole (zstd of the base, zstd of the changed release)", "base.pak.zst",
         "changed.pak.zst"),
)

# Where the player is: the one-way delay of the latency proxy in ms (None: loopback) and the rate of the line each
# way in Mbit/s (None: unlimited).
Where = collections.namedtuple("Where", "delay_ms rate_mbit")
LOOPBACK = Where(None, None)

# One run: seconds from start to end, peak resident KiB, the requests nginx logged, and for the launcher how
# it brought the file up to date (its log's "Patched: ..." or "Whole: ..." line; None when it did neither).
Run = collections.namedtuple("Run", "seconds peak_kib requests how", defaults=(None,))


def sent(run):
    return sum(request.bytes for request in run.requests)


def settled_log(content, port, before):
    """The requests logged after the first `before`, once nginx has logged the last one it served
    (it logs a request just after sending it, which may be after the client is done)."""
    requests = ib.access_log(content, port)
    while True:
        time.sleep(0.05)
        again = ib.access_log(content, port)
        if len(again) == len(requests):
            return requests[before:]
        requests = again


def best(runs):
    return min(runs, key=lambda run: run.seconds)


# --- programs ---------------------------------------------------------------

def tool_run(command, cwd):
    """command in cwd, start to end: (seconds, the largest resident KiB of it and the helpers it waited for)."""
    os.sync()
    with tempfile.TemporaryFile("w+") as errors:
        start_time = time.monotonic()
        process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=errors)
        _, status, usage = os.wait4(process.pid, 0)
        took = time.monotonic() - start_time
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            errors.seek(0)
            sys.exit("%s ended with status %d: %s" % (command[0], process.returncode, errors.read().strip()))
    return took, usage.ru_maxrss


def xxh3_of(path):
    return ib.xxh3(os.path.dirname(path), [os.path.basename(path)])[os.path.basename(path)]


def expect_hash(path, expected, who):
    if not os.path.isfile(path) or xxh3_of(path) != expected:
        sys.exit("%s did not write the new release: %s differs from it" % (who, path))


def game_manifest_path(content):
    return os.path.join(content, "kzpnew", "game", "manifest.json")


def without_chunks(text):
    """The manifest as launchers before chunk lists are served it: no "chunks" member; whether it had any."""
    listed = json.loads(text)
    chunked = False
    for entry in listed["files"]:
        chunked = entry.pop("chunks", None) is not None or chunked
    return json.dumps(listed, indent=4) + "\n", chunked


def patch_outcome(install):
    """The launcher log's last word on patching: "Patched: PATH: ..." or "Whole: PATH: why"."""
    how = None
    with open(os.path.join(install, "Log.txt"), errors="replace") as f:
        for line in f:
            if line.startswith(("Patched: ", "Whole: ")):
                how = line.rstrip("\n")
    return how


def serve_manifest(content, text):
    path = game_manifest_path(content)
    with open(path + ".new", "w") as f:
        f.write(text)
    os.replace(path + ".new", path)


# --- the benchmark ------------------------------------------------------------

class Bench:
    def __init__(self, args, build, work):
        self.args, self.build, self.work = args, build, work
        # far: the distance alone; line: the same distance on a line of the player's rate.
        self.far = Where(args.delay_ms, None)
        self.line = Where(args.delay_ms, args.rate_mbit) if args.rate_mbit else None
        self.wheres = tuple(where for where in (LOOPBACK, self.far, self.line) if where)
        self.releases = self.path("releases")
        self.build_folder = os.path.abspath(args.build)

    def path(self, *names):
        return os.path.join(self.work, *names)

    @staticmethod
    def label(where):
        if where.delay_ms is None:
            return "loopback"
        return "%g ms" % where.delay_ms + (" at %g Mbit/s" % where.rate_mbit if where.rate_mbit else "")

    @staticmethod
    def told(where):
        """The place in words, the line's rate named either way."""
        if where.delay_ms is None:
            return "loopback"
        return "%g ms away each way, %s" % (where.delay_ms, "on a line of %g Mbit/s each way" % where.rate_mbit
                                            if where.rate_mbit else "no rate limit")

    def rounds(self, where):
        """Rounds there: one on a rate-limited line, where fetching a large file whole takes a minute."""
        return 1 if where.rate_mbit else self.args.rounds

    def make_releases(self):
        os.makedirs(self.releases)
        shares = [str(share) for share in self.args.shares] if "shares" in self.args.parts else []
        start_time = time.monotonic()
        done = subprocess.run([os.path.join(self.build_folder, "bench", "make_archive"), str(self.args.mib),
                               self.releases] + shares, check=True, stdout=subprocess.PIPE, text=True)
        print("archive: %d MiB, %s, written in %.0f s" % (self.args.mib, done.stdout.strip(),
                                                          time.monotonic() - start_time), flush=True)

    def publish(self, name, release):
        """The release published as the game's one file; the content tree and the manifests with and without
        chunk lists."""
        source = ib.fresh_folder(self.path("source-" + name))
        os.link(release, os.path.join(source, GAME_FILE))
        content = self.path("content-" + name)
        shutil.rmtree(content, ignore_errors=True)
        ib.publish(self.build, source, content)
        with open(game_manifest_path(content)) as f:
            chunked = f.read()
        whole, has_chunks = without_chunks(chunked)
        return content, {"launcher": chunked, "whole .kzp": whole}, has_chunks

    def launcher(self, content, port, old, expected):
        """The launcher on an install holding old: one run, checked to have installed the release hashed expected."""
        install = ib.fresh_folder(self.path("install"))
        os.makedirs(os.path.join(install, "DataNew"))
        shutil.copyfile(old, os.path.join(install, "DataNew", GAME_FILE))
        before = len(ib.access_log(content, port))
        sample = ib.launcher_run(self.build, install)
        status, counts = ib.logged_outcome(install)
        if status != "Done!" or not counts or not counts.startswith("1 listed,") or \
                not counts.endswith(" 0 failed, 0 removed"):
            sys.exit("the launcher ended with %r (%r), not \"Done!\" with the file updated" % (status, counts))
        expect_hash(os.path.join(install, "DataNew", GAME_FILE), expected, "the launcher")
        return Run(sample.seconds, sample.peak_kib, settled_log(content, port, before), patch_outcome(install))

    def zsync(self, served, port, url, old, expected):
        out = ib.fresh_folder(self.path("zsync-out"))
        before = len(ib.access_log(served, port))
        took, peak = tool_run(["zsync", "-q", "-i", old, "-o", GAME_FILE, url + GAME_FILE + ".zsync"], out)
        expect_hash(os.path.join(out, GAME_FILE), expected, "zsync")
        return Run(took, peak, settled_log(served, port, before))

    def casync(self, served, port, url, old, expected):
        out = ib.fresh_folder(self.path("casync-out"))
        before = len(ib.access_log(served, port))
        took, peak = tool_run(["casync", "extract", "--store=" + url + "store/", "--seed=" + old,
                               url + GAME_FILE + ".caibx", GAME_FILE], out)
        expect_hash(os.path.join(out, GAME_FILE), expected, "casync")
        return Run(took, peak, settled_log(served, port, before))

    def tool_tree(self, name, release):
        """What zsync and casync serve of the release: the file, its .zsync, its .caibx and casync's store;
        seconds each tool took to make them."""
        served = ib.fresh_folder(self.path("tools-" + name))
        os.link(release, os.path.join(served, GAME_FILE))
        made = {}
        for command in (["zsyncmake", "-o", GAME_FILE + ".zsync", "-u", GAME_FILE, GAME_FILE],
                        ["casync", "make", "--store=store", GAME_FILE + ".caibx", GAME_FILE]):
            made[command[0]] = tool_run(command, served)[0]
        return served, made

    def launcher_runs(self, who, content, manifests, where, old, expected, runs):
        """Rounds of the launcher with each manifest in who, the player where, into runs[who][where]."""
        with ib.content_server(self.build, content, where.delay_ms, rate_mbit=where.rate_mbit) as port:
            for _ in range(self.rounds(where)):
                for name in who:
                    serve_manifest(content, manifests[name])
                    runs[name].setdefault(where, []).append(self.launcher(content, port, old, expected))

    # --- cases ---------------------------------------------------------------

    def cases(self):
        rounds = "one round" if self.args.rounds == 1 else "best of %d rounds" % self.args.rounds
        if self.line and self.args.rounds > 1:
            rounds += " (one at %g Mbit/s)" % self.line.rate_mbit
        print("cases: seconds %s; %s" % (" | ".join(self.told(where) for where in self.wheres), rounds))
        checks = []
        for case in CASES:
            if case.name in self.args.cases:
                checks += self.case(case)
        print("goal checks:")
        for line in checks:
            print("  " + line)
        sys.stdout.flush()

    def case(self, case):
        old, new = os.path.join(self.releases, case.old), os.path.join(self.releases, case.new)
        expected = xxh3_of(new)
        start_time = time.monotonic()
        content, manifests, has_chunks = self.publish(case.name, new)
        published = time.monotonic() - start_time
        kzp = os.path.getsize(os.path.join(content, "kzpnew", "game", "data", GAME_FILE + ".kzp"))
        served, made = self.tool_tree(case.name, new)

        launchers = ["launcher", "whole .kzp"] if has_chunks else ["whole .kzp"]
        runs = collections.defaultdict(dict)
        for where in self.wheres:
            self.launcher_runs(launchers, content, manifests, where, old, expected, runs)
            with ib.content_server(self.build, served, where.delay_ms, TOOL_PORT, rate_mbit=where.rate_mbit,
                                   plain_http=True) as port:
                url = "http://127.0.0.1:%d/" % TOOL_PORT
                for _ in range(self.rounds(where)):
                    runs["zsync"].setdefault(where, []).append(self.zsync(served, port, url, old, expected))
                    runs["casync"].setdefault(where, []).append(self.casync(served, port, url, old, expected))
        if not has_chunks:
            runs["launcher"] = runs["whole .kzp"]
        shutil.rmtree(content)
        shutil.rmtree(served)

        near = LOOPBACK
        rows = {who: {where: best(by_where[where]) for where in by_where} for who, by_where in runs.items()}
        reference = min(sent(rows["zsync"][near]), sent(rows["casync"][near]))
        print("%s: %s; new release %.1f MB, its .kzp %.1f MB; published in %.1f s, zsyncmake %.1f s, casync make "
              "%.1f s%s" % (case.name, case.title, os.path.getsize(new) / MB, kzp / MB, published, made["zsyncmake"],
                            made["casync"], "" if has_chunks else
                            "; no chunk list published: the launcher fetches the whole file"))
        # Seconds in each place, and away from loopback the speedup over the whole .kzp there.
        timed = []
        for where in self.wheres:
            timed.append(("%s s" % self.label(where), where, lambda run: "%.2f" % run.seconds))
            if where.delay_ms is not None:
                timed.append(("speedup %s" % self.label(where), where, lambda run, where=where:
                              "%.1fx" % (rows["whole .kzp"][where].seconds / run.seconds)))
        widths = [max(9, len(header)) for header, _, _ in timed]
        print("  %-11s %10s %9s %9s %9s %s %9s" % (
            "", "MB", "of .kzp", "requests", "/ best",
            " ".join("%*s" % (width, header) for width, (header, _, _) in zip(widths, timed)), "peak MiB"))
        for who in ("launcher", "whole .kzp", "zsync", "casync"):
            row = rows[who]
            print("  %-11s %10.2f %8.2f%% %9d %9.2f %s %9.1f" % (
                who, sent(row[near]) / MB, 100.0 * sent(row[near]) / kzp, len(row[near].requests),
                sent(row[near]) / reference,
                " ".join("%*s" % (width, shown(row[where]) if where in row else "-")
                         for width, (_, where, shown) in zip(widths, timed)),
                max(run.peak_kib for run in row.values()) / 1024))
        if has_chunks:
            for where in self.wheres:
                print("  launcher, %s: %s" % (self.label(where), rows["launcher"][where].how or "nothing to update"))
        sys.stdout.flush()
        return self.goals(case, rows, kzp, reference, has_chunks)

    def goals(self, case, rows, kzp, reference, has_chunks):
        near, far = LOOPBACK, self.far
        ours = rows["launcher"]
        bytes_ = sent(ours[near])
        checks = []

        def check(what, passed, detail):
            verdict = ("PASS" if passed else "FAIL") if has_chunks else "SKIP"
            checks.append("%s %s: %s (%s)%s" % (verdict, case.name, what, detail,
                                                 "" if has_chunks else "; no chunk list published"))

        if case.name in ("changed", "inserted", "shifted"):
            check("bytes <= 1.25 x the better of zsync and casync", bytes_ <= 1.25 * reference,
                  "%.2f MB, %.2f x %.2f MB" % (bytes_ / MB, bytes_ / reference, reference / MB))
        if case.name == "deleted":
            casync = sent(rows["casync"][near])
            check("bytes <= 1% of the .kzp", bytes_ <= 0.01 * kzp,
                  "%.2f MB, %.2f%% of %.1f MB" % (bytes_ / MB, 100.0 * bytes_ / kzp, kzp / MB))
            check("bytes <= 1.25 x casync", bytes_ <= 1.25 * casync,
                  "%.2f MB, %.2f x %.2f MB" % (bytes_ / MB, bytes_ / casync, casync / MB))
        if case.name == "unchanged":
            fetched = [request.line.split()[1] for request in ours[near].requests]
            game = [path for path in fetched if path.startswith("/kzpnew/game/")]
            check("nothing fetched but the manifests", game == ["/kzpnew/game/manifest.json"],
                  "%d requests: %s" % (len(fetched), ", ".join(fetched)))
        if case.name == "whole":
            for where in (near, far):
                whole = rows["whole .kzp"][where].seconds
                check("time <= 1.1 x the whole file, %s" % self.label(where), ours[where].seconds <= 1.1 * whole,
                      "%.2f s, %.2f x %.2f s" % (ours[where].seconds, ours[where].seconds / whole, whole))
        if case.name in ("changed", "inserted", "deleted", "shifted"):
            # Once for the distance alone, once on the player's line, where the bytes saved count too.
            for where in (far, self.line):
                if where:
                    whole = rows["whole .kzp"][where].seconds
                    speedup = whole / ours[where].seconds
                    check(">= 10 x faster than the whole file, %s" % self.told(where), speedup >= 10,
                          "%.2f s, %.1f x faster than %.2f s" % (ours[where].seconds, speedup, whole))
        return checks

    # --- shares --------------------------------------------------------------

    def shares(self):
        old = os.path.join(self.releases, "base.pak")
        # Loopback and the distance alone: on the player's line each whole file of a share would take a minute.
        near, far = wheres = LOOPBACK, self.far
        lines = []
        for share in self.args.shares:
            new = os.path.join(self.releases, "changed-%d.pak" % share)
            content, manifests, has_chunks = self.publish("share-%d" % share, new)
            kzp = os.path.getsize(os.path.join(content, "kzpnew", "game", "data", GAME_FILE + ".kzp"))
            launchers = ["launcher", "whole .kzp"] if has_chunks else ["whole .kzp"]
            runs = collections.defaultdict(dict)
            for where in wheres:
                self.launcher_runs(launchers, content, manifests, where, old, xxh3_of(new), runs)
            shutil.rmtree(content)
            if not has_chunks:
                runs["launcher"] = runs["whole .kzp"]
            ours = {where: best(runs["launcher"][where]) for where in wheres}
            whole = {where: best(runs["whole .kzp"][where]) for where in wheres}
            columns = []
            for where in wheres:
                faster = "patch" if ours[where].seconds < whole[where].seconds else "whole"
                columns += [ours[where].seconds, whole[where].seconds, faster if has_chunks else "-"]
            if has_chunks:
                done, _, why = (ours[near].how or "nothing to update").partition(": " + GAME_FILE + ": ")
                how = "  launcher: %s%s" % (done.lower(), ", " + why if why else "")
            else:
                how = "  (no chunk list published: both fetch the whole file)"
            lines.append("  %4d%% %9.1f %9.1f %8.2f%% %9.1f | %9.2f %9.2f %7s | %9.2f %9.2f %7s%s" % tuple(
                [share, kzp / MB, sent(ours[near]) / MB, 100.0 * sent(ours[near]) / kzp, sent(whole[near]) / MB] +
                columns + [how]))
        print("shares: each record rewritten with the chance SHARE; the launcher patching beside it fetching the "
              "whole file; seconds on loopback | %s away each way" % self.label(far))
        print("  %5s %9s %9s %9s %9s | %9s %9s %7s | %9s %9s %7s" % (
            "share", ".kzp MB", "patch MB", "of .kzp", "whole MB", *(("patch s", "whole s", "faster") * 2)))
        for line in lines:
            print(line)
        sys.stdout.flush()


def main():
    ib.own_network()
    p = argparse.ArgumentParser(description="The launcher patching a large game archive, beside the whole file, "
                                            "zsync and casync.")
    p.add_argument("--build", default=os.path.join(ib.ROOT, "build", "demo"))
    p.add_argument("--mib", type=int, default=1024, help="size of the archive")
    p.add_argument("--parts", default=",".join(PARTS), help="comma-separated, of: " + ", ".join(PARTS))
    p.add_argument("--cases", default=",".join(case.name for case in CASES),
                   help="comma-separated, of: " + ", ".join(case.name for case in CASES))
    p.add_argument("--shares", default="10,25,50,75", help="percents of records rewritten, for the shares part")
    p.add_argument("--delay-ms", type=float, default=15.0, help="one-way delay of the latency proxy")
    p.add_argument("--rate-mbit", type=float, default=100.0,
                   help="the player's line each way, for the cases measured DELAY away at that rate (0: not measured)")
    p.add_argument("--rounds", type=int, default=1, help="runs of each program; the fastest counts")
    args = p.parse_args()
    args.parts = args.parts.split(",")
    args.cases = args.cases.split(",")
    if not set(args.parts) <= set(PARTS):
        p.error("--parts takes some of: " + ", ".join(PARTS))
    if not set(args.cases) <= {case.name for case in CASES}:
        p.error("--cases takes some of: " + ", ".join(case.name for case in CASES))
    try:
        args.shares = [int(share) for share in args.shares.split(",")]
    except ValueError:
        p.error("--shares takes whole percents, comma-separated")
    if not all(1 <= share <= 100 for share in args.shares) or args.mib < 1 or args.rounds < 1:
        p.error("--shares takes 1 to 100 each, --mib and --rounds at least 1")
    if args.rate_mbit < 0:
        p.error("--rate-mbit takes a rate, or 0 for none")
    for tool in ("zsync", "zsyncmake", "casync", "nginx", "xxhsum"):
        if not shutil.which(tool):
            sys.exit("%s is not installed (bash scripts/setup.sh installs it)" % tool)
    build = ib.locate_build(args.build)

    work = tempfile.mkdtemp(prefix="delta-bench-")
    try:
        bench = Bench(args, build, work)
        bench.make_releases()
        for part in PARTS:
            if part in args.parts:
                getattr(bench, part)()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
