#!/usr/bin/python3
"""The real launcher in a real X11 window (Xvfb, no compositor: transparent
pixels show black, so only opaque regions are compared), against the
local HTTPS content server with sample content published as an operator
publishes it: it must come up, show the link bar, the three news cards and an
orange Play button after "Done!" beside an enabled Repair button; Repair,
clicked, must grey both while it checks (the content server held stopped),
then replace a game file changed with its size and times put back, and offer
both again; a click on Play must start the game starter with the launcher's
arguments, and the launcher must end with the five destruction lines in
Log.txt. The window is saved as window.png and, around Repair, as
repair-before.png, repair-during.png and repair-after.png.

  linux_window_e2e.py --launcher EXE --publisher EXE --server EXE --pki DIR
                      --starter EXE --source ROOT --work DIR --port N
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

from PIL import Image

WINDOW = (1339, 612)
LEFT, TOP = (1920 - 1460) // 2, (1080 - 566) // 2  # where the window opens on the 1920x1080 screen
DESTRUCTION = ["Destroying Updater...", "Destroying Renderer...", "Destroying Downloader...",
               "Destroying Window...", "Destroying Logger..."]


def fail(scenario, message):
    print("FAIL [%s] %s" % (scenario, message), file=sys.stderr)
    sys.exit(1)


def publish(command, cwd=None):
    """One publishing step; its complaints end the test."""
    run = subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        fail("setup", "%s ended with status %s: %s" % (os.path.basename(command[0]), run.returncode,
                                                        run.stderr.strip()))


def prepare_content(args, work, creator=None):
    """A fresh work folder with the sample content tree, made by the operator's tools: the game with
    `publisher game`, the news with `publisher news`, the launcher manifest with the --create-update of
    creator (a launcher of this machine; args.launcher by default). Returns (content, install) folders."""
    shutil.rmtree(work, ignore_errors=True)
    content, install, game, release = (os.path.join(work, n) for n in ("content", "install", "game", "release"))
    launcher_folder = os.path.join(content, "kzpnew", "launcher")
    os.makedirs(os.path.join(game, "maps"))
    with open(os.path.join(game, "GameAssembly.dll"), "wb") as f:
        f.write(os.urandom(200000))
    with open(os.path.join(game, "maps", "harbor.dat"), "wb") as f:
        f.write(b"harbour map " * 1000)
    shutil.copy(args.starter, os.path.join(game, "VelLauncher.exe"))
    publish([args.publisher, "game", game, os.path.join(content, "kzpnew", "game")])
    publish([args.publisher, "news", os.path.join(args.source, "resources", "demo", "news.json"), launcher_folder,
             "--base-url", "https://localhost:%s/kzpnew/launcher/" % args.port])
    os.makedirs(release)
    shutil.copy(creator or args.launcher, os.path.join(release, "Launcher"))
    publish([os.path.join(release, "Launcher"), "--create-update"], cwd=release)
    for name in os.listdir(os.path.join(release, "output", "launcher")):
        shutil.copy(os.path.join(release, "output", "launcher", name), launcher_folder)
    return content, install


def start_xvfb(children, scenario="setup"):
    """Xvfb on a display number it finds free itself, ready for clients; added to children. Returns ":N"."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                             "-maxclients", "2048"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write)
    children.append(xvfb)
    with os.fdopen(read) as told:  # written once it accepts clients; closed if it ends
        number = told.readline().strip()
    if not number.isdigit():
        fail(scenario, "Xvfb did not start (exit status %s)" % xvfb.poll())
    return ":" + number


def start_server(args, content, children, scenario="setup"):
    """The content server on args.port, serving; added to children and returned. Its complaints go to
    stderr."""
    server = subprocess.Popen([args.server, "--root", content, "--port", str(args.port), "--pki", args.pki],
                              stdout=subprocess.PIPE, text=True)
    children.append(server)
    said = server.stdout.readline()
    if not said.startswith("listening on https://localhost:%s/" % args.port):
        server.wait()
        fail(scenario, "the content server did not start on port %s (exit status %s)" % (args.port, server.returncode))
    return server


def stop_all(children):
    for child in reversed(children):
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(timeout=5)
        except subprocess.TimeoutExpired:
            child.kill()


def screenshot(display, path, tries=5):
    # On a loaded machine an xwd has been seen to wait for ever for the
    # server's reply to its connection while the server went on serving
    # others: such a try is given up and made again.
    for attempt in range(tries):
        try:
            taken = subprocess.run(["xwd", "-root", "-silent", "-display", display], capture_output=True, timeout=30)
            break
        except subprocess.TimeoutExpired:
            if attempt == tries - 1:
                fail("screenshot", "xwd on %s gave no picture in %d tries of 30 s" % (display, tries))
    if taken.returncode != 0:
        fail("screenshot", "xwd on %s: %s" % (display, taken.stderr.decode(errors="replace").strip()))
    xwd = taken.stdout
    subprocess.run(["convert", "xwd:-", path], input=xwd, check=True)
    return Image.open(path).convert("RGB")


def art(source, name):
    return Image.open(os.path.join(source, "resources", "art", name)).convert("RGBA")


def over_background(source, picture, at):
    """The picture as the window composes it over the background artwork."""
    background = art(source, "102-background.webp")
    base = background.crop((at[0], at[1], at[0] + picture.width, at[1] + picture.height))
    return Image.alpha_composite(base, picture)


def region_matches(shot, picture, at, tolerance=24, min_share=0.97):
    """Share of the picture's opaque pixels that the screenshot shows within tolerance."""
    px = picture.load()
    sx = shot.load()
    total = close = 0
    for y in range(picture.height):
        for x in range(picture.width):
            r, g, b, a = px[x, y]
            if a != 255:
                continue
            total += 1
            sr, sg, sb = sx[at[0] + x, at[1] + y]
            if abs(sr - r) <= tolerance and abs(sg - g) <= tolerance and abs(sb - b) <= tolerance:
                close += 1
    return total > 0 and close / total >= min_share, close, total


# The face a control shows while the pointer is on it, and where.
HOVER_FACES = {"play": ("117-play-hover.webp", (624, 500)), "close": ("111-close-hover.webp", (1176, 40)),
               "repair": ("119-repair-hover.webp", (938, 516))}
REPAIR_AT = (938, 516)
# The Repair looks differ by less than region_matches' usual tolerance: a
# server without a compositor shows opaque pixels exactly.
REPAIR_TOLERANCE = 6


def click_control(display, source, shot_path, env, control, point, scenario, timeout=30, tolerance=24):
    """Moves the pointer onto a control, waits until the window shows its hover face (the frame
    has seen the pointer), then clicks."""
    name, at = HOVER_FACES[control]
    face = art(source, name)  # its opaque pixels: what lies below does not matter
    subprocess.run(["xdotool", "mousemove", str(LEFT + point[0]), str(TOP + point[1])], env=env, check=True)
    deadline = time.time() + timeout
    while not region_matches(screenshot(display, shot_path), face, (LEFT + at[0], TOP + at[1]), tolerance)[0]:
        if time.time() > deadline:
            fail(scenario, "the %s control shows no hover face within %d s (%s)" % (control, timeout, shot_path))
        time.sleep(0.1)
    subprocess.run(["xdotool", "click", "1"], env=env, check=True)


def wait_for_play(display, source, shot_path, process, scenario, timeout=60):
    """The screenshot in which the window shows the orange Play button."""
    play = art(source, "104-play.webp")
    deadline = time.time() + timeout
    while True:
        shot = screenshot(display, shot_path)
        if region_matches(shot, play, (LEFT + 624, TOP + 500))[0]:
            return shot
        if process.poll() is not None:
            fail(scenario, "the launcher ended early with %s" % process.returncode)
        if time.time() > deadline:
            fail(scenario, "no orange Play button within %d s; last screenshot: %s" % (timeout, shot_path))
        time.sleep(0.5)


def wait_for_faces(display, source, shot_path, process, scenario, faces, timeout=60):
    """The screenshot in which the window shows every (picture file, position, tolerance) of faces."""
    pictures = [(art(source, name), at, tolerance) for name, at, tolerance in faces]
    deadline = time.time() + timeout
    while True:
        shot = screenshot(display, shot_path)
        if all(region_matches(shot, picture, (LEFT + at[0], TOP + at[1]), tolerance)[0]
               for picture, at, tolerance in pictures):
            return shot
        if process.poll() is not None:
            fail(scenario, "the launcher ended early with %s" % process.returncode)
        if time.time() > deadline:
            fail(scenario, "the window did not show %s within %d s; last screenshot: %s"
                 % (", ".join(name for name, _, _ in faces), timeout, shot_path))
        time.sleep(0.2)


def save_window(shot_path, path):
    Image.open(shot_path).crop((LEFT, TOP, LEFT + WINDOW[0], TOP + WINDOW[1])).save(path)


def repair(args, work, install, display, env, server, launcher, shot_path):
    """Repair from the window: both buttons grey while it checks, the changed file replaced, both
    offered again."""
    save_window(shot_path, os.path.join(work, "repair-before.png"))
    changed = os.path.join(install, "DataNew", "GameAssembly.dll")
    with open(changed, "rb") as f:
        original = f.read()
    times = os.stat(changed)
    with open(changed, "wb") as f:
        f.write(bytes(len(original)))
    os.utime(changed, ns=(times.st_atime_ns, times.st_mtime_ns))  # touch -r
    # Held stopped, the server keeps the repair at its first request: the
    # window is seen as it looks while Repair runs.
    server.send_signal(signal.SIGSTOP)
    try:
        click_control(display, args.source, shot_path, env, "repair", (996, 537), "repair",
                      tolerance=REPAIR_TOLERANCE)
        wait_for_faces(display, args.source, shot_path, launcher, "repair: during",
                       [("103-play-disabled.webp", (624, 500), 24),
                        ("120-repair-disabled.webp", REPAIR_AT, REPAIR_TOLERANCE)])
        save_window(shot_path, os.path.join(work, "repair-during.png"))
    finally:
        server.send_signal(signal.SIGCONT)
    subprocess.run(["xdotool", "mousemove", str(LEFT + 300), str(TOP + 300)], env=env, check=True)
    wait_for_faces(display, args.source, shot_path, launcher, "repair: after",
                   [("104-play.webp", (624, 500), 24), ("118-repair.webp", REPAIR_AT, REPAIR_TOLERANCE)])
    save_window(shot_path, os.path.join(work, "repair-after.png"))
    with open(changed, "rb") as f:
        if f.read() != original:
            fail("repair", "DataNew/GameAssembly.dll was not replaced")
    log = open(os.path.join(install, "Log.txt")).read()
    if "Repair: every game file is read, as asked" not in log:
        fail("repair", "Log.txt does not say that Repair read every file")


def main():
    p = argparse.ArgumentParser()
    for flag in ("launcher", "publisher", "server", "pki", "starter", "source", "work", "port"):
        p.add_argument("--" + flag, required=True)
    args = p.parse_args()

    work = os.path.abspath(args.work)
    content, install = prepare_content(args, work)
    os.makedirs(install)

    children = []
    record = os.path.join(work, "starter-record.txt")
    try:
        display = start_xvfb(children)
        env = dict(os.environ, DISPLAY=display, RECORD_ARGS_OUT=record)
        server = start_server(args, content, children)

        launcher = subprocess.Popen([args.launcher, "--server", "eu one"], cwd=install, env=env)
        children.append(launcher)
        play = art(args.source, "104-play.webp")
        shot_path = os.path.join(work, "screenshot.png")
        # Play turns orange last: the news cards and the link bar are in the same frame.
        shot = wait_for_play(display, args.source, shot_path, launcher, "first start")

        checks = [
            ("Play button (orange)", play, (624, 500)),
            ("link bar", over_background(args.source, art(args.source, "113-link-bar.webp"), (417, 38)), (417, 38)),
            ("Repair button (offered)", art(args.source, "118-repair.webp"), REPAIR_AT, REPAIR_TOLERANCE),
        ]
        for i, x in enumerate((419, 629, 839)):
            news = Image.open(os.path.join(args.source, "resources", "demo", "news-%d.webp" % (i + 1))).convert("RGBA")
            checks.append(("news card %d picture" % (i + 1), news, (x + 7, 176 + 8)))
        for name, picture, (x, y), *tolerance in checks:
            ok, close, total = region_matches(shot, picture, (LEFT + x, TOP + y), *tolerance)
            if not ok:
                fail("first start", "%s: only %d of %d pixels match (%s)" % (name, close, total, shot_path))
        # Every game file is in place.
        for relative in ("GameAssembly.dll", os.path.join("maps", "harbor.dat"), "VelLauncher.exe"):
            if not os.path.isfile(os.path.join(install, "DataNew", relative)):
                fail("first start", "DataNew/%s was not installed" % relative)

        repair(args, work, install, display, env, server, launcher, shot_path)

        # Play: the starter gets our arguments and runs in DataNew; the launcher ends in order.
        click_control(display, args.source, shot_path, env, "play", (700, 530), "play")
        try:
            code = launcher.wait(timeout=20)
        except subprocess.TimeoutExpired:
            fail("play", "the launcher did not end after Play")
        if code != 0:
            fail("play", "exit code %d" % code)
        for _ in range(100):
            if os.path.exists(record):
                break
            time.sleep(0.1)
        else:
            fail("play", "the game starter was not started")
        lines = open(record).read().splitlines()
        if lines[0] != os.path.realpath(os.path.join(install, "DataNew")) or lines[2:] != ["--server", "eu one"]:
            fail("play", "the starter saw %r" % lines)
        log = open(os.path.join(install, "Log.txt")).read().splitlines()
        if log[-5:] != DESTRUCTION:
            fail("play", "Log.txt ends with %r" % log[-5:])
        window = Image.open(shot_path).crop((LEFT, TOP, LEFT + WINDOW[0], TOP + WINDOW[1]))
        window.save(os.path.join(work, "window.png"))
        print("PASS: window up, link bar, three news cards, orange Play and Repair shown; Repair greyed both "
              "while it ran and replaced the changed file; Play started the starter; clean shutdown. "
              "Screenshots: %s" % ", ".join(os.path.join(work, n) for n in
                                           ("window.png", "repair-before.png", "repair-during.png",
                                            "repair-after.png")))
    finally:
        stop_all(children)


if __name__ == "__main__":
    main()
