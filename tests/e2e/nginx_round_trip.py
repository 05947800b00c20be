#!/usr/bin/python3
"""Publisher -> nginx -> launcher: a game build published with the real
publisher and served by nginx as an operator deploys it is installed by the
real launcher (headless) byte for byte, first into an empty folder, then again
after the build changed (a file edited, one added, one deleted, a large one
patched from its chunks); what
`publisher cost` says each install fetches is what nginx served it, byte for
byte and request for request; the publisher's own records and a publish's
temporaries are not served.

  nginx_round_trip.py --launcher EXE --publisher EXE --starter EXE --pki DIR
                      --source ROOT --work DIR --port N --version V
"""
import argparse
import filecmp
import os
import re
import http.client
import shutil
import signal
import ssl
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from linux_window_e2e import DESTRUCTION, fail, stop_all  # noqa: E402


def tree(root):
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = path
    return found


def same_tree(installed, source):
    a, b = tree(installed), tree(source)
    return a.keys() == b.keys() and all(filecmp.cmp(a[p], b[p], shallow=False) for p in a)


def publish(args, source, content, scenario):
    run = subprocess.run([args.publisher, "game", source, os.path.join(content, "kzpnew", "game"), "--level", "3"],
                         capture_output=True, text=True)
    if run.returncode != 0:
        fail(scenario, "publisher game: %s" % run.stderr.strip())


def install(args, install_dir, source, scenario, timeout=120):
    """Runs the launcher headless until DataNew equals the build, then asks it to quit."""
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    launcher = subprocess.Popen([args.launcher], cwd=install_dir, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
    deadline = time.time() + timeout
    installed = os.path.join(install_dir, "DataNew")
    while not (os.path.isdir(installed) and same_tree(installed, source)):
        if launcher.poll() is not None:
            fail(scenario, "the launcher ended early (%s): %s" % (launcher.returncode, launcher.stderr.read()))
        if time.time() > deadline:
            launcher.kill()
            fail(scenario, "DataNew did not become the game build within %d s" % timeout)
        time.sleep(0.2)
    launcher.send_signal(signal.SIGTERM)
    if launcher.wait(timeout=30) != 0:
        fail(scenario, "the launcher ended with status %s" % launcher.returncode)
    log = open(os.path.join(install_dir, "Log.txt")).read().splitlines()
    if log[-5:] != DESTRUCTION:
        fail(scenario, "Log.txt ends with %r" % log[-5:])


def served_since(access_log, start):
    """Body bytes and requests of the game folder nginx logged from line `start` on; the lines read."""
    lines = open(access_log).read().splitlines()
    sent = requests = 0
    for line in lines[start:]:
        found = re.search(r'"GET /kzpnew/game/\S* HTTP/[0-9.]+" (\d+) (\d+)', line)
        if found and found.group(1) in ("200", "206"):
            requests += 1
            sent += int(found.group(2))
    return sent, requests, len(lines)


def costs_what_was_served(args, content, scenario, line, served):
    """The line of `publisher cost` that begins with `line` names what nginx served."""
    run = subprocess.run([args.publisher, "cost", os.path.join(content, "kzpnew", "game")], capture_output=True,
                         text=True)
    found = re.search(re.escape(line) + r"[^:\n]*: [^(]*\((\d+) bytes\) in (\d+) request", run.stdout)
    if run.returncode != 0 or not found:
        fail(scenario, "publisher cost says no %r: %s%s" % (line, run.stdout, run.stderr))
    said = (int(found.group(1)), int(found.group(2)))
    if said != served:
        fail(scenario, "publisher cost says %d bytes in %d requests, nginx served %d in %d" % (said + served))


def refuses_private_files(args, content):
    """What the publisher keeps for itself, and a publish's temporaries, are not served."""
    game = os.path.join(content, "kzpnew", "game")
    # An earlier publisher's records in OUT itself, and a temporary under way.
    planted = {".publisher-cache.json": "{}", ".publisher-lock": "",
               "data/sounds/bell.wav.kzp.0123456789ab.kzpart": "x"}
    for name, text in planted.items():
        with open(os.path.join(game, name), "w") as f:
            f.write(text)
    private = [name for name in ("cache.json", "lock") if os.path.exists(os.path.join(game, ".publisher", name))]
    if len(private) != 2:
        fail("private files", "the publisher's records are not in OUT/.publisher/: %s" % os.listdir(game))
    context = ssl.create_default_context(cafile=os.path.join(args.pki, "ca.pem"))
    paths = ["kzpnew/game/.publisher/" + name for name in private] + ["kzpnew/game/" + n for n in planted]
    for path in paths:
        connection = http.client.HTTPSConnection("localhost", int(args.port), context=context, timeout=30)
        connection.request("GET", "/" + path)
        status = connection.getresponse().status
        connection.close()
        if status not in (403, 404):
            fail("private files", "GET /%s answered %d" % (path, status))
    for name in planted:
        os.remove(os.path.join(game, name))


def main():
    p = argparse.ArgumentParser()
    for flag in ("launcher", "publisher", "starter", "pki", "source", "work", "port", "version"):
        p.add_argument("--" + flag, required=True)
    args = p.parse_args()
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    build, content, install_dir = (os.path.join(work, n) for n in ("build", "content", "install"))
    os.makedirs(os.path.join(content, "kzpnew", "launcher"))
    os.makedirs(install_dir)
    subprocess.run([sys.executable, os.path.join(args.source, "scripts", "make_sample_game.py"), "--out", build,
                    "--starter", args.starter, "--files", "120", "--large-mib", "17"], check=True)
    # The launcher finds itself current and shows no news: only the game is at stake here.
    with open(os.path.join(content, "kzpnew", "launcher", "manifest.json"), "w") as f:
        f.write('{"version": "%s", "hash": 0, "downloadUrl": "https://localhost:%s/none"}' % (args.version, args.port))
    publish(args, build, content, "first publish")

    children = []
    try:
        server = subprocess.Popen(["bash", os.path.join(args.source, "scripts", "nginx-content.sh"), content,
                                   str(args.port), args.pki, os.path.join(work, "nginx")],
                                  stdout=subprocess.PIPE, text=True)
        children.append(server)
        said = server.stdout.readline()
        if not said.startswith("listening on https://localhost:%s/" % args.port):
            fail("setup", "nginx did not start on port %s" % args.port)

        refuses_private_files(args, content)
        access_log = os.path.join(work, "nginx", "access.log")
        _, _, start = served_since(access_log, 0)
        install(args, install_dir, build, "empty folder")
        sent, requests, start = served_since(access_log, start)
        costs_what_was_served(args, content, "empty folder", "a fresh install", (sent, requests))

        # The next release: one file edited, one added, one deleted, and the
        # large one (in chunks) patched in place.
        with open(os.path.join(build, "maps", "harbor.dat"), "ab") as f:
            f.write(b"a new pier\n")
        with open(os.path.join(build, "data", "world.pak"), "r+b") as f:
            f.seek(5 << 20)
            f.write(b"a patched record")
        with open(os.path.join(build, "scripts", "added.lua"), "wb") as f:
            f.write(b"print('new')\n")
        os.remove(os.path.join(build, "GameAssembly.dll"))
        publish(args, build, content, "second publish")
        install(args, install_dir, build, "after edits")
        sent, requests, start = served_since(access_log, start)
        costs_what_was_served(args, content, "after edits", "an update from the previous release", (sent, requests))
    finally:
        stop_all(children)
    print("nginx round trip: 5 passed, 0 failed")


if __name__ == "__main__":
    main()
