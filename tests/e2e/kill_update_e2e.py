#!/usr/bin/python3
"""Kill anywhere during an update: the real launcher (headless) updates a
complete release A to release B, with chunked files (one patched, one
replaced whole), small files changed and added, and files removed, and is
killed (SIGKILL, through strace's syscall injection) just before the Nth
rename or write of one of its threads, N drawn at random from what a full
update does. After every kill an offline start and then a start online must
offer Play only while the installed files are exactly A or exactly B (hashed
here); one that sees A intact offline offers Play for it; the last start of
each round reaches B and "Done!". Prints the seed; --seed repeats a run.

  kill_update_e2e.py --launcher EXE --publisher EXE --server EXE --pki DIR
                     --starter EXE --source ROOT --work DIR --port N
                     [--seed N] [--rounds N]   (or KILL_UPDATE_SEED, KILL_UPDATE_ROUNDS)
Exits 77 (skipped) where strace is missing.
"""
import argparse
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from linux_window_e2e import fail, prepare_content, publish, start_server, stop_all  # noqa: E402

LEFTOVER = re.compile(r"\.([0-9a-f]{16}\.(staged|partial|kzpatch)|[0-9a-f]{12}\.kzpart)$")
# The statuses a game stage ends with.
ENDS = ("Status: Done!", "Status: An update is waiting.", "Status: Could not check for game updates.",
        "could not be updated.", "Status: Could not reach the game server.", "Status: Not enough disk space",
        "Status: Update stopped by an unexpected error.")
PLAY = ("Status: Done!", "Play: the game installed was complete; it stays playable")
MIB = 1 << 20


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_releases(work, starter, rng):
    """Two game folders: A, and B that changes it in every way an update can."""
    a, b = os.path.join(work, "game-a"), os.path.join(work, "game-b")
    patched = bytearray(rng.randbytes(17 * MIB))  # chunked: listed in chunks from 16 MiB
    files = {"VelLauncher.exe": open(starter, "rb").read(), "big/patched.bin": bytes(patched),
             "big/replaced.bin": rng.randbytes(16 * MIB + 4096)}
    for i in range(40):
        files["small/s%02d.dat" % i] = b"small file %d of A " % i * (i + 1)
    for i in range(8):
        files["gone/old%d.dat" % i] = b"only in A %d" % i
    for path, data in files.items():
        write(os.path.join(a, path), data)
    patched[5 * MIB:5 * MIB + 300000] = rng.randbytes(300000)
    changed = dict(files, **{"big/patched.bin": bytes(patched), "big/replaced.bin": rng.randbytes(16 * MIB + 8192)})
    for i in range(0, 40, 2):
        changed["small/s%02d.dat" % i] = b"small file %d of B " % i * (i + 2)
    for i in range(12):
        changed["new/n%02d.dat" % i] = b"new in B %d" % i
    for i in range(8):
        del changed["gone/old%d.dat" % i]
    for path, data in changed.items():
        write(os.path.join(b, path), data)
    return a, b, tree_of(a), tree_of(b)


def tree_of(folder):
    """Every file below the folder with its content's hash; what the update keeps beside files left out."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            if LEFTOVER.search(name):
                continue
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return found


class Launcher:
    def __init__(self, args, install):
        self.args, self.install = args, install
        self.log = os.path.join(install, "Log.txt")
        # Without a display the launcher runs headless. Leak checking at exit
        # would ptrace the process, which strace already does.
        self.env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        self.env["ASAN_OPTIONS"] = "detect_leaks=0"

    def run(self, scenario, kill=None, trace=None, timeout=180):
        """One start to the end of its game stage (then ended by SIGTERM) or to the injected kill.
        kill: (syscalls, N); trace: where strace writes the renames and writes of every thread.
        Returns (killed, the log lines this start wrote)."""
        start = os.path.getsize(self.log) if os.path.exists(self.log) else 0
        command = [self.args.launcher]
        if kill:
            command = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + kill[0],
                       "-e", "inject=%s:signal=KILL:when=%d" % kill] + command
        elif trace:
            command = ["strace", "-f", "-qq", "-o", trace, "-e", "trace=rename,renameat,renameat2,write"] + command
        process = subprocess.Popen(command, cwd=self.install, env=self.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        deadline = time.time() + timeout
        while True:
            said = self.said(start)
            if process.poll() is not None:
                return True, said
            if any(end in said for end in ENDS):
                break
            if time.time() > deadline:
                process.kill()
                fail(scenario, "no end of the game stage within %d s; the log said:\n%s" % (timeout, said))
            time.sleep(0.05)
        # Ended in order: the worker's last lines are written before the destruction lines.
        target = launcher_pid(process) if kill or trace else process.pid
        if target:
            os.kill(target, signal.SIGTERM)
        process.wait(timeout=60)
        return False, self.said(start)

    def said(self, start):
        try:
            with open(self.log, "rb") as f:
                f.seek(start)
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""


def launcher_pid(strace):
    """The launcher strace started: its child."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == strace.pid:
            return int(pid)
    return None


def count_calls(launcher, trace):
    """The most renames and writes one thread of a full update makes."""
    killed, said = launcher.run("count", trace=trace)
    if killed or "Status: Done!" not in said:
        fail("count", "the update that counts the calls did not reach Done!:\n" + said)
    counts = {}
    for line in open(trace, errors="replace"):
        m = re.match(r"(\d+)\s+(rename\w*|write)\(", line)
        if m:
            key = (m.group(1), "write" if m.group(2) == "write" else "rename,renameat,renameat2")
            counts[key] = counts.get(key, 0) + 1
    most = {}
    for (_, calls), n in counts.items():
        most[calls] = max(most.get(calls, 0), n)
    return most


def snapshot(install, to):
    shutil.rmtree(to, ignore_errors=True)
    shutil.copytree(install, to, symlinks=True)


def restore(saved, install):
    shutil.rmtree(install, ignore_errors=True)
    shutil.copytree(saved, install, symlinks=True)


def main():
    p = argparse.ArgumentParser()
    for flag in ("launcher", "publisher", "server", "pki", "starter", "source", "work", "port"):
        p.add_argument("--" + flag, required=True)
    p.add_argument("--seed", type=int, default=os.environ.get("KILL_UPDATE_SEED"))
    p.add_argument("--rounds", type=int, default=int(os.environ.get("KILL_UPDATE_ROUNDS", "3")))
    args = p.parse_args()
    if not shutil.which("strace"):
        print("SKIP: strace is missing (Debian: strace); it delivers the kills")
        sys.exit(77)
    seed = int(args.seed) if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    print("seed %d (repeat with --seed %d)" % (seed, seed), flush=True)
    rng = random.Random(seed)

    work = os.path.abspath(args.work)
    content, install = prepare_content(args, work)
    os.makedirs(install)
    game_out = os.path.join(content, "kzpnew", "game")
    a, b, tree_a, tree_b = make_releases(work, args.starter, rng)
    children = []
    try:
        start_server(args, content, children)
        launcher = Launcher(args, install)
        publish([args.publisher, "game", a, game_out, "--level", "1"])
        killed, said = launcher.run("install A")
        if "Status: Done!" not in said or tree_of(os.path.join(install, "DataNew")) != tree_a:
            fail("install A", "release A was not installed whole:\n" + said)
        saved_a = os.path.join(work, "install-a")
        snapshot(install, saved_a)

        publish([args.publisher, "game", b, game_out, "--level", "1"])
        most = count_calls(launcher, os.path.join(work, "trace.txt"))
        if tree_of(os.path.join(install, "DataNew")) != tree_b:
            fail("count", "the counting update did not install B")
        print("a full update: at most %s calls on one thread" % most, flush=True)

        kills = 0
        for round_number in range(args.rounds):
            restore(saved_a, install)
            for attempt in range(2):  # a kill, and a kill of the start that goes on from it
                calls = rng.choice(sorted(most))
                moment = (calls, rng.randint(1, min(most[calls], 65535)))
                scenario = "round %d kill %d: before %s call %d" % (round_number, attempt, moment[0], moment[1])
                killed, said = launcher.run(scenario, kill=moment)
                kills += killed
                state = tree_of(os.path.join(install, "DataNew"))
                which = "A" if state == tree_a else "B" if state == tree_b else "a mix"
                print("%s: %s, installed %s" % (scenario, "killed" if killed else "not reached", which),
                      flush=True)
                if not killed and any(line in said for line in PLAY) and which == "a mix":
                    fail(scenario, "Play offered for a mix of releases")
                # Files change only in the final phase, which its journal spans.
                journaled = os.path.exists(os.path.join(install, "UpdateJournal.txt"))
                if which == "a mix" and not journaled:
                    fail(scenario, "a kill before the final phase left the installed game changed")
                check_offline(args, launcher, content, children, scenario + ", then offline", tree_a, tree_b)
                if journaled:
                    finished_by_next_start(scenario, install, tree_a, tree_b)
            killed, said = launcher.run("round %d: online" % round_number)
            if "Status: Done!" not in said or tree_of(os.path.join(install, "DataNew")) != tree_b:
                fail("round %d: online" % round_number, "did not end with B and Done!:\n" + said)
            if os.path.exists(os.path.join(install, "UpdateJournal.txt")):
                fail("round %d: online" % round_number, "the journal outlived the update")
        print("PASS: %d kills in %d rounds (seed %d); after each, Play only for A or B; every round ended with B"
              % (kills, args.rounds, seed))
    finally:
        stop_all(children)


def finished_by_next_start(scenario, install, tree_a, tree_b):
    """After a kill in the final phase, the next start rolled it forward: every file of B in place, nothing
    staged left, no journal; only files of A that B no longer lists may remain, for the removal pass."""
    data = os.path.join(install, "DataNew")
    state = tree_of(data)
    staged = [n for _, _, names in os.walk(data) for n in names if n.endswith(".staged")]
    if os.path.exists(os.path.join(install, "UpdateJournal.txt")) or staged:
        fail(scenario, "the start after a kill in the final phase did not finish it (%d staged)" % len(staged))
    if {k: v for k, v in state.items() if k in tree_b} != tree_b or not set(state) - set(tree_b) <= set(tree_a):
        fail(scenario, "the final phase was finished to something other than B")


def check_offline(args, launcher, content, children, scenario, tree_a, tree_b):
    """An offline start: Play only for A or B, and for A whenever A is there whole."""
    stop_all(children)
    children.clear()
    _, said = launcher.run(scenario)
    state = tree_of(os.path.join(launcher.install, "DataNew"))
    offered = any(line in said for line in PLAY)
    which = "A" if state == tree_a else "B" if state == tree_b else None
    if offered and which is None:
        fail(scenario, "Play offered for a mix of releases:\n" + said)
    if which == "A" and not offered:
        fail(scenario, "release A is installed whole, but Play is not offered:\n" + said)
    print("  %s: installed %s, Play %s" % (scenario, which or "a mix", "offered" if offered else "not offered"),
          flush=True)
    start_server(args, content, children)


if __name__ == "__main__":
    main()
