#!/usr/bin/python3
"""The real launcher process (build/demo/tests/launcher_local, headless unless
said otherwise, in a fresh folder) beside what a user would otherwise run on
the same published files in the same run. Parts:

  small   a fresh install of FILES small files from nginx with HTTP/2 (as
          deployed) and from nginx with HTTP/1.1 only, beside `curl --http2
          --parallel --parallel-max 100` (many streams on one connection)
          from the first, and one `curl` fetching all of them over one
          connection and `curl --parallel --parallel-max 4` from the second,
          each followed by `zstd -d` to files; on loopback and through the
          latency proxy (bench/latency_proxy.py: a player ~2 x DELAY ms
          away, on a line of no rate limit); over HTTP/2 best of ROUNDS. ms per file, and the launcher's
          connections per run (from nginx's access log).
  large   a fresh install of LARGE_COUNT files of LARGE_MIB MiB on loopback,
          beside `curl -s --cacert ca.pem URL | zstd -dc > file` for each file
          one after another and all those pipelines at once, best of ROUNDS
          each (and, for the launcher against the pipelines at once, the
          medians too: their time moves between rounds more than their CPU
          does), from nginx with HTTP/2 (the launcher also from nginx with
          HTTP/1.1 only). MiB/s of game content. Also the window (main) thread's share
          of the launcher's CPU during that install, headless and, where Xvfb
          is installed, in a real X11 window.
  memory  peak RSS (VmHWM) of the launcher installing one file of MEMORY_MIB,
          of the same program on the then up-to-date install, and the
          difference.
  manifest
          peak RSS of the launcher with a game manifest of MANIFEST_ENTRIES
          tiny files (d<k>/f<i>.dat, 30-60 bytes), beside the same program
          on an up-to-date install of one of them of each size (idle),
          against a goal of idle + 64 MiB: once with every listed file
          present and current (all hashed, "Done!"), once with every one
          missing (each download a 404; MANIFEST_MISSING entries). Only the
          manifest is served: no .kzp is fetched in either run. It is
          written as the build's `publisher` writes it, which is checked on
          that sample; where they differ, the publisher publishes them all.
  check   the launcher on an up-to-date install of the large and small files
          (page cache warm), start to done, beside `xxhsum -H3` over the same
          files; best of 3 each.

  quick   the up-to-date start the install state makes (goals): a
          generated game of QUICK_GIB GiB in QUICK_FILES files (QUICK_LARGE
          sparse files share the bytes, the rest small files of 1-8 KiB),
          verified once; then start to done minus the fixed start cost (the
          same program on an install of one file) beside `find DataNew -type f
          -printf '%s %T@ %i\n'`, page cache warm and dropped (root only),
          best of ROUNDS each. With --windows, the same for Launcher.exe under
          Wine beside a FindFirstFileExW listing of the same folders
          (tests/helpers/list_folders_win.cpp, timed inside).

  signing what checking a signed release costs: this build, which trusts
          signed releases only, installing the small and the large files of
          a signed tree (every file's BLAKE2b checked as it streams), beside
          --unsigned-build (the same code built without root keys) on the
          same tree unsigned; alternating, best of ROUNDS each.

With --windows DIR (a Windows build against the local server, as
scripts/test-windows.sh makes build/windows-i686-local), the small, large and
check parts also run that Launcher.exe under Wine (32-bit where the machine
runs it) on the same files, served with the authority it trusts and signed
with its studio keys, in an Xvfb display: start to "Done!" from its Log.txt,
the game stage alone, and the CPU seconds of its window (main) thread and of
wineserver, from its start and in the game stage alone (Wine's own start-up
and the window's first frames apart); loopback only.

A build with root keys (the demo's: scripts/demo.sh) has every tree signed
with the keys demo.sh made beside it, build/demo/demo-keys.

Every ratio is the launcher's throughput over the reference's: above 1, the
launcher is faster.

  install_bench.py [--build build/demo] [--parts small,large,memory,manifest,check,signing]
                   [--unsigned-build DIR] [--windows build/windows-i686-local]
                   [--files 2000] [--delay-ms 15] [--large-count 4]
                   [--large-mib 256] [--rounds 3] [--memory-mib 1024]
                   [--manifest-entries 200000] [--manifest-missing 200000] [--no-xvfb]
                   [--quick-gib 10] [--quick-files 30000] [--quick-large 20]

A launcher run ends when its log says "Run: ended", right after it shows the
outcome ("Done!" or a failure) and before the worker only waits for the
player (the rolling verification after "Done!" is not timed here); every run
is then checked: the installed files
have their sizes, a check pass has read every file, its Log.txt ends with the
status and file counts expected. The launcher's figures are
read from /proc just before it is asked to quit. Game files are published with
the build's `publisher` (zstd level 3) and served by nginx with the operators'
rules (scripts/nginx-content.sh). Runs in a network namespace of its own
(scripts/own-network.sh): the demo build has its server's port, 8443,
compiled in.
"""
import argparse
import collections
import contextlib
import hashlib
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PORT = 8443
PARTS = ("small", "large", "memory", "manifest", "check", "signing", "quick")
MIB = 2**20
TICKS = os.sysconf("SC_CLK_TCK")

Build = collections.namedtuple("Build", "launcher publisher pki ca version keys")
# One launcher run: seconds from start to its outcome; at that moment its
# peak RSS (VmHWM, KiB), CPU seconds of the main (window) thread and of the
# whole process (exited threads included), and bytes it has read from files.
Sample = collections.namedtuple("Sample", "seconds peak_kib window_cpu process_cpu read_bytes")


def locate_build(folder):
    build = os.path.abspath(folder)
    pki = os.path.join(build, "tests", "local-pki")
    cache = {line.split(":", 1)[0]: line.split("=", 1)[1].strip() for line in open(os.path.join(build, "CMakeCache.txt"))
             if "=" in line and ":" in line.split("=", 1)[0]}
    # A build with root keys trusts only signed releases: its studio's keys are
    # the ones scripts/demo.sh made beside it.
    keys = os.path.join(build, "demo-keys") if cache.get("LAUNCHER_ROOT_KEYS") else None
    if keys and not os.path.isfile(os.path.join(keys, "release-keys.json")):
        sys.exit("%s trusts signed releases only, and has no demo-keys: run scripts/demo.sh first" % build)
    return Build(os.path.join(build, "tests", "launcher_local"), os.path.join(build, "publisher"), pki,
                 os.path.join(pki, "ca.pem"), cache["LAUNCHER_VERSION"], keys)


# --- content ---------------------------------------------------------------

def write_small_files(folder, count, rng):
    for i in range(count):
        size = rng.randint(4, 64) * 1024
        half = size // 2
        data = rng.randbytes(half) + bytes([i % 251]) * (size - half)
        path = os.path.join(folder, "f%02d" % (i % 50), "file-%05d.dat" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def write_large_files(folder, count, mib, rng):
    """Blocks of random bytes, each followed by a run of one byte: zstd -3 makes ~2.5x of it."""
    os.makedirs(os.path.join(folder, "large"), exist_ok=True)
    block = 64 * 1024
    for i in range(count):
        with open(os.path.join(folder, "large", "pack-%02d.dat" % i), "wb") as f:
            for _ in range(mib * MIB // block):
                noise = block * rng.randint(30, 50) // 100
                f.write(rng.randbytes(noise) + bytes([rng.randrange(256)]) * (block - noise))


def listing(folder):
    """{path below folder: size} of every file."""
    found = {}
    for parent, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            found[os.path.relpath(path, folder)] = os.path.getsize(path)
    return found


def link_tree(source, target):
    """target holds the same files as source (hard links: no copy, one page cache)."""
    for path in listing(source):
        os.makedirs(os.path.dirname(os.path.join(target, path)), exist_ok=True)
        os.link(os.path.join(source, path), os.path.join(target, path))


def publish_launcher(build, content):
    """A launcher manifest naming this build's version: the launcher finds itself current."""
    os.makedirs(os.path.join(content, "kzpnew", "launcher"))
    with open(os.path.join(content, "kzpnew", "launcher", "manifest.json"), "w") as f:
        f.write('{"version": "%s", "hash": 0, "blake2b": "%s", "downloadUrl": "https://localhost:%d/none"}'
                % (build.version, hashlib.blake2b(b"", digest_size=32).hexdigest(), PORT))


def sign(build, content, verify=True):
    """The release of the content tree, signed with the build's studio keys (a build without root keys: none);
    verify=False for a tree that serves a manifest without its files on purpose."""
    if build.keys:
        subprocess.run([build.publisher, "release", os.path.join(content, "kzpnew"),
                        "--key", os.path.join(build.keys, "release.key"),
                        "--keys", os.path.join(build.keys, "release-keys.json")] + ([] if verify else ["--no-verify"]),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL if not verify else None)


def publish(build, source, content):
    """A content tree serving the game in source, and a launcher manifest naming this build's version; signed
    when the build trusts signed releases only."""
    publish_launcher(build, content)
    subprocess.run([build.publisher, "game", source, os.path.join(content, "kzpnew", "game"), "--level", "3"],
                   check=True, stdout=subprocess.DEVNULL)
    sign(build, content)


def unsigned_copy(content, copy):
    """The same content tree (hard links) as an unsigned release: no release document, no cryptographic hashes."""
    link_tree(content, copy)
    os.remove(os.path.join(copy, "kzpnew", "launcher", "release.json"))
    path = os.path.join(copy, "kzpnew", "game", "manifest.json")
    manifest = json.load(open(path))
    for entry in manifest["files"]:
        entry.pop("blake2b", None)
        if "chunks" in entry:
            entry["chunks"].pop("blake2b", None)
    os.remove(path)  # a new file: the link still holds the signed manifest
    with open(path, "w") as f:
        json.dump(manifest, f, indent=4)


def write_tiny_files(folder, count, rng):
    """count files of 30-60 random bytes as d<k>/f<i>.dat, 400 to a folder; {path: size}."""
    folders = max(1, (count + 399) // 400)
    for k in range(folders):
        os.makedirs(os.path.join(folder, "d%d" % k))
    files = {}
    for i in range(count):
        path = os.path.join("d%d" % (i % folders), "f%d.dat" % i)
        data = rng.randbytes(rng.randint(30, 60))
        with open(os.path.join(folder, path), "wb") as f:
            f.write(data)
        files[path] = len(data)
    return files


def xxh3(folder, paths):
    """{path: XXH3-64 of the file's content}, from xxhsum -H3 over many files per call."""
    hashes = {}
    for at in range(0, len(paths), 10000):
        # -q: no progress line on stderr for large files.
        done = subprocess.run(["xxhsum", "-q", "-H3"] + paths[at:at + 10000], cwd=folder, check=True,
                              stdout=subprocess.PIPE, text=True)
        for line in done.stdout.splitlines():  # XXH3 (PATH) = HEX
            named, digest = line.rsplit(" = ", 1)
            hashes[named[len("XXH3 ("):-1]] = int(digest, 16)
    if len(hashes) != len(paths):
        sys.exit("xxhsum hashed %d files of %d" % (len(hashes), len(paths)))
    return hashes


def blake2b_of(folder, paths):
    """{path: BLAKE2b-256 hex} of the files."""
    return {path: hashlib.blake2b(open(os.path.join(folder, path), "rb").read(), digest_size=32).hexdigest()
            for path in paths}


def game_manifest(files, hashes, strong):
    """The game manifest `publisher game` writes for files of fewer than 256 bytes that zstd cannot
    compress: each .kzp is the frame's 4-byte magic, 2 bytes of header (content size included), a
    3-byte block header and the bytes as they are."""
    entries = sorted(({"path": path.replace(os.sep, "\\"), "hash": hashes[path], "blake2b": strong[path],
                       "size": size + 9} for path, size in files.items()), key=lambda entry: entry["path"])
    return json.dumps({"files": entries}, indent=4) + "\n"


def game_urls(files):
    return ["https://localhost:%d/kzpnew/game/data/%s.kzp" % (PORT, path.replace(os.sep, "/"))
            for path in sorted(files)]


def mib(files):
    return sum(files.values()) / MIB


# --- processes -------------------------------------------------------------

def start(command, expect, **options):
    process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, **options)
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
        process.wait()


@contextlib.contextmanager
def running(process):
    try:
        yield process
    finally:
        stop(process)


def serving(build, content, port=PORT, http1_only=False, plain_http=False):
    """nginx with the operators' rules (deploy/nginx) serving content on port (plain_http: without TLS)."""
    flags = (["--http1-only"] if http1_only else []) + (["--plain-http"] if plain_http else [])
    return running(start(["bash", os.path.join(ROOT, "scripts", "nginx-content.sh"), content, str(port), build.pki,
                          nginx_work(content, port)] + flags, "listening"))


def latency_proxy(listen, to, delay_ms, rate_mbit=None):
    """bench/latency_proxy.py on port listen: a player delay_ms away each way from the server on port to, on a
    line of rate_mbit each way (None: unlimited)."""
    rate = ["--rate-mbit", str(rate_mbit)] if rate_mbit is not None else []
    return running(start([sys.executable, os.path.join(ROOT, "bench", "latency_proxy.py"), "--listen", str(listen),
                          "--to", str(to), "--delay-ms", str(delay_ms)] + rate, "listening"))


@contextlib.contextmanager
def content_server(build, content, delay_ms=None, port=PORT, rate_mbit=None, **options):
    """nginx serving content, reached on port: directly, or through the latency proxy with a delay and, given
    rate_mbit, a line of that rate (nginx then listens on port + 1000). Yields nginx's own port, which names its
    access log."""
    far = delay_ms is not None or rate_mbit is not None
    with contextlib.ExitStack() as servers:
        nginx_port = port + 1000 if far else port
        servers.enter_context(serving(build, content, nginx_port, **options))
        if far:
            servers.enter_context(latency_proxy(port, nginx_port, delay_ms or 0, rate_mbit))
        yield nginx_port


def nginx_work(content, port):
    return content + "-nginx-%d" % port


# One request in nginx's access log: its connection ("conn=N"), request line,
# status and body bytes sent.
Request = collections.namedtuple("Request", "connection line status bytes")


def access_log(content, port):
    """The requests nginx has logged so far."""
    requests = []
    with open(os.path.join(nginx_work(content, port), "access.log")) as log:
        for line in log:
            fields = line.split('"')
            if len(fields) >= 3:
                status, sent = fields[-1].split()[:2]
                requests.append(Request(line.split()[1], fields[1], int(status), int(sent)))
    return requests


def access_lines(content, port):
    """The requests nginx has logged so far: (connection, request line)."""
    return [(request.connection, request.line) for request in access_log(content, port)]


@contextlib.contextmanager
def xvfb():
    """An X display of Xvfb's own choosing (-displayfd: told once it accepts clients)."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                              pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with running(server), os.fdopen(read) as told:
        number = told.readline().strip()
        if not number.isdigit():
            sys.exit("Xvfb did not start (exit status %s)" % server.poll())
        yield ":" + number


def timed(run):
    """Seconds that run() takes, after the dirty pages of earlier runs reached the disk."""
    os.sync()
    start_time = time.monotonic()
    run()
    return time.monotonic() - start_time


def fresh_folder(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def expect_files(folder, files, who):
    for path, size in files.items():
        found = os.path.join(folder, path)
        if not os.path.isfile(found) or os.path.getsize(found) != size:
            sys.exit("%s did not write %s whole" % (who, path))


# --- the launcher ----------------------------------------------------------

def proc_fields(path):
    with open(path) as f:
        return f.read()


def io_calls(path):
    fields = dict(line.split(": ") for line in proc_fields(path).splitlines())
    return int(fields["syscr"]) + int(fields["syscw"])


def cpu_seconds(stat_path):
    fields = proc_fields(stat_path).rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def run_ended(install, seen):
    """Whether the launcher's Log.txt in install says, past what seen says was read, that its run has ended.

    The worker then only waits for the player. seen: how far the log was read, and the last bytes read."""
    try:
        with open(os.path.join(install, "Log.txt"), "rb") as f:
            f.seek(seen[0])
            more = f.read()
    except FileNotFoundError:
        return False
    seen[0] += len(more)
    text = seen[1] + more
    seen[1] = text[-64:]
    return b"Run: ended;" in text


def log_size(install):
    try:
        return os.path.getsize(os.path.join(install, "Log.txt"))
    except FileNotFoundError:
        return 0


def launcher_run(build, install, display=None, timeout=3600):
    """The launcher started in install, from start to the end of its run (its log says so); quit then."""
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    if display:
        env["DISPLAY"] = display
    os.sync()
    seen = [log_size(install), b""]  # what earlier runs logged is not this run's end
    start_time = time.monotonic()
    process = subprocess.Popen([build.launcher], cwd=install, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    with running(process):
        pid = process.pid
        sample = None
        try:
            # Polled every 2 ms: the timing's resolution, at next to no CPU.
            while process.poll() is None and not run_ended(install, seen):
                if time.monotonic() - start_time > timeout:
                    sys.exit("the launcher did not finish within %d s" % timeout)
                time.sleep(0.002)
            took = time.monotonic() - start_time
            status = dict(line.split(":", 1) for line in proc_fields("/proc/%d/status" % pid).splitlines())
            sample = Sample(took, int(status["VmHWM"].split()[0]), cpu_seconds("/proc/%d/task/%d/stat" % (pid, pid)),
                            cpu_seconds("/proc/%d/stat" % pid), int(proc_fields("/proc/%d/io" % pid).split()[1]))
        except (OSError, KeyError):  # its /proc entries are gone or hollow: it has ended
            pass
        if process.poll() is not None or sample is None:
            sys.exit("the launcher ended early (status %s)" % process.poll())
        return sample


def install_run(build, install, files, display=None):
    """A fresh install of files by the launcher; checked."""
    sample = launcher_run(build, fresh_folder(install), display)
    expect_files(os.path.join(install, "DataNew"), files, "the launcher")
    return sample


def disk_kind(folder):
    """How the launcher will read the folder's disk: one large file at a time
    where the system says the disk seeks (virtual disks often say so). TMPDIR
    picks the volume the bench works on."""
    try:
        device = os.stat(folder).st_dev
        block = os.path.realpath("/sys/dev/block/%d:%d" % (os.major(device), os.minor(device)))
        for at in (block, os.path.dirname(block)):
            try:
                with open(os.path.join(at, "queue", "rotational")) as f:
                    if f.read().strip() == "1":
                        return "on a disk that reports seeks (large files read one at a time)"
                    return "on a disk without seeks"
            except OSError:
                continue
    except OSError:
        pass
    return "on a volume of no known disk"


def check_run(build, install, files):
    """The launcher on an up-to-date install of files with no install state (a full check); checked to have read
    them all."""
    with contextlib.suppress(FileNotFoundError):
        os.remove(os.path.join(install, "InstallState.bin"))
    sample = launcher_run(build, install)
    if sample.read_bytes < sum(files.values()):
        sys.exit("the launcher read %d bytes of %d: no full check pass" % (sample.read_bytes, sum(files.values())))
    return sample


# --- the Windows program under Wine ----------------------------------------

# A Windows build made against the local server by scripts/test-windows.sh: its
# exe, the Linux build whose authority it trusts and whose publisher signs for
# it, the studio keys it trusts, and the Wine that runs it.
WindowsBuild = collections.namedtuple("WindowsBuild", "exe linux keys wine arch")
# One run under Wine: seconds from start to "Done!", of them the game stage's
# (from "Checking for game updates..."), and the CPU seconds of the window
# (main) thread and of wineserver meanwhile, in all and in the game stage.
WineSample = collections.namedtuple("WineSample", "seconds game_seconds window_cpu server_cpu game_window_cpu "
                                                  "game_server_cpu")


def read_cache(folder):
    return {line.split(":", 1)[0]: line.split("=", 1)[1].strip()
            for line in open(os.path.join(folder, "CMakeCache.txt"))
            if "=" in line and ":" in line.split("=", 1)[0] and not line.startswith(("//", "#"))}


def locate_windows_build(folder):
    folder = os.path.abspath(folder)
    cache = read_cache(folder)
    arch = "x86_64" if cache.get("CMAKE_TOOLCHAIN_FILE", "").endswith("-x86_64.cmake") else "i686"
    wine = "/usr/lib/wine/wine64" if arch == "x86_64" else "/usr/lib/wine/wine"
    if not cache.get("LAUNCHER_LINUX_BUILD_DIR") or not cache.get("LAUNCHER_SIGNING_KEYS"):
        sys.exit("%s is no Windows build against the local server (scripts/test-windows.sh makes one)" % folder)
    return WindowsBuild(os.path.join(folder, "Launcher.exe"), locate_build(cache["LAUNCHER_LINUX_BUILD_DIR"]),
                        cache["LAUNCHER_SIGNING_KEYS"], wine, arch)


def wine_env(win, prefix, display):
    return dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=", DISPLAY=display)


def wine_processes(prefix, name):
    """PIDs of the processes of the Wine prefix whose command line holds name."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if ("WINEPREFIX=" + prefix).encode() not in open("/proc/%s/environ" % pid, "rb").read().split(b"\0"):
                continue
            if name.encode() in open("/proc/%s/cmdline" % pid, "rb").read():
                found.append(int(pid))
        except OSError:
            pass
    return found


def wine_stop(win, prefix):
    subprocess.run([os.path.join(os.path.dirname(win.wine), "wineserver"), "-k"], env=dict(os.environ, WINEPREFIX=prefix),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run([os.path.join(os.path.dirname(win.wine), "wineserver"), "-w"], env=dict(os.environ, WINEPREFIX=prefix),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wine_run(win, prefix, install, display, fresh=True, timeout=3600):
    """Launcher.exe started under Wine in install (made fresh unless told), until its log says "Done!"."""
    if fresh:
        fresh_folder(install)
    shutil.copyfile(win.exe, os.path.join(install, "Launcher.exe"))
    log = os.path.join(install, "Log.txt")
    if os.path.exists(log):
        os.remove(log)
    os.sync()
    start_time = time.monotonic()
    process = subprocess.Popen([win.wine, "Launcher.exe"], cwd=install, env=wine_env(win, prefix, display),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    checking = None
    at_checking = (0.0, 0.0)

    def cpu_now():
        """CPU seconds of the window (main) thread and of wineserver so far."""
        pids = wine_processes(prefix, "Launcher.exe")
        servers = wine_processes(prefix, "wineserver")
        window = cpu_seconds("/proc/%d/task/%d/stat" % (pids[0], pids[0])) if pids else float("nan")
        server = sum(cpu_seconds("/proc/%d/stat" % pid) for pid in servers) if servers else float("nan")
        return window, server

    try:
        while True:
            text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
            if checking is None and "Checking for game updates..." in text:
                checking = time.monotonic()
                at_checking = cpu_now()
            if "Status: Done!" in text:
                break
            if "could not" in text or "Not enough disk space" in text or process.poll() is not None:
                sys.exit("Launcher.exe under Wine did not finish: %s" % text[-400:])
            if time.monotonic() - start_time > timeout:
                sys.exit("Launcher.exe under Wine did not finish within %d s" % timeout)
            time.sleep(0.01)
        done = time.monotonic()
        window, server = cpu_now()
    finally:
        wine_stop(win, prefix)
        process.wait()
    return WineSample(done - start_time, done - (checking or start_time), window, server, window - at_checking[0],
                      server - at_checking[1])


def windows_tree(win, content, tree):
    """The content tree (hard links) signed for the Windows build: its own studio keys."""
    if not os.path.isdir(tree):
        link_tree(content, tree)
        with contextlib.suppress(FileNotFoundError):  # none where the Linux build signs nothing
            os.remove(os.path.join(tree, "kzpnew", "launcher", "release.json"))
        subprocess.run([win.linux.publisher, "release", os.path.join(tree, "kzpnew"),
                        "--key", os.path.join(win.keys, "release.key"),
                        "--keys", os.path.join(win.keys, "release-keys.json")], check=True, stdout=subprocess.DEVNULL)
    return tree


def logged_outcome(install):
    """The last status and the game files' count lines of the launcher's Log.txt in install."""
    status = counts = None
    with open(os.path.join(install, "Log.txt"), errors="replace") as f:
        for line in f:
            if line.startswith("Status: "):
                status = line[len("Status: "):].rstrip("\n")
            elif line.startswith("Game files: "):
                counts = line[len("Game files: "):].rstrip("\n")
    return status, counts


def outcome_run(build, install, status, counts):
    """The launcher in install (its log started afresh); checked to have ended with status and counts."""
    with contextlib.suppress(FileNotFoundError):
        os.remove(os.path.join(install, "Log.txt"))
    sample = launcher_run(build, install)
    found = logged_outcome(install)
    if found != (status, counts):
        sys.exit("the launcher ended with %r, not %r" % (found, (status, counts)))
    return sample


def window_share(sample):
    return "window thread %.2f of %.2f CPU s (%.1f%%)" % (
        sample.window_cpu, sample.process_cpu, 100.0 * sample.window_cpu / max(sample.process_cpu, 1.0 / TICKS))


# --- references ------------------------------------------------------------

def curl_config_run(build, work, urls, parallel, http2=False):
    """One curl process for all urls (one connection, or `parallel` at once), then zstd -d to files."""
    out = fresh_folder(os.path.join(work, "curl-out"))
    config = os.path.join(work, "urls.cfg")
    with open(config, "w") as f:
        for i, url in enumerate(urls):
            f.write('url = "%s"\noutput = "%s/%05d.dat.zst"\n' % (url, out, i))
    command = ["curl", "-s", "--no-progress-meter", "-f", "--cacert", build.ca, "--config", config]
    if parallel:
        command += ["--parallel", "--parallel-max", str(parallel)]
    command += ["--http2"] if http2 else ["--http1.1"]

    def run():
        subprocess.run(command, check=True)
        subprocess.run(["zstd", "-d", "-q", "--rm"] + [os.path.join(out, "%05d.dat.zst" % i) for i in range(len(urls))],
                       check=True)
    return timed(run)


def pipelines_run(build, out, files, at_once):
    """`curl -s --cacert ca.pem URL | zstd -dc > file` per file: one after another, or all at once."""
    fresh_folder(out)

    def pipeline(path, url):
        with open(os.path.join(out, os.path.basename(path)), "wb") as target:
            curl = subprocess.Popen(["curl", "-s", "-f", "--cacert", build.ca, url], stdout=subprocess.PIPE)
            zstd = subprocess.Popen(["zstd", "-dc"], stdin=curl.stdout, stdout=target)
        curl.stdout.close()
        return [curl, zstd]

    def finish(processes):
        for process in processes:
            if process.wait() != 0:
                sys.exit("%s ended with status %d" % (process.args[0], process.returncode))

    def run():
        started = []
        for path, url in zip(sorted(files), game_urls(files)):
            started += pipeline(path, url)
            if not at_once:
                finish(started)
        finish(started)
    took = timed(run)
    expect_files(out, {os.path.basename(p): size for p, size in files.items()}, "curl | zstd")
    shutil.rmtree(out)
    return took


# --- parts -----------------------------------------------------------------

class Bench:
    def __init__(self, args, build, work):
        self.args, self.build, self.work = args, build, work
        self.windows = locate_windows_build(args.windows) if args.windows else None
        self.prefix = None
        self.rng = random.Random(7)
        self.made = {}
        self.trees = set()

    def path(self, *names):
        return os.path.join(self.work, *names)

    def wine(self, name, content, files, runs, fresh=True):
        """The best of `runs` runs of the Windows build under Wine on the content tree (signed for it), in an X
        display of its own; the Wine prefix is made once."""
        win = self.windows
        if self.prefix is None:
            self.prefix = self.path("wine-prefix")
            subprocess.run(["bash", os.path.join(ROOT, "scripts", "wine-run.sh"), win.wine, self.prefix, "--fresh"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tree = windows_tree(win, content, self.path("content-%s-windows" % name))
        install = self.path("install-windows")
        best = None
        with serving(win.linux, tree), xvfb() as display:
            for _ in range(runs):
                sample = wine_run(win, self.prefix, install, display, fresh=fresh)
                if fresh:
                    expect_files(os.path.join(install, "DataNew"), files, "Launcher.exe under Wine")
                if best is None or sample.seconds < best.seconds:
                    best = sample
        return best

    def source(self, name):
        """The game folder of one kind (small, large, memory), made once; its files."""
        if name not in self.made:
            folder = fresh_folder(self.path("source-" + name))
            if name == "small":
                write_small_files(folder, self.args.files, self.rng)
            elif name == "large":
                write_large_files(folder, self.args.large_count, self.args.large_mib, self.rng)
            else:
                write_large_files(folder, 1, self.args.memory_mib, self.rng)
            self.made[name] = listing(folder)
        return self.path("source-" + name), self.made[name]

    def published(self, name, *sources):
        """A content tree of the game made of the given source folders, made once: a later part that names the
        same tree serves the one already published."""
        content = self.path("content-" + name)
        if name in self.trees:
            return content
        self.trees.add(name)
        if len(sources) == 1:
            publish(self.build, sources[0], content)
        else:
            game = self.path("game-" + name)
            for source in sources:
                link_tree(source, game)
            publish(self.build, game, content)
        return content

    def small(self):
        source, files = self.source("small")
        content = self.published("small", source)
        urls = game_urls(files)
        print("small: fresh install of %d files, %.1f MiB" % (len(files), mib(files)))
        per = lambda t: t * 1000.0 / len(files)  # noqa: E731
        for label, delay in (("loopback", None), ("%g ms each way" % self.args.delay_ms, self.args.delay_ms)):
            took = {}
            for http1_only in (False, True):
                with content_server(self.build, content, delay, http1_only=http1_only) as nginx_port:
                    key = "h1" if http1_only else "h2"
                    # HTTP/1.1 once (a run far away takes a minute); HTTP/2,
                    # whose figures are short and jumpy, best of ROUNDS.
                    for _ in range(1 if http1_only else self.args.rounds):
                        if http1_only:
                            took["curl-one"] = curl_config_run(self.build, self.work, urls, parallel=0)
                            took["curl-4"] = curl_config_run(self.build, self.work, urls, parallel=4)
                        else:
                            took["curl-h2"] = min(took.get("curl-h2", float("inf")),
                                                  curl_config_run(self.build, self.work, urls, parallel=100, http2=True))
                        before = len(access_lines(content, nginx_port))
                        run = install_run(self.build, self.path("install"), files)
                        if key not in took or run.seconds < took[key]:
                            sample, requests = run, access_lines(content, nginx_port)[before:]
                            took[key] = run.seconds
                    protocols = sorted({line.rsplit(" ", 1)[-1] for _, line in requests})
                    took[key + "-peak"] = sample.peak_kib / 1024
                    took[key + "-connections"] = len({connection for connection, _ in requests})
                    took[key + "-protocols"] = ",".join(protocols)
            print("  %-16s launcher, HTTP/2 %7.2f ms/file (%d connections, %s, peak RSS %.1f MiB) | "
                  "launcher, HTTP/1.1 only %7.2f (%d connections, %s, peak RSS %.1f MiB)"
                  % (label, per(took["h2"]), took["h2-connections"], took["h2-protocols"], took["h2-peak"],
                     per(took["h1"]), took["h1-connections"], took["h1-protocols"], took["h1-peak"]), flush=True)
            print("  %-16s curl --http2 --parallel-max 100 %7.2f | curl, one connection %7.2f | "
                  "curl --parallel-max 4 %7.2f" % ("", per(took["curl-h2"]), per(took["curl-one"]), per(took["curl-4"])),
                  flush=True)
            print("  %-16s launcher HTTP/2 / curl-h2-100 time %.2f | launcher HTTP/1.1 / launcher HTTP/2 time %.2f | "
                  "launcher HTTP/1.1 / curl-parallel-4 time %.2f"
                  % ("", took["h2"] / took["curl-h2"], took["h1"] / took["h2"], took["h1"] / took["curl-4"]),
                  flush=True)
            if self.windows and delay is None:
                wine = self.wine("small", content, files, self.args.rounds)
                print("  %-16s Launcher.exe (%s) under Wine, HTTP/2 %7.2f ms/file (game stage %.2f) | Wine / Linux "
                      "build time %.2f | window thread CPU %.2f s, wineserver %.2f s (in the game stage %.2f s and "
                      "%.2f s)"
                      % ("", self.windows.arch, per(wine.seconds), per(wine.game_seconds),
                         wine.seconds / took["h2"], wine.window_cpu, wine.server_cpu, wine.game_window_cpu,
                         wine.game_server_cpu), flush=True)

    def large(self):
        source, files = self.source("large")
        content = self.published("large", source)
        size = mib(files)
        rounds = self.args.rounds
        print("large: fresh install of %d files, %.0f MiB, %.0f MiB published, loopback, best of %d "
              "(MiB/s of content)" % (len(files), size, mib(listing(content)), rounds))
        rate = lambda t: size / t  # noqa: E731
        out, install = self.path("pipelines-out"), self.path("install")
        one = float("inf")
        together = []  # every round's: the pipelines' time moves more than their CPU between rounds
        runs = {"headless": [], "HTTP/1.1 only": []}
        # Round by round, so that a busy spell of the machine weighs on all alike.
        for _ in range(rounds):
            with contextlib.ExitStack() as servers:
                servers.enter_context(serving(self.build, content))
                if shutil.which("Xvfb") and not self.args.no_xvfb:
                    display = servers.enter_context(xvfb())
                    runs.setdefault("Xvfb window", [])
                one = min(one, pipelines_run(self.build, out, files, at_once=False))
                together.append(pipelines_run(self.build, out, files, at_once=True))
                runs["headless"].append(install_run(self.build, install, files))
                if "Xvfb window" in runs:
                    runs["Xvfb window"].append(install_run(self.build, install, files, display))
            with serving(self.build, content, http1_only=True):
                runs["HTTP/1.1 only"].append(install_run(self.build, install, files))
        best = {label: min(samples, key=lambda sample: sample.seconds) for label, samples in runs.items()}
        ours = best["headless"].seconds
        ours_median = statistics.median(sample.seconds for sample in runs["headless"])
        print("  launcher %7.1f MiB/s | curl | zstd one after another %7.1f | %d at once %7.1f | "
              "launcher / one-after-another %.2f, launcher / at-once %.2f (medians of the rounds: %.1f and %.1f "
              "MiB/s, %.2f)"
              % (rate(ours), rate(one), len(files), rate(min(together)), one / ours, min(together) / ours,
                 rate(ours_median), rate(statistics.median(together)), statistics.median(together) / ours_median),
              flush=True)
        for label, sample in best.items():
            print("  launcher, %-11s %7.1f MiB/s: %s" % (label, rate(sample.seconds), window_share(sample)), flush=True)
        if self.windows:
            wine = self.wine("large", content, files, rounds)
            print("  Launcher.exe (%s) under Wine %7.1f MiB/s (game stage %.1f) | Wine / Linux build throughput %.3f | "
                  "window thread CPU %.2f s, wineserver %.2f s (in the game stage %.2f s and %.2f s)"
                  % (self.windows.arch, rate(wine.seconds), rate(wine.game_seconds), ours / wine.seconds,
                     wine.window_cpu, wine.server_cpu, wine.game_window_cpu, wine.game_server_cpu), flush=True)

    def memory(self):
        source, files = self.source("memory")
        content = self.published("memory", source)
        install = self.path("install")
        with serving(self.build, content):
            installing = install_run(self.build, install, files)
            idle = check_run(self.build, install, files)
        print("memory: peak RSS (VmHWM before quitting) installing one %.0f MiB file %.1f MiB | idle, same files "
              "up to date %.1f MiB | difference %.1f MiB"
              % (mib(files), installing.peak_kib / 1024, idle.peak_kib / 1024,
                 (installing.peak_kib - idle.peak_kib) / 1024), flush=True)

    def manifest(self):
        entries, missing = self.args.manifest_entries, min(self.args.manifest_missing, self.args.manifest_entries)
        rng = random.Random(11)  # its own: the same files whatever ran before
        install = self.path("install-manifest")
        game = os.path.join(install, "DataNew")
        files = write_tiny_files(game, entries, rng)

        # One file of each size through the real publisher: the idle
        # launcher's game, and the proof that the manifest written here is
        # the very one it writes. Publishing every file would take minutes
        # of file-system work for .kzp files that no run fetches.
        sizes = {}
        for path, size in files.items():
            sizes.setdefault(size, path)
        sample = {path: files[path] for path in sizes.values()}
        source = self.path("source-manifest-sample")
        for path in sample:
            os.makedirs(os.path.dirname(os.path.join(source, path)), exist_ok=True)
            os.link(os.path.join(game, path), os.path.join(source, path))
        content_sample = self.published("manifest-sample", source)
        with open(os.path.join(content_sample, "kzpnew", "game", "manifest.json")) as f:
            written_here = f.read() == game_manifest(sample, xxh3(game, sorted(sample)), blake2b_of(game, sample))
        if written_here:
            body = game_manifest(files, xxh3(game, sorted(files)), blake2b_of(game, files))
            how = "written as publisher game writes it (the same bytes for a sample of %d)" % len(sample)
        else:
            published = self.path("published-manifest")
            subprocess.run([self.build.publisher, "game", game, published, "--level", "3"], check=True,
                           stdout=subprocess.DEVNULL)
            with open(os.path.join(published, "manifest.json")) as f:
                body = f.read()
            shutil.rmtree(published)  # before any sync: its files need never reach the disk
            how = "publisher game's own (it no longer writes the form written here)"

        # Served without the .kzp files: the launcher fetches none when its
        # files are current, and gets a 404 for each when they are missing.
        def manifest_only(name, body):
            content = self.path("content-" + name)
            publish_launcher(self.build, content)
            os.makedirs(os.path.join(content, "kzpnew", "game"))
            with open(os.path.join(content, "kzpnew", "game", "manifest.json"), "w") as f:
                f.write(body)
            sign(self.build, content, verify=False)
            return content
        content = manifest_only("manifest", body)
        content_missing = content
        if missing < entries:
            listed = json.loads(body)
            listed["files"] = listed["files"][:missing]
            content_missing = manifest_only("manifest-missing", json.dumps(listed, indent=4) + "\n")

        idle_install = self.path("install-idle")
        with serving(self.build, content_sample):
            install_run(self.build, idle_install, sample)
            idle = check_run(self.build, idle_install, sample)
        with serving(self.build, content):
            check = outcome_run(self.build, install, "Done!",
                                "%d listed, 0 downloaded, 0 failed, 0 removed" % entries)
        failed = ("1 game file could not be updated." if missing == 1
                  else "%d game files could not be updated." % missing)
        with serving(self.build, content_missing):
            fresh = outcome_run(self.build, fresh_folder(self.path("install-missing")), failed,
                                "%d listed, 0 downloaded, %d failed, 0 removed" % (missing, missing))

        goal_kib = idle.peak_kib + 64 * 1024
        print("manifest: peak RSS (VmHWM before quitting) with a game manifest of %d entries, %.1f MiB, %s; files "
              "of 30-60 bytes as d<k>\\f<i>.dat in %d folders | idle, the sample's %d files up to date, %.1f MiB | "
              "goal idle + 64 MiB = %.1f MiB"
              % (entries, len(body.encode()) / MIB, how, len(os.listdir(game)), len(sample), idle.peak_kib / 1024,
                 goal_kib / 1024), flush=True)
        if missing == entries:
            absent = "all %d missing" % missing
        else:
            absent = "a manifest of its first %d entries only (--manifest-missing), all missing" % missing
        runs = [("check", "all %d present and current, every one hashed, \"Done!\"" % entries, check),
                ("fresh", "%s, none on the server: each download a 404, \"%s\"" % (absent, failed), fresh)]
        for label, what, run in runs:
            print("  %-5s %s: peak RSS %.1f MiB | idle %.1f MiB | difference %.1f MiB | goal %.1f MiB %s | "
                  "start to outcome %.1f s"
                  % (label, what, run.peak_kib / 1024, idle.peak_kib / 1024, (run.peak_kib - idle.peak_kib) / 1024,
                     goal_kib / 1024, "met" if run.peak_kib <= goal_kib else "not met", run.seconds), flush=True)

    def check(self):
        sources = [self.source("large")[0], self.source("small")[0]]
        content = self.published("check", *sources)
        install = fresh_folder(self.path("install"))
        for source in sources:
            link_tree(source, os.path.join(install, "DataNew"))
        files = listing(os.path.join(install, "DataNew"))
        paths = [os.path.join(install, "DataNew", p) for p in sorted(files)]

        def xxhsum():
            def run():
                # Its stderr holds a progress line on large files.
                done = subprocess.run(["xxhsum", "-H3"] + paths, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                if done.returncode != 0:
                    sys.exit("xxhsum failed: %s" % done.stderr.decode(errors="replace").strip())
            return timed(run)
        xxhsum()  # warms the page cache
        ours = theirs = float("inf")
        with serving(self.build, content):
            for _ in range(3):
                ours = min(ours, check_run(self.build, install, files).seconds)
                theirs = min(theirs, xxhsum())
        size = mib(files)
        if self.windows:
            # An install of its own first, then its check passes on it.
            self.wine("check", content, files, 1)
            wine = self.wine("check", content, files, 3, fresh=False)
            print("check: Launcher.exe (%s) under Wine on the same up-to-date files, best of 3: start to done %.3f s "
                  "(game stage %.3f) | Wine / Linux build time %.2f"
                  % (self.windows.arch, wine.seconds, wine.game_seconds, wine.seconds / ours), flush=True)
        print("check: up-to-date install of %d files, %.0f MiB, page cache warm, best of 3, %s | launcher start to "
              "done %.3f s %7.1f MiB/s | xxhsum -H3 %.3f s %7.1f MiB/s | launcher / xxhsum throughput %.2f"
              % (len(files), size, disk_kind(install), ours, size / ours, theirs, size / theirs, theirs / ours),
              flush=True)


    def quick_game(self):
        """The quick part's game: sparse large files and small ones, made once."""
        folder = self.path("source-quick")
        if not os.path.isdir(folder):
            fresh_folder(folder)
            large = int(self.args.quick_gib * 1024 * MIB) // self.args.quick_large
            for i in range(self.args.quick_large):
                with open(os.path.join(folder, "large%02d.dat" % i), "wb") as f:
                    f.truncate(large)
            small = self.args.quick_files - self.args.quick_large
            for i in range(small):
                path = os.path.join(folder, "d%03d" % (i // 300), "f%05d.dat" % i)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(self.rng.randbytes(self.rng.randint(1, 8) * 1024))
        return folder

    def quick(self):
        """An up-to-date start with the install state: start to done minus the fixed start cost, beside a plain
        listing of the same files, warm and cold."""
        source = self.quick_game()
        files = listing(source)
        content = self.published("quick", source)
        tiny = fresh_folder(self.path("source-tiny"))
        with open(os.path.join(tiny, "one.dat"), "wb") as f:
            f.write(b"one")
        tiny_content = self.published("tiny", tiny)
        install, fixed_install = self.path("install-quick"), self.path("install-tiny")
        link_tree(source, os.path.join(fresh_folder(install), "DataNew"))
        link_tree(tiny, os.path.join(fresh_folder(fixed_install), "DataNew"))
        can_drop = os.geteuid() == 0 and os.path.exists("/proc/sys/vm/drop_caches")

        def cold():
            os.sync()
            with open("/proc/sys/vm/drop_caches", "w") as f:
                f.write("3\n")

        def read_line(folder):
            with open(os.path.join(folder, "Log.txt"), errors="replace") as f:
                lines = [line for line in f if line.startswith("Check: ") and "install state," in line]
            return lines[-1].strip() if lines else ""

        def until_quick(run, folder, who):
            """Runs until a start reads nothing: the first verifies every file, a stamp taken within the racy
            window of its write is read once more."""
            for _ in range(4):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(os.path.join(folder, "Log.txt"))
                run()
                if read_line(folder).endswith(" 0 read and hashed"):
                    return
                time.sleep(3)  # the racy window: a bench may wait it out, a test may not
            sys.exit("%s never started without reading: %s" % (who, read_line(folder)))

        def find_run():
            return timed(lambda: subprocess.run(["find", os.path.join(install, "DataNew"), "-type", "f", "-printf",
                                                 "%s %T@ %i\n"], check=True, stdout=subprocess.DEVNULL))

        size = mib(files) / 1024
        kinds = [("warm", lambda: None)] + ([("cold", cold)] if can_drop else [])
        seen = {}
        with serving(self.build, content):
            until_quick(lambda: launcher_run(self.build, install), install, "the launcher")
            for kind, prepare in kinds:
                quick = listed = float("inf")
                for _ in range(self.args.rounds):
                    prepare()
                    quick = min(quick, launcher_run(self.build, install).seconds)
                    expected = "Check: %d files current by the install state, 0 read and hashed" % len(files)
                    if read_line(install) != expected:
                        sys.exit("a quick start read files: %s" % read_line(install))
                    prepare()
                    listed = min(listed, find_run())
                seen[kind] = (quick, listed)
        with serving(self.build, tiny_content):
            until_quick(lambda: launcher_run(self.build, fixed_install), fixed_install, "the launcher (one file)")
            for kind, prepare in kinds:
                fixed = float("inf")
                for _ in range(self.args.rounds):
                    prepare()
                    fixed = min(fixed, launcher_run(self.build, fixed_install).seconds)
                quick, listed = seen[kind]
                print("quick: Linux build, %s, %d files, %.2f GiB, best of %d | start to done %.3f s, fixed start "
                      "cost %.3f s, the check %.3f s | find -printf %.3f s | ratio %.2f (goal <= 2)"
                      % (kind, len(files), size, self.args.rounds, quick, fixed, quick - fixed, listed,
                         (quick - fixed) / listed), flush=True)
        if self.windows:
            self.quick_windows(source, files, content, tiny_content, install, fixed_install, until_quick, read_line)

    def quick_windows(self, source, files, content, tiny_content, install, fixed_install, until_quick, read_line):
        win = self.windows
        lister = os.path.join(os.path.dirname(win.exe), "tests", "list_folders.exe")
        if not os.path.isfile(lister):
            sys.exit("%s is missing: build the Windows tests (scripts/test-windows.sh)" % lister)
        if self.prefix is None:
            self.prefix = self.path("wine-prefix")
            subprocess.run(["bash", os.path.join(ROOT, "scripts", "wine-run.sh"), win.wine, self.prefix, "--fresh"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        results = {}
        for name, tree_of, folder in (("quick", content, install), ("tiny", tiny_content, fixed_install)):
            tree = windows_tree(win, tree_of, self.path("content-%s-windows" % name))
            with contextlib.suppress(FileNotFoundError):
                os.remove(os.path.join(folder, "InstallState.bin"))
            with serving(win.linux, tree), xvfb() as display:
                until_quick(lambda: wine_run(win, self.prefix, folder, display, fresh=False), folder,
                            "Launcher.exe under Wine")
                best = float("inf")
                for _ in range(self.args.rounds):
                    best = min(best, wine_run(win, self.prefix, folder, display, fresh=False).seconds)
                    if name == "quick" and not read_line(folder).endswith(" 0 read and hashed"):
                        sys.exit("a quick start under Wine read files: %s" % read_line(folder))
                results[name] = best
        listed = float("inf")
        with xvfb() as display:
            for _ in range(self.args.rounds):
                run = subprocess.run([win.wine, lister, "DataNew"], cwd=install, capture_output=True, text=True,
                                     env=wine_env(win, self.prefix, display))
                counted, seconds = run.stdout.split()[:2]
                if int(counted) != len(files):
                    sys.exit("the Wine listing found %s files of %d" % (counted, len(files)))
                listed = min(listed, float(seconds))
            wine_stop(win, self.prefix)
        check = results["quick"] - results["tiny"]
        print("quick: Launcher.exe (%s) under Wine, warm, %d files, best of %d | start to done %.3f s, fixed start "
              "cost %.3f s, the check %.3f s | FindFirstFileExW listing %.3f s | ratio %.2f (goal <= 2)"
              % (win.arch, len(files), self.args.rounds, results["quick"], results["tiny"], check, listed,
                 check / listed), flush=True)

    def signing(self):
        """What checking a signed release costs: this build on the signed tree beside --unsigned-build (the same
        code without root keys) on the same tree unsigned, small and large files, alternating, best of ROUNDS."""
        if not self.args.unsigned_build:
            print("signing: skipped (needs --unsigned-build DIR, a build of the same code without root keys)")
            return
        if not self.build.keys:
            sys.exit("--build %s has no root keys: the signing part compares a signed build" % self.args.build)
        unsigned = locate_build(self.args.unsigned_build)
        install = self.path("install")
        for name in ("small", "large"):
            source, files = self.source(name)
            content = self.published(name, source)
            plain = self.path("content-%s-unsigned" % name)
            if not os.path.isdir(plain):
                unsigned_copy(content, plain)
            # On loopback the line costs nothing and every byte hashed shows;
            # on a player's line (a fast one, 15 ms away) the hashing
            # overlaps the wait for bytes.
            line = "%g ms each way at %d Mbit/s" % (self.args.delay_ms, self.args.signing_rate_mbit)
            for label, delay, rate, rounds in (("loopback", None, None, self.args.rounds),
                                               (line, self.args.delay_ms, self.args.signing_rate_mbit, 1)):
                best = {"signed": float("inf"), "unsigned": float("inf")}
                for _ in range(rounds):
                    for kind, build, tree in (("signed", self.build, content), ("unsigned", unsigned, plain)):
                        with content_server(build, tree, delay, rate_mbit=rate):
                            best[kind] = min(best[kind], install_run(build, install, files).seconds)
                print("signing: fresh install of %d %s files, %.1f MiB, %s, HTTP/2 | signed release, every file's "
                      "BLAKE2b checked %.3f s | unsigned %.3f s | verifying adds %+.1f %%"
                      % (len(files), name, mib(files), label, best["signed"], best["unsigned"],
                         100.0 * (best["signed"] / best["unsigned"] - 1)), flush=True)


def own_network():
    """This script again, inside a network namespace of its own (scripts/own-network.sh), unless it is there."""
    if os.environ.get("BENCH_OWN_NETWORK") != "1":
        os.environ["BENCH_OWN_NETWORK"] = "1"
        os.execvp("bash", ["bash", os.path.join(ROOT, "scripts", "own-network.sh"), sys.executable] + sys.argv)


def main():
    own_network()
    p = argparse.ArgumentParser(description="The real launcher beside curl, zstd and xxhsum on the same files.")
    p.add_argument("--build", default=os.path.join(ROOT, "build", "demo"))
    p.add_argument("--parts", default=",".join(PARTS), help="comma-separated, of: " + ", ".join(PARTS))
    p.add_argument("--files", type=int, default=2000, help="small files")
    p.add_argument("--delay-ms", type=float, default=15.0, help="one-way delay of the latency proxy")
    p.add_argument("--large-count", type=int, default=4)
    p.add_argument("--large-mib", type=int, default=256)
    p.add_argument("--memory-mib", type=int, default=1024)
    p.add_argument("--manifest-entries", type=int, default=200000, help="of the game manifest measured")
    p.add_argument("--manifest-missing", type=int, default=200000,
                   help="entries of the run whose files are all missing (each a failed request); at most "
                        "--manifest-entries")
    p.add_argument("--rounds", type=int, default=3, help="of the large-file installs; the best counts")
    p.add_argument("--no-xvfb", action="store_true", help="no run in an X11 window even where Xvfb is installed")
    p.add_argument("--unsigned-build", help="for the signing part: a build of the same code without root keys")
    p.add_argument("--windows", help="also the Windows build made against the local server by "
                                     "scripts/test-windows.sh (e.g. build/windows-i686-local), under Wine")
    p.add_argument("--quick-gib", type=float, default=10.0, help="of the quick part's game (sparse)")
    p.add_argument("--quick-files", type=int, default=30000, help="of the quick part's game")
    p.add_argument("--quick-large", type=int, default=20, help="sparse files that hold the quick part's bytes")
    p.add_argument("--signing-rate-mbit", type=int, default=400,
                   help="the signing part's second line: --delay-ms each way at this rate")
    args = p.parse_args()
    parts = args.parts.split(",")
    if not set(parts) <= set(PARTS):
        p.error("--parts takes some of: " + ", ".join(PARTS))
    if args.manifest_entries < 1 or args.manifest_missing < 1:
        p.error("--manifest-entries and --manifest-missing take at least 1")
    build = locate_build(args.build)

    work = tempfile.mkdtemp(prefix="install-bench-")
    try:
        bench = Bench(args, build, work)
        for part in PARTS:
            if part in parts:
                getattr(bench, part)()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
