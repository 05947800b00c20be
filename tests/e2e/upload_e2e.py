#!/usr/bin/python3
"""The CI recipe of docs/PUBLISHING.md, run as it stands, and `publisher upload` under load.

1. SFTP: the recipe's blocks (keys once, then three releases) against Debian's sshd, run as whoever
   runs the test on a free port with a throwaway host key and user key; after each the remote is the
   tree's served files byte for byte, holds none of the private ones, and passes `publisher verify`
   with the root key; the third release's --prune removed what only the first named.
2. nginx: the recipe against a local folder served with the shipped rules; the real launcher installs
   release N from it.
3. Upload order under load: while `publisher upload` moves release N+1 over N (held between each of
   its rclone calls), launchers start one after another, from an
   install of N and from nothing in turn: each ends "Done!" with N or N+1 byte for byte, or with a status the next run heals
   once the upload is done; none installs a mix.
4. Kills: the upload killed at random moments (a seed printed; between rclone calls and between the
   files of one, a file cut mid-copy; not inside the rename phase, between its moves): after each, the remote still serves a whole release (`publisher
   verify` of what it serves), and the next upload completes it.

Runs inside its own network namespace (scripts/own-network.sh), where port PORT is free.

  upload_e2e.py --launcher EXE --publisher EXE --starter EXE --pki DIR --source ROOT --work DIR
                --port N --version V
"""
import argparse
import filecmp
import json
import os
import pwd
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from linux_window_e2e import fail, stop_all  # noqa: E402

PRIVATE = (".publisher", ".publisher-upload")
FINAL_WAIT = 180  # seconds a launcher may take to settle at all: a hang, not a speed


def recipe(source, name):
    """The fenced block after <!-- recipe: NAME --> in docs/PUBLISHING.md, as it stands."""
    lines = open(os.path.join(source, "docs", "PUBLISHING.md")).read().splitlines()
    start = lines.index("<!-- recipe: %s -->" % name) + 2
    end = lines.index("```", start)
    return "\n".join(lines[start:end]) + "\n"


def run_recipe(args, name, env, scenario):
    run = subprocess.run(["bash", "-c", recipe(args.source, name)], env=env, capture_output=True, text=True)
    if run.returncode != 0:
        fail(scenario, "the recipe's %s block ended with %s:\n%s%s" % (name, run.returncode, run.stdout, run.stderr))
    return run.stdout


def served(root):
    """Files below root that a launcher may fetch, by relative path."""
    found = {}
    for folder, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if d not in PRIVATE]
        for name in names:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if name.endswith(".kzpart") or (any(p.startswith(".") for p in rel.split(os.sep)) and
                                            not rel.endswith(".kzp")):
                continue
            found[rel] = path
    return found


def everything(root):
    return {os.path.relpath(os.path.join(f, n), root) for f, _, ns in os.walk(root) for n in ns}


def same_files(a, b, names):
    return all(filecmp.cmp(os.path.join(a, n), os.path.join(b, n), shallow=False) for n in names)


def check_mirror(tree, remote, scenario, extra_allowed=(), may_be_pruned=()):
    """The remote holds the tree's served files byte for byte (but for those in may_be_pruned, where it
    has none) and nothing private."""
    theirs = everything(remote)
    ours = {p: f for p, f in served(tree).items() if p in theirs or p not in may_be_pruned}
    missing = [p for p in ours if p not in theirs]
    if missing:
        fail(scenario, "not on the remote: %s" % missing[:5])
    if not same_files(tree, remote, ours):
        fail(scenario, "the remote's copy differs from the tree")
    private = [p for p in theirs if p not in ours and p not in extra_allowed and
               (p.split(os.sep)[0] in PRIVATE or any(part in PRIVATE for part in p.split(os.sep)) or
                p.endswith(".kzpart") or p.endswith(".key"))]
    if private:
        fail(scenario, "private files were uploaded: %s" % private[:5])


def publisher(args, *command, check=True, scenario="setup"):
    run = subprocess.run([args.publisher, *command], capture_output=True, text=True)
    if check and run.returncode != 0:
        fail(scenario, "publisher %s ended with %s: %s%s" % (command[0], run.returncode, run.stdout, run.stderr))
    return run


def verify_remote(args, remote_tree, keys, scenario, signed=True):
    command = ["verify", os.path.join(remote_tree, "game")]
    if signed:
        command += ["--root-key", os.path.join(keys, "root.pub"), "--launcher", os.path.join(remote_tree, "launcher")]
    run = publisher(args, *command, check=False)
    if run.returncode != 0:
        fail(scenario, "the remote does not serve a whole release: %s%s" % (run.stdout, run.stderr))


def make_build(args, folder, seed, large_mib=17):
    """A sample game build; a large file of 17 MiB is published in chunks too."""
    subprocess.run([sys.executable, os.path.join(args.source, "scripts", "make_sample_game.py"), "--out", folder,
                    "--starter", args.starter, "--files", "40", "--large-mib", str(large_mib), "--seed", str(seed)],
                   check=True, stdout=subprocess.DEVNULL)


def next_build(folder, generation):
    """The next release of a build: files edited, one added, one deleted, the large one changed."""
    with open(os.path.join(folder, "maps", "harbor.dat"), "ab") as f:
        f.write(b"pier %d\n" % generation)
    with open(os.path.join(folder, "scripts", "added-%d.lua" % generation), "wb") as f:
        f.write(b"print(%d)\n" % generation)
    gone = sorted(p for p in everything(folder) if p.startswith("sounds" + os.sep))
    if gone:
        os.remove(os.path.join(folder, gone[0]))
    large = max(everything(folder), key=lambda p: os.path.getsize(os.path.join(folder, p)))
    with open(os.path.join(folder, large), "r+b") as f:
        f.seek(1 << 20)
        f.write(os.urandom(3000))


def chunk_files_named(tree):
    """The chunk lists and chunks the tree's game manifest names, below the tree."""
    manifest = json.load(open(os.path.join(tree, "game", "manifest.json")))
    named = set()
    for entry in manifest["files"]:
        if "chunks" not in entry:
            continue
        name = "%016x" % entry["chunks"]["hash"]
        named.add(os.path.join("game", "chunks", name + ".kzl"))
        plain = subprocess.run(["zstd", "-dc", os.path.join(tree, "game", "chunks", name + ".kzl")],
                               check=True, stdout=subprocess.PIPE).stdout
        # "KZCHUNK1", three limits, the content size, the count, then each chunk's hash.
        count = struct.unpack_from("<I", plain, 28)[0]
        for hash_ in struct.unpack_from("<%dQ" % count, plain, 32):
            chunk = "%016x" % hash_
            named.add(os.path.join("game", "chunks", chunk[:2], chunk + ".kzc"))
    return named


def kzp_named(tree):
    """The .kzp files the tree's game manifest names, below the tree."""
    manifest = json.load(open(os.path.join(tree, "game", "manifest.json")))
    return {os.path.join("game", "data", *(entry["path"].replace("\\", "/").split("/"))) + ".kzp"
            for entry in manifest["files"]}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_sshd(work, children):
    """sshd as whoever runs this, on a free port, with a throwaway host key and user key. Returns
    (port, user key, known_hosts) or None where this machine cannot run it."""
    sshd = shutil.which("sshd") or "/usr/sbin/sshd"
    if not os.path.exists(sshd) or not shutil.which("ssh-keygen"):
        return None
    folder = os.path.join(work, "sshd")
    os.makedirs(folder)
    for name in ("host", "user"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(folder, name)], check=True)
    shutil.copy(os.path.join(folder, "user.pub"), os.path.join(folder, "authorized_keys"))
    port = free_port()
    config = os.path.join(folder, "sshd_config")
    with open(config, "w") as f:
        f.write("\n".join([
            "Port %d" % port, "ListenAddress 127.0.0.1", "HostKey %s/host" % folder,
            "AuthorizedKeysFile %s/authorized_keys" % folder, "PasswordAuthentication no",
            "KbdInteractiveAuthentication no", "UsePAM no", "StrictModes no", "PidFile %s/sshd.pid" % folder,
            "Subsystem sftp internal-sftp", "PermitRootLogin prohibit-password", "LogLevel ERROR", ""]))
    command = [sshd, "-f", config, "-D", "-e"]
    if os.getuid() == 0:
        # Run as root, sshd wants its privilege separation folder: a /run of its own holds one.
        command = ["unshare", "--mount", "sh", "-c",
                   'mount -t tmpfs tmpfs /run && mkdir /run/sshd && exec "$0" "$@"'] + command
    log = open(os.path.join(folder, "sshd.log"), "w")
    server = subprocess.Popen(command, stdout=log, stderr=log)
    children.append(server)
    for _ in range(200):
        if server.poll() is not None:
            return None
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                break
        time.sleep(0.05)
    else:
        return None
    host = open(os.path.join(folder, "host.pub")).read().split()
    known = os.path.join(folder, "known_hosts")
    with open(known, "w") as f:
        f.write("[127.0.0.1]:%d %s %s\n" % (port, host[0], host[1]))
    return port, os.path.join(folder, "user"), known


def recipe_env(args, work, tree, remote, keys, build, update, notes):
    env = dict(os.environ)
    env.update(PUBLISHER=args.publisher, GAME_BUILD=build, TREE=tree, REMOTE=remote, KEYS=keys,
               NEWS=os.path.join(args.source, "resources", "demo", "news.json"),
               LAUNCHER_BASE_URL="https://localhost:%s/kzpnew/launcher/" % args.port, LAUNCHER_UPDATE=update,
               RELEASE_NOTES=notes)
    return env


def launcher_update(args, work):
    """The launcher's --create-update output, as the recipe's build step leaves it."""
    folder = os.path.join(work, "launcher-build")
    os.makedirs(folder)
    shutil.copy(args.launcher, os.path.join(folder, "launcher"))
    run = subprocess.run([os.path.join(folder, "launcher"), "--create-update"], cwd=folder, capture_output=True,
                         text=True, env={k: v for k, v in os.environ.items() if k != "DISPLAY"})
    if run.returncode != 0:
        fail("setup", "--create-update: %s" % run.stderr)
    return os.path.join(folder, "output", "launcher")


def sftp_recipe(args, work, keys, update):
    children = []
    try:
        sshd = start_sshd(work, children)
        if sshd is None:
            print("SKIP [sftp] this machine cannot run sshd (openssh-server missing, or no namespace for it)")
            return 0
        port, user_key, known = sshd
        target = os.path.join(work, "sftp-remote", "kzpnew")
        remote = ":sftp,host=127.0.0.1,port=%d,user=%s,key_file=%s,known_hosts_file=%s:%s" % (
            port, pwd.getpwuid(os.getuid()).pw_name, user_key, known, target)
        tree, build = os.path.join(work, "sftp-tree"), os.path.join(work, "sftp-build")
        make_build(args, build, 1, large_mib=2)  # few chunks: a thousand files over SFTP take a minute
        named = []
        for generation in (1, 2, 3):
            if generation > 1:
                next_build(build, generation)
            env = recipe_env(args, work, tree, remote, keys, build, update, "sftp release %d" % generation)
            said = run_recipe(args, "publish", env, "sftp release %d" % generation)
            if "key_file" in said or user_key in said:
                fail("sftp", "the upload printed the remote's parameters: %s" % said)
            named.append(kzp_named(tree) | chunk_files_named(tree))
            # What the tree keeps unpruned that neither this release nor the one before names.
            stale = {p for p in served(tree) if p.startswith("game" + os.sep) and
                     (p.endswith(".kzp") or p.startswith(os.path.join("game", "chunks") + os.sep)) and
                     not any(p in n for n in named[-2:])}
            check_mirror(tree, target, "sftp release %d" % generation, may_be_pruned=stale)
            verify_remote(args, target, keys, "sftp release %d" % generation)
        first_only = named[0] - named[1] - named[2]
        left = [p for p in first_only if os.path.exists(os.path.join(target, p))]
        if not first_only or left:
            fail("sftp prune", "what only the first release named is still there: %s (of %d)" %
                 (left[:5], len(first_only)))
        gone = [p for p in named[1] if not os.path.exists(os.path.join(target, p))]
        if gone:
            fail("sftp prune", "what the previous release named was pruned: %s" % gone[:5])
        # Nothing left to move: a second upload is a no-op.
        again = publisher(args, "upload", tree, remote)
        if "upload done: uploaded 0 file(s)" not in again.stdout:
            fail("sftp", "a second upload moved something: %s" % again.stdout)
        return 4
    finally:
        stop_all(children)


def wait_final(log_path, process, scenario):
    """The launcher's last status once its worker has settled on one (a status not ending in "...")."""
    deadline = time.time() + FINAL_WAIT
    while time.time() < deadline:
        if os.path.exists(log_path):
            statuses = [line[len("Status: "):] for line in open(log_path, errors="replace").read().splitlines()
                        if line.startswith("Status: ")]
            if statuses and not statuses[-1].endswith("..."):
                return statuses[-1]
        if process.poll() is not None:
            fail(scenario, "the launcher ended early with %s" % process.returncode)
        time.sleep(0.1)
    process.kill()
    fail(scenario, "the launcher settled on no status within %d s" % FINAL_WAIT)


def run_launcher(args, install, scenario):
    """One launcher run in install until its status settles; then asked to quit. Returns the status."""
    log = os.path.join(install, "Log.txt")
    if os.path.exists(log):
        os.remove(log)
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    process = subprocess.Popen([args.launcher], cwd=install, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        status = wait_final(log, process, scenario)
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=60)
    return status


def installed_as(install, builds):
    """Which of the builds DataNew holds byte for byte (beyond what the launcher keeps), or None."""
    data = os.path.join(install, "DataNew")
    have = everything(data)
    for name, build in builds.items():
        want = everything(build)
        if have == want and same_files(data, build, want):
            return name
    return None


def check_run(args, install, builds, scenario):
    """One run: "Done!" must leave one release byte for byte; which, or None for another status."""
    status = run_launcher(args, install, scenario)
    if status == "Done!":
        which = installed_as(install, builds)
        if which is None:
            fail(scenario, "\"Done!\" with a mix of releases installed")
        return which
    return None


class GatedRclone:
    """An rclone that asks before each of its runs: the test lets each go, and may kill the upload there
    or between the files a run was given."""

    SCRIPT = r'''#!/usr/bin/python3
import filecmp, json, os, subprocess, sys, time
gate = os.environ["UPLOAD_GATE"]
n = len([x for x in os.listdir(gate) if x.startswith("call.") and not x.endswith(".tmp")])
args = sys.argv[1:]
listed = args[args.index("--files-from-raw") + 1] if "--files-from-raw" in args else None
count = len(open(listed).read().splitlines()) if listed else 0
with open(os.path.join(gate, "call.%d.tmp" % n), "w") as f:
    json.dump({"args": args, "files": count}, f)
os.rename(os.path.join(gate, "call.%d.tmp" % n), os.path.join(gate, "call.%d" % n))
while not os.path.exists(os.path.join(gate, "go.%d" % n)):
    time.sleep(0.02)
order = open(os.path.join(gate, "go.%d" % n)).read().split()
if order and order[0] == "kill-after" and "--files-from-raw" in args:
    # Only the first K files of this run, then one cut short, then the whole upload killed.
    i = args.index("--files-from-raw")
    files = open(args[i + 1]).read().splitlines()
    k = int(order[1])
    with open(args[i + 1], "w") as f:
        f.write("".join(x + "\n" for x in files[:k]))
    subprocess.run(["rclone"] + args)
    # The next one cut mid-copy, as rclone writes in place, where rclone would write it: a file the
    # destination lacks or holds other bytes of.
    later = [x for x in files[k:] if not os.path.exists(os.path.join(args[2], x)) or
             not filecmp.cmp(os.path.join(args[1], x), os.path.join(args[2], x), shallow=False)]
    if later and args[0] == "copy" and os.path.isdir(args[1]) and not args[2].startswith(":"):
        src, dst = os.path.join(args[1], later[0]), os.path.join(args[2], later[0])
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        data = open(src, "rb").read()
        with open(dst, "wb") as f:
            f.write(data[:len(data) // 2])
    os.killpg(0, 9)
if order and order[0] == "kill":
    os.killpg(0, 9)
sys.exit(subprocess.run(["rclone"] + args).returncode)
'''

    def __init__(self, work, name):
        self.gate = os.path.join(work, name)
        os.makedirs(self.gate)
        self.program = os.path.join(self.gate, "rclone")
        with open(self.program, "w") as f:
            f.write(self.SCRIPT)
        os.chmod(self.program, 0o755)
        self.calls = 0

    def start(self, args, tree, remote):
        env = dict(os.environ, UPLOAD_GATE=self.gate)
        return subprocess.Popen([args.publisher, "upload", tree, remote, "--rclone", self.program], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)

    def next_call(self, upload):
        """Waits for the upload's next rclone run; its arguments, or None once the upload ended."""
        path = os.path.join(self.gate, "call.%d" % self.calls)
        while not os.path.exists(path):
            if upload.poll() is not None:
                return None
            time.sleep(0.02)
        return json.load(open(path))  # renamed into place whole

    def go(self, order=""):
        with open(os.path.join(self.gate, "go.%d" % self.calls), "w") as f:
            f.write(order)
        self.calls += 1


def nginx_and_load(args, work, keys, update, seed):
    children = []
    passed = 0
    try:
        webroot = os.path.join(work, "web")
        target = os.path.join(webroot, "kzpnew")
        os.makedirs(target)
        server = subprocess.Popen(["bash", os.path.join(args.source, "scripts", "nginx-content.sh"), webroot,
                                   str(args.port), args.pki, os.path.join(work, "nginx")], stdout=subprocess.PIPE,
                                  text=True)
        children.append(server)
        if not server.stdout.readline().startswith("listening on https://localhost:%s/" % args.port):
            fail("nginx", "nginx did not start on port %s" % args.port)
        tree = os.path.join(work, "nginx-tree")
        build_n, build_n1 = os.path.join(work, "build-N"), os.path.join(work, "build-N1")
        make_build(args, build_n, 7)
        env = recipe_env(args, work, tree, target, keys, build_n, update, "release N")
        run_recipe(args, "publish", env, "nginx release N")
        check_mirror(tree, target, "nginx release N")
        verify_remote(args, target, keys, "nginx release N")
        install_n = os.path.join(work, "install-N")
        os.makedirs(install_n)
        if check_run(args, install_n, {"N": build_n}, "nginx install N") != "N":
            fail("nginx install N", "the launcher did not install release N")
        passed += 1
        remote_n = os.path.join(work, "remote-N")
        shutil.copytree(target, remote_n, symlinks=True)

        # Release N+1, signed, in the tree; the remote still at N.
        shutil.copytree(build_n, build_n1, symlinks=True)
        next_build(build_n1, 2)
        publisher(args, "game", build_n1, os.path.join(tree, "game"))
        publisher(args, "release", tree, "--key", os.path.join(keys, "release.key"), "--keys",
                  os.path.join(keys, "keys.json"), "--root-key", os.path.join(keys, "root.pub"))
        builds = {"N": build_n, "N+1": build_n1}

        # Launchers one after another while the upload is held before each of its rclone runs, and once
        # in the middle of the content stage's copy.
        gated = GatedRclone(work, "gate-load")
        upload = gated.start(args, tree, target)
        runs, unhealed, calls = 0, [], []
        while True:
            call = gated.next_call(upload)
            if call is None:
                break
            calls.append(call)
            runs += 1
            # Every other run installs from nothing: it fetches every file, changed ones too.
            install = os.path.join(work, "load-%d" % runs)
            if runs % 2:
                shutil.copytree(install_n, install, symlinks=True)
            else:
                os.makedirs(install)
            which = check_run(args, install, builds, "load run %d (before rclone %s)" % (runs, call["args"][0]))
            if which is None:
                unhealed.append(install)
            gated.go()
        said = upload.stdout.read()
        if upload.wait() != 0:
            fail("load", "the upload failed: %s" % said)
        check_mirror(tree, target, "load", extra_allowed=everything(remote_n))
        for install in unhealed:
            if check_run(args, install, builds, "load: the next run heals") != "N+1":
                fail("load", "the next run did not install release N+1")
        print("load: %d launcher runs during the upload, %d ended on a status the next run healed" %
              (runs, len(unhealed)))
        passed += 1

        # Kills at random moments; after each the remote still serves a whole release.
        rng = random.Random(seed)
        for kill in range(4):
            # Any moment but inside the rename phase (a kill between the moves of one upload): there a
            # changed .kzp may stand before its manifest, as during `publisher game`'s own renames.
            moves = [i for i, c in enumerate(calls) if c["args"][0] == "move"]
            moments = [i for i in range(len(calls)) if not moves or i <= moves[0] or i > moves[-1]]
            chosen = rng.choice(moments)
            kind, files = calls[chosen]["args"][0], calls[chosen]["files"]
            # Again from N, killed at the chosen run: before it, or after some of its files.
            shutil.rmtree(target)
            shutil.copytree(remote_n, target, symlinks=True)
            gated = GatedRclone(work, "gate-kill-%d" % kill)
            upload = gated.start(args, tree, target)
            for i in range(chosen + 1):
                call = gated.next_call(upload)
                if call is None:
                    fail("kill", "the upload ended before its run %d" % chosen)
                if i < chosen:
                    gated.go()
            if call["args"][0] != kind:
                fail("kill", "the upload's runs differ from one try to the next: %s, then %s" % (kind, call))
            order = "kill"
            if kind == "copy" and files and "--dry-run" not in call["args"] and rng.random() < 0.75:
                order = "kill-after %d" % rng.randrange(files)
            gated.go(order)
            upload.wait()
            moment = "%s at rclone run %d (%s)" % (order, chosen, kind)
            verify_remote(args, target, keys, "kill %d: %s" % (kill, moment), signed=False)
            install = os.path.join(work, "kill-%d" % kill)
            if kill % 2:
                os.makedirs(install)
            else:
                shutil.copytree(install_n, install, symlinks=True)
            which = check_run(args, install, builds, "kill %d: %s" % (kill, moment))
            resumed = publisher(args, "upload", tree, target, scenario="kill %d: resumed" % kill)
            check_mirror(tree, target, "kill %d: resumed" % kill, extra_allowed=everything(remote_n))
            verify_remote(args, target, keys, "kill %d: resumed" % kill)
            if check_run(args, install, builds, "kill %d: after the resumed upload" % kill) != "N+1":
                fail("kill %d" % kill, "the run after the resumed upload did not install N+1 (%s)" % resumed.stdout)
            print("kill %d: %s; the remote served a whole release; the launcher ran to %s" %
                  (kill, moment, which or "a status the next run healed"))
            passed += 1
    finally:
        stop_all(children)
    return passed


def main():
    p = argparse.ArgumentParser()
    for flag in ("launcher", "publisher", "starter", "pki", "source", "work", "port", "version"):
        p.add_argument("--" + flag, required=True)
    p.add_argument("--seed", type=int, default=None)
    args = p.parse_args()
    if not shutil.which("rclone"):
        print("SKIP: rclone is not installed (bash scripts/setup.sh installs it)")
        sys.exit(77)
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    print("seed %d (--seed %d repeats the kills)" % (seed, seed))
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    keys = os.path.join(work, "keys")
    os.makedirs(keys)
    env = dict(os.environ, PUBLISHER=args.publisher, KEYS=keys)
    run_recipe(args, "keys", env, "keys")
    update = launcher_update(args, work)
    passed = sftp_recipe(args, work, keys, update)
    passed += nginx_and_load(args, work, keys, update, seed)
    print("upload e2e: %d passed, 0 failed" % passed)


if __name__ == "__main__":
    main()
