#!/usr/bin/python3
"""A launcher running on this machine's network outlives a run of the tests
that start real launchers (ctest, as configured): those run in a network
namespace of their own, where the single-instance socket of one run is not
seen by another. Exits 77 (skipped) where the machine allows no namespace.

  own_network_check.py --launcher EXE --ctest CTEST --build DIR --own-network SCRIPT --work DIR
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import time


def main():
    p = argparse.ArgumentParser()
    for flag in ("launcher", "ctest", "build", "own-network", "work"):
        p.add_argument("--" + flag, required=True)
    args = p.parse_args()
    probe = subprocess.run(["bash", args.own_network, "true"], capture_output=True, text=True)
    if "no network namespace" in probe.stderr:
        print("SKIP: this machine allows no network namespace")
        sys.exit(77)

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    outside = subprocess.Popen([args.launcher], cwd=work, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        log = os.path.join(work, "Log.txt")
        deadline = time.time() + 60
        while not (os.path.exists(log) and "FPS: " in open(log, errors="replace").read()):
            if outside.poll() is not None or time.time() > deadline:
                print("FAIL: the outside launcher did not come up (%s)" % outside.poll(), file=sys.stderr)
                sys.exit(1)
            time.sleep(0.05)
        run = subprocess.run([args.ctest, "--test-dir", args.build, "-R", r"^LauncherProcess\.", "--output-on-failure"],
                             capture_output=True, text=True)
        if run.returncode != 0:
            print(run.stdout + run.stderr, file=sys.stderr)
            print("FAIL: the launcher process tests failed", file=sys.stderr)
            sys.exit(1)
        if outside.poll() is not None:
            print("FAIL: the launcher process tests ended a launcher outside their run", file=sys.stderr)
            sys.exit(1)
        print("PASS: a launcher outside the run outlived the launcher process tests")
    finally:
        if outside.poll() is None:
            outside.send_signal(signal.SIGTERM)
            outside.wait(timeout=30)


if __name__ == "__main__":
    main()
