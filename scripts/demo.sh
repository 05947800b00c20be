#!/usr/bin/env bash
# The launcher's main job on a scratch installation folder. Until the window
# and a demo content server exist, the launcher runs headless: it starts, runs
# its worker and main loop, and on a termination request shuts down in order,
# writing its log. Then the publishing tool publishes the build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

cmake --preset demo >/dev/null
cmake --build --preset demo -j "$(nproc)" --target launcher
exe=$PWD/build/demo/launcher

demo=$PWD/demo
rm -rf "$demo"
mkdir -p "$demo/install/Data" "$demo/publish"
echo "old layout" > "$demo/install/Data/GameAssembly.dll"

echo "== launcher (headless) in $demo/install for 3 seconds"
(cd "$demo/install" && "$exe") & pid=$!
sleep 3
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
echo "exit code: $rc"
echo "-- folders after start-up (Data migrated to DataNew):"
ls "$demo/install"
echo "-- Log.txt:"
cat "$demo/install/Log.txt"

echo
echo "== publishing tool (--create-update) in $demo/publish"
cp "$exe" "$demo/publish/Launcher"
(cd "$demo/publish" && ./Launcher --create-update)
echo "-- output/launcher:"
ls -l "$demo/publish/output/launcher"
echo "-- manifest.json:"
cat "$demo/publish/output/launcher/manifest.json"
echo
