#!/usr/bin/python3
"""The Windows launcher under Wine, against the local HTTPS content server
(nginx, as deployed with HTTP/2, for the http2 and patch scenarios; the
HTTP/2 test server that misbehaves on request for http2-faults): thirteen
scenarios, checked on disk and in screenshots, each in a work folder,
an Xvfb session and a content tree of its own, all in one Wine prefix made
fresh first. Fails with the scenario and the file that went wrong.

  wine_e2e.py --launcher Launcher.exe --starter record_args.exe --server EXE
              --pki DIR --source ROOT --work DIR --port N --version V --wine WINE
              [--make-prefix | --only SCENARIO]
Without --make-prefix or --only it makes the prefix and runs every scenario.
"""
import argparse
import glob
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from linux_window_e2e import (DESTRUCTION, LEFT, TOP, art, click_control, fail, over_background, prepare_content,  # noqa: E402
                              publish,
                              region_matches, screenshot, start_server, start_xvfb, stop_all, wait_for_play)
from PIL import Image  # noqa: E402

WINE_FONTS = "/usr/share/wine/fonts"  # Wine's own fonts (Debian: fonts-wine), for its message boxes
CONSOLE_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"  # Debian: fonts-dejavu-core


def passed(scenario):
    print("PASS [%s]" % scenario, flush=True)


def wine_programs(prefix):
    """Command lines of the running processes that belong to this Wine prefix (the wineserver too)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if b"WINEPREFIX=" + prefix.encode() not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                found.append(f.read().replace(b"\0", b" ").decode(errors="replace").strip())
        except OSError:
            continue
    return found


def no_crash(scenario, prefix):
    """Wine starts winedbg for a program that crashed."""
    crashed = [c for c in wine_programs(prefix) if "winedbg" in c.lower()]
    if crashed:
        fail(scenario, "a program crashed under Wine (%d debugger processes, e.g. %s)" % (len(crashed), crashed[0]))


def stop_wine(wine, env):
    """Ends the prefix's wineserver with every program in it, and makes sure that nothing is left."""
    wineserver = os.path.join(os.path.dirname(wine), "wineserver")
    subprocess.run([wineserver, "-k"], env=env, capture_output=True)
    subprocess.run([wineserver, "-w"], env=env, capture_output=True)
    left = wine_programs(env["WINEPREFIX"])
    if left:
        fail("cleanup", "%d programs of the Wine prefix still run, e.g. %s" % (len(left), left[0]))


class Session:
    """One scenario's world: its work folder and content tree, its own Xvfb and content server, the shared prefix."""

    def __init__(self, args, env, work, content, install):
        self.args, self.env, self.work, self.content, self.install = args, env, work, content, install
        self.shot = os.path.join(work, "screenshot.png")
        self.base = "https://localhost:%s/" % args.port
        # A scenario that serves on purpose what `publisher verify` names signs it unchecked.
        self.verify = True

    def start(self, folder, *arguments):
        # Whatever the scenario published is signed last, as an operator would.
        if self.args.keys:
            sign(self.args, self.content, self.verify)
        # The pointer off the window, so that faces show unhovered.
        subprocess.run(["xdotool", "mousemove", "5", "5"], env=self.env)
        return subprocess.Popen([self.args.wine, launcher_in(folder), *arguments], cwd=folder, env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_for_play(self, scenario, process, timeout=90):
        return wait_for_play(self.env["DISPLAY"], self.args.source, self.shot, process, scenario, timeout=timeout)

    def click(self, control, point, scenario):
        click_control(self.env["DISPLAY"], self.args.source, self.shot, self.env, control, point, scenario)

    def close_and_wait(self, scenario, process):
        self.click("close", (1180, 45), scenario)
        try:
            code = process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            fail(scenario, "the launcher did not end after its close mark")
        return code

    def start_h2_server(self, options, stats):
        """tests/server/h2_server.py serving the content tree on the port the exe names, with these faults."""
        server = subprocess.Popen([sys.executable, os.path.join(self.args.source, "tests", "server", "h2_server.py"),
                                   self.content, "--cert", os.path.join(self.args.pki, "server.pem"),
                                   "--key", os.path.join(self.args.pki, "server.key"), "--stats", stats,
                                   "--port", str(self.args.port)] + options, stdout=subprocess.PIPE, text=True)
        if not server.stdout.readline().startswith("listening on %s" % self.args.port):
            server.kill()
            server.wait()
            fail("setup", "the HTTP/2 test server did not start on port %s" % self.args.port)
        return server

    def place_launcher(self, folder):
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(self.args.launcher, launcher_in(folder))

    def installed(self, scenario):
        """The game installed by a launcher that then ends by its close mark: where the scenario begins."""
        self.place_launcher(self.install)
        launcher = self.start(self.install)
        self.wait_for_play(scenario, launcher)
        self.close_and_wait(scenario, launcher)


def sign(args, content, verify=True):
    """`publisher release` over the content tree with the studio's keys of this build (docs/RELEASES.md)."""
    run = subprocess.run([args.publisher, "release", os.path.join(content, "kzpnew"),
                          "--key", os.path.join(args.keys, "release.key"),
                          "--keys", os.path.join(args.keys, "release-keys.json")] + ([] if verify else ["--no-verify"]),
                         capture_output=True, text=True)
    if run.returncode != 0:
        fail("sign", "publisher release: %s" % run.stderr.strip())


def blake2b(data):
    return hashlib.blake2b(data, digest_size=32).hexdigest()


def launcher_in(folder):
    return os.path.join(folder, "Launcher.exe")


def appears(path, seconds):
    """Whether the file shows up within the time."""
    deadline = time.time() + seconds
    while not os.path.exists(path):
        if time.time() > deadline:
            return False
        time.sleep(0.1)
    return True


def peak_memory_kib(program):
    """The highest resident set (VmHWM) of the processes running program: the
    Windows program as Linux sees it, Wine's own share included."""
    peak = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if program.encode() not in open("/proc/%s/cmdline" % pid, "rb").read().replace(b"\\", b"/"):
                continue
            for line in open("/proc/%s/status" % pid):
                if line.startswith("VmHWM:"):
                    peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
    return peak


def log_ends_in_order(scenario, folder):
    path = os.path.join(folder, "Log.txt")
    lines = open(path, newline="").read().split("\r\n")
    if lines[-6:-1] != DESTRUCTION or lines[-1] != "":
        fail(scenario, "%s ends with %r" % (path, lines[-6:]))


def first_start(s):
    """A first start in an empty folder: news cards and link bar shown, the game installed, Play orange."""
    s.place_launcher(s.install)
    first = s.start(s.install, "--server", "eu one")
    shot = s.wait_for_play("first start", first)  # Play turns orange last
    source = s.args.source
    checks = [("link bar", over_background(source, art(source, "113-link-bar.webp"), (417, 38)), (417, 38))]
    for i, x in enumerate((419, 629, 839)):
        news = Image.open(os.path.join(source, "resources", "demo", "news-%d.webp" % (i + 1))).convert("RGBA")
        checks.append(("news card %d" % (i + 1), news, (x + 7, 184)))
    for name, picture, (x, y) in checks:
        ok, close, total = region_matches(shot, picture, (LEFT + x, TOP + y))
        if not ok:
            fail("first start", "%s: %d of %d pixels match (%s)" % (name, close, total, s.shot))
    game_files_in_place("first start", s.install)
    Image.open(s.shot).crop((LEFT, TOP, LEFT + 1339, TOP + 612)).save(os.path.join(s.work, "window.png"))
    passed("first start")


def game_files_in_place(scenario, install):
    for relative in ("GameAssembly.dll", "maps/harbor.dat", "VelLauncher.exe"):
        if not os.path.isfile(os.path.join(install, "DataNew", relative)):
            fail(scenario, "DataNew/%s missing" % relative)


def old_layout(s):
    """A first start in a folder with only the old "Data" layout: it becomes DataNew, made whole."""
    os.makedirs(os.path.join(s.install, "Data"))
    with open(os.path.join(s.install, "Data", "GameAssembly.dll"), "w") as f:
        f.write("old layout")
    s.place_launcher(s.install)
    first = s.start(s.install, "--server", "eu one")
    s.wait_for_play("old layout", first)
    if os.path.exists(os.path.join(s.install, "Data")):
        fail("old layout", "Data was not migrated")
    game_files_in_place("old layout", s.install)
    passed("old layout")


def second_launcher(s):
    """A second launcher ends the first."""
    s.place_launcher(s.install)
    first = s.start(s.install, "--server", "eu one")
    s.wait_for_play("second launcher", first)
    second = s.start(s.install)
    try:
        first.wait(timeout=30)
    except subprocess.TimeoutExpired:
        fail("second launcher", "the first launcher is still running")
    s.wait_for_play("second launcher", second)
    passed("second launcher")


def play(s):
    """Play starts the starter with our arguments, in DataNew; clean shutdown."""
    s.installed("play")
    launcher = s.start(s.install, "--server", "eu one")
    s.wait_for_play("play", launcher)
    s.click("play", (700, 530), "play")
    try:
        launcher.wait(timeout=30)
    except subprocess.TimeoutExpired:
        fail("play", "the launcher did not end after Play")
    record = s.env["RECORD_ARGS_OUT"]
    if not appears(record, 10):
        fail("play", "the starter did not start (%s)" % record)
    lines = open(record).read().splitlines()
    if not lines[0].endswith("DataNew") or lines[2:] != ["--server", "eu one"]:
        fail("play", "the starter saw %r" % lines)
    log_ends_in_order("play", s.install)
    no_crash("play", s.env["WINEPREFIX"])
    passed("play")


def repair(s):
    """Changed, missing and unlisted files repaired and removed; protected names, and what the manifest's
    "keep" names (in another letter case, either separator), stay."""
    s.installed("repair")
    data = os.path.join(s.install, "DataNew")
    # Changed, and in another letter case: to Windows the same file, which is
    # replaced where it is, never joined by a second one.
    os.remove(os.path.join(data, "maps", "harbor.dat"))
    with open(os.path.join(data, "maps", "Harbor.DAT"), "wb") as f:
        f.write(b"changed")
    os.remove(os.path.join(data, "GameAssembly.dll"))
    kept = ("saves/slot1.sav", "SAVES/deep/slot2.sav", "config/a.INI", "logs/today.log")
    for relative, text in (("unlisted.dat", "x"), ("VelClient.dll", "kept"), ("Screenshots/a.png", "kept"),
                           ("config/sub/b.ini", "x")) + tuple((k, "the player's") for k in kept):
        os.makedirs(os.path.dirname(os.path.join(data, relative)) or data, exist_ok=True)
        with open(os.path.join(data, relative), "w") as f:
            f.write(text)
    # The stale file is listed three times, as one name to Windows: the
    # first entry counts, the others are ignored and logged, never fetched
    # side by side into one file.
    manifest_path = os.path.join(s.content, "kzpnew", "game", "manifest.json")
    manifest = json.load(open(manifest_path, encoding="utf-8"))
    harbor = next(e for e in manifest["files"] if e["path"].replace("/", "\\") == "maps\\harbor.dat")
    manifest["files"] += [dict(harbor, path="maps/harbor.dat"), dict(harbor, path="MAPS\\HARBOR.DAT")]
    manifest["keep"] = ["Saves/", "config\\*.ini", "*.log", "../outside/"]
    with open(manifest_path, "w", encoding="utf-8") as f:
        json.dump(manifest, f)
    s.verify = False  # the names listed again are what it is about
    launcher = s.start(s.install)
    s.wait_for_play("repair", launcher)
    log = open(os.path.join(s.install, "Log.txt"), encoding="utf-8", errors="replace", newline="").read()
    for path in ("maps/harbor.dat", "MAPS\\HARBOR.DAT"):
        if "Ignored: %s: listed again\r\n" % path not in log:
            fail("repair", "Log.txt does not say that %s was ignored" % path)
    harbors = [name for name in os.listdir(os.path.join(data, "maps")) if name.lower() == "harbor.dat"]
    if len(harbors) != 1:
        fail("repair", "DataNew/maps holds %r for harbor.dat" % harbors)
    if open(os.path.join(data, "maps", harbors[0]), "rb").read() != b"harbour map " * 1000:
        fail("repair", "DataNew/maps/harbor.dat was not repaired")
    if not os.path.isfile(os.path.join(data, "GameAssembly.dll")):
        fail("repair", "DataNew/GameAssembly.dll was not restored")
    for relative in ("unlisted.dat", "config/sub/b.ini"):
        if os.path.exists(os.path.join(data, relative)):
            fail("repair", "DataNew/%s was not removed" % relative)
        if "Removed: %s\r\n" % relative.replace("/", "\\") not in log:
            fail("repair", "Log.txt does not name DataNew/%s as removed" % relative)
    if 'Ignored: keep pattern "../outside/": ' not in log:
        fail("repair", "Log.txt does not say that the keep pattern ../outside/ was ignored")
    for relative in ("VelClient.dll", "Screenshots/a.png") + kept:
        if not os.path.isfile(os.path.join(data, relative)):
            fail("repair", "DataNew/%s was removed" % relative)
    s.close_and_wait("repair", launcher)
    log_ends_in_order("repair", s.install)
    passed("repair")


def install_state(s):
    """The exe writes the install state, reads it at the next start and trusts what it recorded from the folder
    listing: only the file changed since is read, and repaired."""
    s.installed("install state")
    state = os.path.join(s.install, "InstallState.bin")
    tool = os.path.join(os.path.dirname(s.args.server), "install_state_tool")

    def show():
        run = subprocess.run([tool, "show", state], capture_output=True, text=True)
        return tuple(int(n) for n in run.stdout.split()) if run.returncode == 0 else None
    if show() != (3, 1):
        fail("install state", "InstallState.bin holds %r, not the 3 files installed" % (show(),))
    # As a start an hour later: the stamps just written are not racy then.
    if subprocess.run([tool, "age", state]).returncode != 0:
        fail("install state", "InstallState.bin could not be aged")
    harbor = os.path.join(s.install, "DataNew", "maps", "harbor.dat")
    with open(harbor, "r+b") as f:
        f.write(b"HARBOUR")
    launcher = s.start(s.install)
    s.wait_for_play("install state", launcher)
    log = open(os.path.join(s.install, "Log.txt"), encoding="utf-8", errors="replace", newline="").read()
    if "Check: 1 files current by the install state, 1 read and hashed\r\n" not in log:
        fail("install state", "Log.txt does not say that one file was current by its record and one read")
    if open(harbor, "rb").read() != b"harbour map " * 1000:
        fail("install state", "DataNew/maps/harbor.dat was not repaired")
    s.close_and_wait("install state", launcher)
    # The starter is never checked once it is there: no record vouches for it.
    if show() != (2, 1):
        fail("install state", "InstallState.bin holds %r after the repair" % (show(),))
    passed("install state")


def self_update(s):
    """Self-update to a published build of another version."""
    s.installed("self-update")
    published = open(s.args.launcher, "rb").read() + b"\0published build\0"
    with open(os.path.join(s.content, "kzpnew", "launcher", "Launcher_v9.exe"), "wb") as f:
        f.write(published)
    hashed = os.path.join(s.work, "published.exe")
    with open(hashed, "wb") as f:
        f.write(published)
    digest = int(subprocess.run(["xxhsum", "-H3", hashed], capture_output=True, text=True,
                                check=True).stdout.split("=")[-1].strip(), 16)
    with open(os.path.join(s.content, "kzpnew", "launcher", "manifest.json"), "w") as f:
        f.write('{"version": "v9", "hash": %d, "blake2b": "%s", "downloadUrl": "%skzpnew/launcher/Launcher_v9.exe"}'
                % (digest, blake2b(published), s.base))
    old = s.start(s.install)
    try:
        old.wait(timeout=60)
    except subprocess.TimeoutExpired:
        fail("self-update", "the old launcher did not end")
    if open(launcher_in(s.install), "rb").read() != published:
        fail("self-update", "Launcher.exe is not the published build")
    # The restarted launcher removes Launcher_old.exe and counts as current.
    deadline = time.time() + 60
    while os.path.exists(os.path.join(s.install, "Launcher_old.exe")) and time.time() < deadline:
        time.sleep(0.5)
    if os.path.exists(os.path.join(s.install, "Launcher_old.exe")):
        fail("self-update", "Launcher_old.exe was not removed by the restarted launcher")
    # Not our child: its end shows as one more set of destruction lines in the log.
    log_path = os.path.join(s.install, "Log.txt")
    ended = open(log_path).read().count("Destroying Logger...")
    s.click("close", (1180, 45), "self-update")
    deadline = time.time() + 30
    while open(log_path).read().count("Destroying Logger...") == ended:
        if time.time() > deadline:
            fail("self-update", "the restarted launcher did not end after its close mark")
        time.sleep(0.1)
    passed("self-update")


def create_update(s):
    """--create-update writes the versioned copy and the manifest."""
    publish = os.path.join(s.work, "publish")
    s.place_launcher(publish)
    tool = subprocess.Popen([s.args.wine, launcher_in(publish), "--create-update"], cwd=publish,
                            env=s.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    manifest = os.path.join(publish, "output", "launcher", "manifest.json")
    if not appears(manifest, 30):
        fail("create-update", "%s was not written" % manifest)
    # Close the "Success" box once it is shown: focus it (there is no window
    # manager) and press Enter.
    try:
        found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Success$"], env=s.env,
                               capture_output=True, text=True, timeout=30).stdout.split()
    except subprocess.TimeoutExpired:
        found = []
    if not found:
        tool.kill()
        fail("create-update", "no Success box appeared")
    subprocess.run(["xdotool", "windowfocus", "--sync", found[-1]], env=s.env, capture_output=True)
    subprocess.run(["xdotool", "key", "Return"], env=s.env)
    try:
        tool.wait(timeout=15)
    except subprocess.TimeoutExpired:
        tool.kill()
        fail("create-update", "the Success box did not close")
    copy = os.path.join(publish, "output", "launcher", "Launcher_%s.exe" % s.args.version)
    if not os.path.isfile(copy):
        fail("create-update", "%s missing" % copy)
    text = open(manifest).read()
    url = "%skzpnew/launcher/Launcher_%s.exe" % (s.base, s.args.version)
    listed = json.loads(text)
    # The game base URL it was built for, too, which publishing holds to the tree's.
    if (len(text.split("\n")) != 8 or listed.get("downloadUrl") != url or "blake2b" not in listed
            or listed.get("size") != os.path.getsize(copy)
            or listed.get("gameBaseUrl") != "%skzpnew/game/" % s.base):
        fail("create-update", "manifest: %r" % text)
    if os.path.exists(os.path.join(publish, "Log.txt")):
        fail("create-update", "Log.txt was created")
    no_crash("create-update", s.env["WINEPREFIX"])
    passed("create-update")


def huge_file(s):
    """A game file of 3 GiB (past what a 32-bit program could hold) installs,
    and the launcher's memory stays small: it is streamed."""
    size = 3 << 30
    game = os.path.join(s.content, "kzpnew", "game")
    packed = os.path.join(game, "data", "huge.bin.kzp")
    subprocess.run("head -c %d /dev/zero | zstd -3 -q --no-check --stream-size=%d -o '%s'" % (size, size, packed),
                   shell=True, check=True)
    said = subprocess.run("head -c %d /dev/zero | xxhsum -H3 -" % size, shell=True, check=True,
                          capture_output=True, text=True).stdout
    digest = int(said.split("=")[-1].strip().split()[0], 16)
    strong = subprocess.run("head -c %d /dev/zero | b2sum -l 256 -" % size, shell=True, check=True,
                            capture_output=True, text=True).stdout.split()[0]
    with open(os.path.join(game, "manifest.json"), "w") as f:
        f.write('{"files": [{"path": "huge.bin", "hash": %d, "blake2b": "%s", "size": %d}]}'
                % (digest, strong, os.path.getsize(packed)))
    with open(os.path.join(s.content, "kzpnew", "launcher", "manifest.json"), "w") as f:
        f.write('{"version": "%s", "hash": 0, "blake2b": "%s", "downloadUrl": "%snone"}'
                % (s.args.version, blake2b(b""), s.base))
    # Hand-made: the publisher lists no file of 2 GiB or more, so its check
    # would refuse what the launcher is to install here.
    s.verify = False
    s.place_launcher(s.install)
    launcher = s.start(s.install)
    s.wait_for_play("3 GiB file", launcher, timeout=600)
    peak = peak_memory_kib(launcher_in(s.install))
    installed = os.path.join(s.install, "DataNew", "huge.bin")
    got = os.path.getsize(installed) if os.path.exists(installed) else -1
    os.remove(packed)
    if got != size:
        fail("3 GiB file", "DataNew/huge.bin holds %d bytes" % got)
    os.remove(installed)
    if not 0 < peak < 256 * 1024:
        fail("3 GiB file", "the launcher's peak memory was %d KiB" % peak)
    print("3 GiB file: peak resident memory %d MiB" % (peak // 1024))
    s.close_and_wait("3 GiB file", launcher)
    no_crash("3 GiB file", s.env["WINEPREFIX"])
    passed("3 GiB file")


def publish_many(s, count, smallest, step):
    """count random files many/f<i>.dat of smallest + step * i bytes, published as the game; the launcher placed."""
    game = os.path.join(s.work, "game")
    os.makedirs(os.path.join(game, "many"))
    for i in range(count):
        with open(os.path.join(game, "many", "f%03d.dat" % i), "wb") as f:
            f.write(os.urandom(smallest + step * i))
    publish([s.args.publisher, "game", game, os.path.join(s.content, "kzpnew", "game")])
    s.place_launcher(s.install)


def http2(s):
    """Many small files from nginx as deployed: the exe fetches them as HTTP/2
    streams, on fewer connections than files; beside them a few large ones,
    each on a connection of its own, of which only the first makes a full TLS
    handshake: the others resume its session."""
    count, large = 300, 4
    game = os.path.join(s.work, "game")
    os.makedirs(os.path.join(game, "large"))
    for i in range(large):
        with open(os.path.join(game, "large", "l%d.dat" % i), "wb") as f:
            f.write(os.urandom(3 << 20))
    publish_many(s, count, 4096, 97)
    launcher = s.start(s.install)
    s.wait_for_play("http2", launcher)
    s.close_and_wait("http2", launcher)
    game_files_in_place("http2", s.install)
    for i in range(count):
        if not os.path.isfile(os.path.join(s.install, "DataNew", "many", "f%03d.dat" % i)):
            fail("http2", "DataNew/many/f%03d.dat missing" % i)
    for i in range(large):
        if not os.path.isfile(os.path.join(s.install, "DataNew", "large", "l%d.dat" % i)):
            fail("http2", "DataNew/large/l%d.dat missing" % i)
    logged = [line for line in open(os.path.join(s.work, "nginx", "access.log")) if "/kzpnew/game/data/" in line]
    requests = [line for line in logged if "/data/many/" in line]
    protocols = {line.split('"')[1].rsplit(" ", 1)[-1] for line in requests}
    connections = {line.split()[1] for line in requests}
    if protocols != {"HTTP/2.0"}:
        fail("http2", "the small game files came over %s" % sorted(protocols))
    if len(requests) < count or len(connections) * 10 > len(requests):
        fail("http2", "%d game files over %d connections" % (len(requests), len(connections)))
    # conn=N ... tls=r|.: how each large file's connection began.
    handshakes = {line.split()[1]: line.split()[-1] for line in logged if "/data/large/" in line}
    full = [conn for conn, tls in handshakes.items() if tls != "tls=r"]
    if len(handshakes) < 2 or len(full) != 1:
        fail("http2", "large files over %d connections, %d of them with a full TLS handshake"
             % (len(handshakes), len(full)))
    print("http2: %d small game files over %d connections, HTTP/2.0; %d large ones over %d connections, "
          "1 full TLS handshake" % (len(requests), len(connections), large, len(handshakes)))
    log_ends_in_order("http2", s.install)
    passed("http2")


def http2_faults(s):
    """Many small files from a server that ends streams and connections the
    ways HTTP/2 servers and CDNs do (tests/server/h2_server.py): every file
    arrives, and no stream waits for bytes the exe already holds (its
    libcurl reads ahead), which a stream given up on would show."""
    count = 300
    publish_many(s, count, 2048, 61)
    # The options, and what shows that the fault happened.
    faults = {"GOAWAY after 60 requests on a connection, every 25th stream refused":
              (["--goaway-after", "60", "--refuse-every", "25"], {"goaways": 2, "refused": 10}),
              "nothing answered after 60 requests until 20 are in flight":
              (["--hold-after", "60", "--release-at", "20"], {"held": 20, "most_in_flight": 20})}
    for name, (options, least) in faults.items():
        stats = os.path.join(s.work, "h2-stats")
        server = s.start_h2_server(options, stats)
        try:
            shutil.rmtree(os.path.join(s.install, "DataNew"), ignore_errors=True)
            log = os.path.join(s.install, "Log.txt")
            if os.path.exists(log):
                os.remove(log)
            launcher = s.start(s.install)
            s.wait_for_play("http2-faults", launcher)
            s.close_and_wait("http2-faults", launcher)
        finally:
            stop_all([server])
        seen = dict((line.split()[0], int(line.split()[1])) for line in open(stats) if line.strip())
        text = open(log, errors="replace").read()
        counts = [line.split() for line in text.splitlines() if line.startswith("Game files: ")]
        # Game files: N listed, N downloaded, 0 failed, 0 removed (the sample game's files beside these)
        if not counts or counts[-1][2] != counts[-1][4] or int(counts[-1][2]) < count or counts[-1][6] != "0":
            fail("http2-faults", "%s: %s" % (name, text[-600:]))
        if seen.get("client_resets", 0) or any(seen.get(key, 0) < value for key, value in least.items()):
            fail("http2-faults", "%s: %s" % (name, seen))
        print("http2-faults: %s: %d requests over %d connections, %d in flight at most"
              % (name, seen.get("requests", 0), seen.get("connections", 0), seen.get("most_in_flight", 0)))
    passed("http2-faults")


def tampered_starter(s):
    """A server that offers another game starter, the manifest's XXH3 and size updated to match, is refused: the
    signed release names another manifest. Nothing on disk changes; the game was complete, but with its starter
    gone Play is not offered (it would start nothing), and the log says so."""
    s.installed("tampered-starter")
    starter = os.path.join(s.install, "DataNew", "VelLauncher.exe")
    os.remove(starter)  # so that a new one would be installed
    evil = b"MZ" + os.urandom(60000)
    game = os.path.join(s.content, "kzpnew", "game")
    packed = os.path.join(game, "data", "VelLauncher.exe.kzp")
    subprocess.run(["zstd", "-q", "-f", "-", "-o", packed], input=evil, check=True)
    hashed = os.path.join(s.work, "evil.exe")
    with open(hashed, "wb") as f:
        f.write(evil)
    digest = int(subprocess.run(["xxhsum", "-H3", hashed], capture_output=True, text=True,
                                check=True).stdout.split("=")[-1].strip(), 16)
    manifest_path = os.path.join(game, "manifest.json")
    manifest = json.load(open(manifest_path, encoding="utf-8"))
    for entry in manifest["files"]:
        if entry["path"] == "VelLauncher.exe":
            entry.update(hash=digest, size=os.path.getsize(packed))
    with open(manifest_path, "w", encoding="utf-8") as f:
        json.dump(manifest, f)
    log_path = os.path.join(s.work, "nginx", "access.log")
    before = len(open(log_path).read().splitlines())
    # The attacker cannot sign: the release stays the one published before.
    keys, s.args.keys = s.args.keys, ""
    try:
        launcher = s.start(s.install)
    finally:
        s.args.keys = keys
    log_file = os.path.join(s.install, "Log.txt")
    missing = "Play: the game installed was complete, but its starter is missing; not playable"
    deadline = time.time() + 90
    while missing not in open(log_file, encoding="utf-8", errors="replace").read():
        if time.time() > deadline:
            fail("tampered-starter", "Log.txt does not say %r within 90 s" % missing)
        time.sleep(0.2)
    s.close_and_wait("tampered-starter", launcher)
    if os.path.exists(starter):
        fail("tampered-starter", "DataNew/VelLauncher.exe was installed")
    log = open(log_file, encoding="utf-8", errors="replace").read()
    for said in ("The release could not be verified.", "Refused: the game manifest is not the one the release names"):
        if said not in log:
            fail("tampered-starter", "Log.txt does not say %r" % said)
    if any("/kzpnew/game/data/" in line for line in open(log_path).read().splitlines()[before:]):
        fail("tampered-starter", "a game file was fetched under the refused release")
    print("tampered-starter: refused; nothing installed, and no Play without the starter")
    log_ends_in_order("tampered-starter", s.install)
    passed("tampered-starter")


def archive_records(rng, count):
    """Records like a game archive's: noise and text, 4-256 KiB each."""
    words = [b"harbor ", b"quest=", b"npc_", b"0.25 ", b"\n", b"item:", b"{", b"}"]
    out = []
    for i in range(count):
        size = rng.randrange(4096, 262144)
        if i % 2:
            out.append(rng.randbytes(size))
        else:
            out.append(b"".join(rng.choice(words) for _ in range(size // 4))[:size])
    return out


def served_since(log, before):
    """(requests, body bytes) of the game folder in nginx's access log after its first `before` lines, and
    whether any of them was a whole .kzp."""
    requests, fetched, whole = 0, 0, False
    for line in open(log).read().splitlines()[before:]:
        parts = line.split('"')
        if len(parts) < 3 or "/kzpnew/game/" not in parts[1]:
            continue
        requests += 1
        fetched += int(parts[2].split()[1])
        whole = whole or parts[1].split()[1].endswith(".kzp")
    return requests, fetched, whole


def patch(s):
    """A large archive changed in a few places: the exe patches its copy from the chunks that changed, and its
    memory stays within the idle program's + 64 MiB."""
    import random
    rng = random.Random(12)
    game = os.path.join(s.work, "game")
    archive = os.path.join(game, "data", "world.pak")
    os.makedirs(os.path.dirname(archive))
    records = archive_records(rng, 400)  # about 50 MiB
    with open(archive, "wb") as f:
        f.write(b"".join(records))
    content = os.path.join(s.content, "kzpnew", "game")
    publish([s.args.publisher, "game", game, content])
    s.installed("patch")
    for i in (40, 190, 300):
        records[i] = rng.randbytes(len(records[i]))
    records.insert(250, b"a record new in this release\n" * 500)
    with open(archive, "wb") as f:
        f.write(b"".join(records))
    publish([s.args.publisher, "game", game, content])
    log = os.path.join(s.work, "nginx", "access.log")
    before = len(open(log).read().splitlines())
    launcher = s.start(s.install)
    s.wait_for_play("patch", launcher)
    patched = peak_memory_kib(launcher_in(s.install))
    s.close_and_wait("patch", launcher)
    with open(archive, "rb") as a, open(os.path.join(s.install, "DataNew", "data", "world.pak"), "rb") as b:
        if a.read() != b.read():
            fail("patch", "DataNew/data/world.pak is not the new release")
    requests, fetched, whole = served_since(log, before)
    kzp = os.path.getsize(os.path.join(content, "data", "data", "world.pak.kzp"))
    if whole or fetched * 10 > kzp:
        fail("patch", "the patch fetched %d bytes of a %d-byte .kzp (whole file: %s)" % (fetched, kzp, whole))
    idle_run = s.start(s.install)
    s.wait_for_play("patch", idle_run)
    idle = peak_memory_kib(launcher_in(s.install))
    s.close_and_wait("patch", idle_run)
    if patched > idle + 64 * 1024:
        fail("patch", "peak memory %d KiB while patching, %d KiB idle" % (patched, idle))
    print("patch: %.2f MB in %d requests, %.1f %% of the %.1f MB .kzp; peak memory %d MiB, idle %d MiB" %
          (fetched / 1e6, requests, 100.0 * fetched / kzp, kzp / 1e6, patched // 1024, idle // 1024))
    log_ends_in_order("patch", s.install)
    passed("patch")


def staged_kill(s):
    """A staged update killed in its final phase, once its journal is written, is finished by the next start:
    the game is then the new release, file for file, and nothing staged is left."""
    game = os.path.join(s.work, "game")  # the sample game prepare_content published
    content = os.path.join(s.content, "kzpnew", "game")
    # Enough files that their renames take a while: the kill comes while they are under way.
    many = os.path.join(game, "many")
    os.makedirs(many)
    count = 2000
    for i in range(count):
        with open(os.path.join(many, "f%04d.dat" % i), "wb") as f:
            f.write(b"file %d of the first release" % i)
    publish([s.args.publisher, "game", game, content])
    s.installed("staged-kill")
    for i in range(count):
        with open(os.path.join(many, "f%04d.dat" % i), "wb") as f:
            f.write(b"file %d of the second release, longer" % i)
    os.remove(os.path.join(game, "maps", "harbor.dat"))
    publish([s.args.publisher, "game", game, content])

    # Killed once the final phase has placed its first file: its journal is there, and the first file listed
    # is the second release's.
    journal = os.path.join(s.install, "UpdateJournal.txt")
    first = os.path.join(s.install, "DataNew", "many", "f0000.dat")
    launcher = s.start(s.install)
    deadline = time.time() + 600
    while not os.path.exists(journal) or b"second" not in open(first, "rb").read():
        if launcher.poll() is not None or time.time() > deadline:
            fail("staged-kill", "the update reached no final phase (ended: %s)" % launcher.poll())
        time.sleep(0.001)
    launcher.kill()
    launcher.wait()
    stop_wine(s.args.wine, s.env)  # every process of the prefix, at once
    data = os.path.join(s.install, "DataNew")
    staged = [n for _, _, names in os.walk(data) for n in names if n.endswith(".staged")]
    if not os.path.exists(journal) or not staged:
        fail("staged-kill", "the final phase ended before the kill: nothing was left to finish")
    print("staged-kill: killed with %d of %d files still staged" % (len(staged), count))

    launcher = s.start(s.install)
    s.wait_for_play("staged-kill", launcher)
    s.close_and_wait("staged-kill", launcher)
    log = open(os.path.join(s.install, "Log.txt"), encoding="utf-8", errors="replace", newline="").read()
    if "Update: finished the update a stop left in its final phase: %d placed, " % len(staged) not in log:
        fail("staged-kill", "Log.txt does not say that the final phase was finished")
    if os.path.exists(journal):
        fail("staged-kill", "the journal was not removed")
    expected = {}
    for root, _, names in os.walk(game):
        for name in names:
            path = os.path.join(root, name)
            expected[os.path.relpath(path, game)] = open(path, "rb").read()
    found = {}
    for root, _, names in os.walk(data):
        for name in names:
            path = os.path.join(root, name)
            found[os.path.relpath(path, data)] = open(path, "rb").read()
    if found != expected:
        wrong = sorted(set(found.items()) ^ set(expected.items()))[:3]
        fail("staged-kill", "DataNew is not the second release, e.g. %r" % [w[0] for w in wrong])
    log_ends_in_order("staged-kill", s.install)
    passed("staged-kill")


# The scenarios served by nginx as deployed rather than by the test server.
NGINX_SCENARIOS = {"http2", "patch", "tampered-starter", "staged-kill"}
OWN_SERVER_SCENARIOS = {"http2-faults"}

SCENARIOS = {"first-start": first_start, "old-layout": old_layout, "second-launcher": second_launcher, "play": play,
             "repair": repair, "self-update": self_update, "create-update": create_update, "3gib-file": huge_file,
             "tampered-starter": tampered_starter,
             "http2": http2, "http2-faults": http2_faults, "patch": patch, "staged-kill": staged_kill,
             "install-state": install_state}


def shared_paths(args):
    """The prefix and the font configuration that every scenario shares."""
    shared = os.path.join(os.path.abspath(args.work), "shared")
    return shared, os.path.join(shared, "prefix"), os.path.join(shared, "fonts.conf")


def make_prefix(args):
    """A fresh Wine prefix, made with the fonts and in the Xvfb session that the scenarios will have."""
    shared, prefix, fontconfig = shared_paths(args)
    # Of the host's fonts only one monospace font, so that the launcher's text can only come from its embedded
    # font. Without Wine's own fonts the Success box of --create-update ends up unmapped; without a monospace
    # font the console of the game starter crashes, and Wine's debugger for it too, again and again.
    if not glob.glob(os.path.join(WINE_FONTS, "*.tt[fc]")):
        fail("setup", "Wine has no fonts of its own in %s (Debian package fonts-wine)" % WINE_FONTS)
    if not os.path.isfile(CONSOLE_FONT):
        fail("setup", "no console font %s (Debian package fonts-dejavu-core)" % CONSOLE_FONT)
    shutil.rmtree(shared, ignore_errors=True)
    fonts = os.path.join(shared, "fonts")
    os.makedirs(fonts)
    os.symlink(CONSOLE_FONT, os.path.join(fonts, os.path.basename(CONSOLE_FONT)))
    with open(fontconfig, "w") as f:
        f.write('<?xml version="1.0"?><!DOCTYPE fontconfig SYSTEM "fonts.dtd"><fontconfig><dir>%s</dir>'
                '<cachedir>%s</cachedir></fontconfig>\n' % (fonts, os.path.join(shared, "fontconfig-cache")))
    run_in_session(args, shared, lambda env, children: subprocess.run([args.wine, "wineboot", "--init"], env=env,
                                                                      capture_output=True, timeout=300))


def run_in_session(args, work, action):
    """action(env, children) with an Xvfb of its own and the shared prefix; then every Wine program and every
    child that action started ends."""
    _, prefix, fontconfig = shared_paths(args)
    if not os.path.isfile(fontconfig):
        fail("setup", "no prefix made in %s (--make-prefix)" % prefix)
    children = []
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
               FONTCONFIG_FILE=fontconfig, RECORD_ARGS_OUT=os.path.join(work, "starter.txt"))
    try:
        env["DISPLAY"] = start_xvfb(children)
        action(env, children)
    finally:
        try:
            stop_wine(args.wine, env)
        finally:
            stop_all(children)


def start_nginx(args, content, folder, children):
    """nginx with the operators' rules on args.port, serving; added to children."""
    server = subprocess.Popen(["bash", os.path.join(args.source, "scripts", "nginx-content.sh"), content, str(args.port),
                               args.pki, folder], stdout=subprocess.PIPE, text=True)
    children.append(server)
    if not server.stdout.readline().startswith("listening on https://localhost:%s/" % args.port):
        server.wait()
        fail("setup", "nginx did not start on port %s (exit status %s)" % (args.port, server.returncode))


def run_scenario(args, name):
    work = os.path.join(os.path.abspath(args.work), name)
    # The Linux build's tools publish, as an operator's machine would; its
    # launcher names the version under test, so the one under Wine is current.
    content, install = prepare_content(args, work, creator=args.linux_launcher)
    with open(os.path.join(content, "kzpnew", "launcher", "manifest.json")) as f:
        if json.load(f).get("version") != args.version:
            fail(name, "the Linux launcher does not name version %s: build both from one configuration" % args.version)

    def scenario(env, children):
        if name in NGINX_SCENARIOS:
            start_nginx(args, content, os.path.join(work, "nginx"), children)
        elif name not in OWN_SERVER_SCENARIOS:
            start_server(args, content, children)
        SCENARIOS[name](Session(args, env, work, content, install))

    started = time.time()
    run_in_session(args, work, scenario)
    print("%s: %.0f s" % (name, time.time() - started))


def main():
    p = argparse.ArgumentParser()
    for flag in ("launcher", "starter", "server", "pki", "source", "work", "port", "version", "wine", "publisher",
                 "linux-launcher"):
        p.add_argument("--" + flag, required=True)
    # The studio's keys for a launcher built with their root: every start signs the content first.
    p.add_argument("--keys", default="")
    which = p.add_mutually_exclusive_group()
    which.add_argument("--make-prefix", action="store_true")
    which.add_argument("--only", choices=SCENARIOS)
    args = p.parse_args()
    if args.only:
        run_scenario(args, args.only)
        return
    started = time.time()
    make_prefix(args)
    print("prefix: %.0f s" % (time.time() - started))
    if not args.make_prefix:
        for name in SCENARIOS:
            run_scenario(args, name)


if __name__ == "__main__":
    main()
