#!/usr/bin/env bash
# The launcher's main job against a local demo content server with sample
# content: it checks its own version, loads the news, installs the game into
# demo/install/DataNew and offers Play. With a display ($DISPLAY) the window
# opens for you; close it or press Play. Without one, the demo runs it in a
# virtual display (Xvfb), saves a screenshot once the game is installed, then
# asks it to quit. Finally the publishing tool (--create-update) publishes the
# build in demo/publish.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

cmake --preset demo >/dev/null
cmake --build --preset demo -j "$(nproc)" --target launcher_local content_server record_args
build=$PWD/build/demo
exe=$build/tests/launcher_local
version=$(sed -n 's/^LAUNCHER_VERSION:STRING=//p' "$build/CMakeCache.txt")
port=$(sed -n 's#^LAUNCHER_BASE_URL:STRING=https://localhost:\([0-9]*\)/.*#\1#p' "$build/CMakeCache.txt")

demo=$PWD/demo
rm -rf "$demo"
mkdir -p "$demo/game/maps" "$demo/install/Data" "$demo/publish"
head -c 300000 /dev/urandom > "$demo/game/GameAssembly.dll"
printf 'harbour map\n%.0s' $(seq 1 2000) > "$demo/game/maps/harbor.dat"
printf 'old layout\n' > "$demo/install/Data/GameAssembly.dll"  # migrated to DataNew at start
python3 scripts/make_content.py --out "$demo/content" --base-url "https://localhost:$port/" --version "$version" \
  --game "$demo/game" --starter "$build/tests/record_args" --news-pictures resources/demo

"$build/tests/content_server" --root "$demo/content" --port "$port" --pki "$build/tests/local-pki" &
server=$!
xvfb=""
trap 'kill $server ${xvfb:-} 2>/dev/null || true' EXIT
sleep 0.5

export RECORD_ARGS_OUT=$demo/starter-saw.txt
if [ -n "${DISPLAY:-}" ]; then
  echo "== the launcher window is open: wait for Done!, then press Play or close it"
  (cd "$demo/install" && "$exe" --server demo)
else
  export DISPLAY=:77
  Xvfb "$DISPLAY" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 & xvfb=$!
  sleep 1
  echo "== no display: running the launcher in Xvfb ($DISPLAY) until the game is installed"
  (cd "$demo/install" && "$exe" --server demo) & pid=$!
  for _ in $(seq 1 120); do
    [ -f "$demo/install/DataNew/VelLauncher.exe" ] && break
    sleep 0.5
  done
  sleep 2
  xwd -root -silent | convert xwd:- -crop 1339x612+230+257 +repage "$demo/screenshot.png"
  echo "-- screenshot of the window: $demo/screenshot.png"
  kill -TERM "$pid"
  wait "$pid" || true
fi
echo "-- installed game (demo/install):"
find "$demo/install" -maxdepth 3 | sed "s#$demo/##" | sort
echo "-- Log.txt:"
cat "$demo/install/Log.txt"
[ -f "$RECORD_ARGS_OUT" ] && { echo "-- Play started the game starter; it saw:"; cat "$RECORD_ARGS_OUT"; }

echo
echo "== publishing tool (--create-update) in $demo/publish"
cp "$exe" "$demo/publish/Launcher"
(cd "$demo/publish" && ./Launcher --create-update)
ls -l "$demo/publish/output/launcher"
cat "$demo/publish/output/launcher/manifest.json"
echo
