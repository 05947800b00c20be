#!/usr/bin/python3
"""Fresh install of many small game files by the real launcher process
(headless, its window thread included), beside what a user would otherwise run
on the same published files in the same run: one `curl` process fetching all
of them over one connection, and `curl --parallel --parallel-max 4`, each
followed by `zstd -d` to files. Once on loopback, once through the latency
proxy (bench/latency_proxy.py: a player ~2 x DELAY ms away). Reports ms per
file and the ratios.

  install_bench.py [--build build/demo] [--files 2000] [--delay-ms 15]

Runs in a network namespace of its own (scripts/own-network.sh): the demo
build has its server's port, 8443, compiled in.
"""
import argparse
import glob
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def make_source(folder, count, rng):
    for i in range(count):
        size = rng.randint(4, 64) * 1024
        half = size // 2
        data = rng.randbytes(half) + bytes([i % 251]) * (size - half)
        path = os.path.join(folder, "f%02d" % (i % 50), "file-%05d.dat" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def start(command, expect):
    process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if not line.startswith(expect):
        process.kill()
        sys.exit("could not start %s: %r" % (command[0], line))
    return process


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()


def curl_run(work, urls, ca, parallel):
    out = os.path.join(work, "curl-out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    config = os.path.join(work, "urls.cfg")
    with open(config, "w") as f:
        for i, url in enumerate(urls):
            f.write('url = "%s"\noutput = "%s/%05d.dat.zst"\n' % (url, out, i))
    command = ["curl", "-s", "--no-progress-meter", "-f", "--cacert", ca, "--config", config]
    if parallel:
        command += ["--parallel", "--parallel-max", "4"]
    start_time = time.monotonic()
    subprocess.run(command, check=True)
    subprocess.run(["zstd", "-d", "-q", "--rm"] + sorted(glob.glob(os.path.join(out, "*.zst"))), check=True)
    return time.monotonic() - start_time


def launcher_run(work, launcher, count, timeout=1800):
    install = os.path.join(work, "install")
    shutil.rmtree(install, ignore_errors=True)
    os.makedirs(install)
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    start_time = time.monotonic()
    process = subprocess.Popen([launcher], cwd=install, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    data = os.path.join(install, "DataNew")
    while True:
        done = 0
        for _, _, names in os.walk(data):
            done += sum(1 for n in names if n.endswith(".dat"))
        if done >= count:
            break
        if process.poll() is not None or time.monotonic() - start_time > timeout:
            sys.exit("the launcher did not install the files")
        time.sleep(0.02)
    took = time.monotonic() - start_time
    stop(process)
    return took


def main():
    if os.environ.get("INSTALL_BENCH_OWN_NETWORK") != "1":
        os.environ["INSTALL_BENCH_OWN_NETWORK"] = "1"
        os.execvp("bash", ["bash", os.path.join(ROOT, "scripts", "own-network.sh"), sys.executable] + sys.argv)
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(ROOT, "build", "demo"))
    p.add_argument("--files", type=int, default=2000)
    p.add_argument("--delay-ms", type=float, default=15.0)
    args = p.parse_args()
    build = os.path.abspath(args.build)
    launcher = os.path.join(build, "tests", "launcher_local")
    server_exe = os.path.join(build, "tests", "content_server")
    publisher = os.path.join(build, "publisher")
    pki = os.path.join(build, "tests", "local-pki")
    version = [l.split("=", 1)[1].strip() for l in open(os.path.join(build, "CMakeCache.txt"))
               if l.startswith("LAUNCHER_VERSION:")][0]

    work = tempfile.mkdtemp(prefix="install-bench-")
    try:
        source, content = os.path.join(work, "source"), os.path.join(work, "content")
        make_source(source, args.files, random.Random(7))
        os.makedirs(os.path.join(content, "kzpnew", "launcher"))
        with open(os.path.join(content, "kzpnew", "launcher", "manifest.json"), "w") as f:
            f.write('{"version": "%s", "hash": 0, "downloadUrl": "https://localhost:8443/none"}' % version)
        subprocess.run([publisher, "game", source, os.path.join(content, "kzpnew", "game"), "--level", "3"],
                       check=True, stdout=subprocess.DEVNULL)
        urls = ["https://localhost:8443/kzpnew/game/data/" + os.path.relpath(path, source).replace(os.sep, "/") + ".kzp"
                for path in sorted(glob.glob(os.path.join(source, "*", "*.dat")))]
        ca = os.path.join(pki, "ca.pem")
        print("%d files, %.1f MiB" % (args.files, sum(os.path.getsize(p) for p in
                                                       glob.glob(os.path.join(source, "*", "*"))) / 2**20))

        for label, delay in (("loopback", None), ("%g ms each way" % args.delay_ms, args.delay_ms)):
            if delay is None:
                server = start([server_exe, "--root", content, "--port", "8443", "--pki", pki], "listening")
                proxy = None
            else:
                server = start([server_exe, "--root", content, "--port", "9443", "--pki", pki], "listening")
                proxy = start([sys.executable, os.path.join(ROOT, "bench", "latency_proxy.py"), "--listen", "8443",
                               "--to", "9443", "--delay-ms", str(delay)], "listening")
            try:
                one = curl_run(work, urls, ca, parallel=False)
                four = curl_run(work, urls, ca, parallel=True)
                ours = launcher_run(work, launcher, args.files)
            finally:
                for process in (proxy, server):
                    if process:
                        stop(process)
            per = lambda t: t * 1000.0 / args.files  # noqa: E731
            print("%-16s launcher %7.2f ms/file | curl, one connection %7.2f | curl --parallel-max 4 %7.2f | "
                  "launcher / curl-one %.2f, launcher / curl-parallel %.2f"
                  % (label, per(ours), per(one), per(four), ours / one, ours / four), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
