#!/usr/bin/env bash
# The launcher's main job against a local content server, set up as an
# operator would: a sample game build (a few hundred files, one of 50 MiB,
# Thai names, nested folders) published with `publisher game`, the news with
# `publisher news`, the launcher build with `--create-update`, all served by
# nginx (deploy/nginx/) with TLS from the demo's own authority. The launcher
# then checks its own version, loads the news, migrates the old "Data" layout,
# repairs and removes what it must, installs the game into demo/install/DataNew
# and offers Play. With a display ($DISPLAY) the window opens for you; close it
# or press Play. Without one, the demo runs it in a virtual display (Xvfb, on a
# free display number), saves a screenshot once the window offers Play, then
# asks it to quit. It ends with what was installed, repaired and removed.
# The demo's studio signs each release (docs/RELEASES.md): the launcher checks
# the signatures, and every file against the hash the signed release binds.
# The demo build has its server's port compiled in: server and launcher run in
# a network namespace of their own where the machine allows it (not with a
# display reached over the network), so that port is free; elsewhere a busy
# port ends the demo with the server's "port N is in use".
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != --run ]; then
  bash scripts/setup.sh
  cmake --preset demo >/dev/null
  # The studio's keys, made once with the demo's own publisher: its root is
  # compiled into the demo launcher, which then trusts only releases signed
  # under it. The release keys are signed anew each run (they expire).
  cmake --build --preset demo -j "$(nproc)" --target publisher
  keys=build/demo/demo-keys
  if [ ! -f "$keys/root.key" ] || [ ! -f "$keys/release.key" ]; then
    rm -rf "$keys"
    mkdir -p "$keys"
    build/demo/publisher keys new "$keys/root"
    build/demo/publisher keys new "$keys/release"
  fi
  build/demo/publisher keys sign-release-key "$keys/root.key" "$keys/release.pub" --version 1 --out "$keys/release-keys.json"
  cmake --preset demo -DLAUNCHER_ROOT_KEYS="$(cat "$keys/root.pub")" >/dev/null
  cmake --build --preset demo -j "$(nproc)" --target launcher_local content_server record_args publisher \
    print_install_layout
  case ${DISPLAY:-} in
    ?*:*) exec bash "$0" --run ;;  # host:N needs this machine's network
    *) exec bash scripts/own-network.sh bash "$0" --run ;;
  esac
fi

fail() {
  echo "demo: FAIL: $*" >&2
  exit 1
}
build=$PWD/build/demo
exe=$build/tests/launcher_local
version=$(sed -n 's/^LAUNCHER_VERSION:STRING=//p' "$build/CMakeCache.txt")
port=$(sed -n 's#^LAUNCHER_BASE_URL:STRING=https://localhost:\([0-9]*\)/.*#\1#p' "$build/CMakeCache.txt")

demo=$PWD/demo
rm -rf "$demo"
mkdir -p "$demo/install/Data/maps" "$demo/install/Data/Screenshots" "$demo/publish"
content=$demo/content
echo "== a sample game build in demo/game"
python3 scripts/make_sample_game.py --out "$demo/game" --starter "$build/tests/record_args" \
  || fail "the sample game could not be made"
echo "== publisher game: demo/game -> demo/content/kzpnew/game"
"$build/publisher" game "$demo/game" "$content/kzpnew/game" || fail "publisher game ended with status $?"
echo "== publisher news: resources/demo/news.json -> demo/content/kzpnew/launcher"
"$build/publisher" news resources/demo/news.json "$content/kzpnew/launcher" \
  --base-url "https://localhost:$port/kzpnew/launcher/" || fail "publisher news ended with status $?"
echo "== --create-update: the launcher build -> demo/content/kzpnew/launcher"
cp "$exe" "$demo/publish/Launcher"
(cd "$demo/publish" && ./Launcher --create-update) || fail "the publishing tool ended with status $?"
cp "$demo/publish/output/launcher/"* "$content/kzpnew/launcher/"
cat "$content/kzpnew/launcher/manifest.json"; echo
keys=$build/demo-keys
# Last: the release names the manifests and the news as they now are.
sign() {
  echo "== publisher release: demo/content/kzpnew signed"
  "$build/publisher" release "$content/kzpnew" --key "$keys/release.key" --keys "$keys/release-keys.json" \
    --root-key "$keys/root.pub" \
    || fail "publisher release ended with status $?"
}
sign

# An installation of an older release in the old layout: moved to DataNew at
# start, one file stale, one no longer listed, a screenshot the player keeps.
printf 'old layout\n' > "$demo/install/Data/GameAssembly.dll"
printf 'an older harbour\n' > "$demo/install/Data/maps/harbor.dat"
printf 'retired in this release\n' > "$demo/install/Data/maps/old-quarry.dat"
printf 'a player screenshot\n' > "$demo/install/Data/Screenshots/harbour.png"
"$build/tests/print_install_layout" > "$demo/install-layout.json" || fail "the install layout could not be printed"
python3 scripts/install_report.py snapshot "$demo/install-layout.json" "$demo/install" "$demo/before.json"

server="" xvfb="" launcher=""
trap 'kill $server $xvfb $launcher 2>/dev/null || true' EXIT
trap 'exit 1' INT TERM HUP  # so that the EXIT trap runs then too
exec 3< <(exec bash scripts/nginx-content.sh "$content" "$port" "$build/tests/local-pki" "$demo/nginx")
server=$!
read -r -u 3 said || true
case $said in
  "listening on https://localhost:$port/") echo "== nginx: $said" ;;
  *) fail "nginx did not start on port $port (see $demo/nginx/error.log)" ;;
esac

export RECORD_ARGS_OUT=$demo/starter-saw.txt
# The launcher in demo/install until it offers Play: in the window for you
# when there is a display, else in Xvfb until a screenshot ($1) shows Play.
run_launcher() {
  if [ -n "${DISPLAY:-}" ] && [ -z "$xvfb" ]; then
    echo "== the launcher window is open: wait for Done!, then press Play or close it"
    (cd "$demo/install" && exec "$exe" --server demo) & launcher=$!
    wait "$launcher" || fail "the launcher ended with status $?"
  else
    if [ -z "$xvfb" ]; then
      exec 4< <(exec Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null)
      xvfb=$!
      read -r -u 4 number || fail "Xvfb did not start"
      export DISPLAY=:$number
    fi
    echo "== no display: running the launcher in Xvfb ($DISPLAY) until it offers Play"
    (cd "$demo/install" && exec "$exe" --server demo) & launcher=$!
    PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 - "$DISPLAY" "$launcher" "$1" <<'PY' || fail "no screenshot"
import sys
sys.path.insert(0, "tests/e2e")
from linux_window_e2e import LEFT, TOP, WINDOW, wait_for_play
from PIL import Image


class Running:  # the launcher (the shell's child) as /proc shows it: ended once gone or a zombie
    def __init__(self, pid):
        self.pid = pid
        self.returncode = None

    def poll(self):
        try:
            state = open("/proc/%s/stat" % self.pid).read().rsplit(")", 1)[1].split()[0]
        except OSError:
            state = "X"
        if state in ("Z", "X"):
            self.returncode = "see below"
        return self.returncode


display, pid, shot = sys.argv[1:]
wait_for_play(display, ".", shot, Running(pid), "demo", timeout=120)
Image.open(shot).crop((LEFT, TOP, LEFT + WINDOW[0], TOP + WINDOW[1])).save(shot)
PY
    echo "-- screenshot of the window: $1"
    kill -TERM "$launcher"
    wait "$launcher" || fail "the launcher ended with status $? after the request to quit"
  fi
  launcher=""
}
run_launcher "$demo/screenshot.png"
echo "-- what the launcher did to demo/install/DataNew:"
python3 scripts/install_report.py report "$demo/install-layout.json" "$demo/before.json" "$demo/install" "$demo/game" \
  || fail "the installation differs from the game build"
echo "-- Log.txt:"
cat "$demo/install/Log.txt"
grep -aq "Release: version 1 verified" "$demo/install/Log.txt" || fail "the launcher did not verify the signed release"
if [ -f "$RECORD_ARGS_OUT" ]; then
  echo "-- Play started the game starter; it saw:"
  cat "$RECORD_ARGS_OUT"
fi
echo "-- requests nginx answered: $(wc -l < "$demo/nginx/access.log")"

# The next release changes a few places of the 50 MiB archive: the launcher
# patches its copy, fetching only the chunks that changed.
echo "== a patch: data/world.pak changed in a few places, published again"
python3 - "$demo/game/data/world.pak" <<'PY' || fail "the archive could not be changed"
import random, sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
rng = random.Random(2026)
for at in (3 << 20, 17 << 20, 29 << 20, 41 << 20):
    data[at:at + 20000] = rng.randbytes(20000)
data[25 << 20:25 << 20] = b"a record inserted by the patch\n" * 300
open(path, "wb").write(data)
PY
"$build/publisher" game "$demo/game" "$content/kzpnew/game" || fail "publisher game ended with status $?"
sign
served_before=$(wc -l < "$demo/nginx/access.log")
run_launcher "$demo/screenshot-patch.png"
python3 scripts/install_report.py report "$demo/install-layout.json" "$demo/before.json" "$demo/install" "$demo/game" \
  >/dev/null || fail "the patched installation differs from the game build"
python3 - "$demo/nginx/access.log" "$served_before" "$content/kzpnew/game/data/data/world.pak.kzp" <<'PY' \
  || fail "the patch fetched more than its changed share"
import os, re, sys
log, before, kzp = sys.argv[1], int(sys.argv[2]), sys.argv[3]
fetched, requests, whole = 0, 0, False
for line in open(log).read().splitlines()[before:]:
    m = re.search(r'"GET (\S+) [^"]*" (\d+) (\d+)', line)
    if not m or "/kzpnew/game/" not in m.group(1):
        continue
    requests += 1
    fetched += int(m.group(3))
    whole = whole or m.group(1).endswith("world.pak.kzp")
size = os.path.getsize(kzp)
print("-- the patch of data/world.pak fetched %.2f MB in %d requests (manifest, chunk list and chunks),"
      " %.1f %% of its %.1f MB .kzp" % (fetched / 1e6, requests, 100.0 * fetched / size, size / 1e6))
sys.exit(1 if whole or fetched > size / 10 else 0)
PY
grep -a "Patched: " "$demo/install/Log.txt" || fail "the launcher did not patch data/world.pak"
grep -a "Release: version 2 verified" "$demo/install/Log.txt" || fail "the launcher did not verify the second release"
