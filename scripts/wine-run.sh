#!/usr/bin/env bash
# Windows programs of the test runs under Wine, in a prefix of their own and
# without Wine's debug output or its .NET and HTML installers.
#   wine-run.sh WINE PREFIX PROGRAM [ARGS...]   runs the program; its CR LF
#       line ends come out as LF, so that GoogleTest's test listing reads as on Linux
#   wine-run.sh WINE PREFIX --fresh             makes the prefix anew, ready
#   wine-run.sh WINE PREFIX --stop              ends its wineserver with every program
#       in it, and fails if any is left
set -euo pipefail
wine=$1 prefix=$2
shift 2
wineserver=$(dirname "$wine")/wineserver
# Only the Wine programs get the prefix: the search for what is left must not find itself.
within=(env WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=")

stop() {
  "${within[@]}" "$wineserver" -k 2>/dev/null || true
  "${within[@]}" "$wineserver" -w 2>/dev/null || true
  local left
  left=$(grep -lzxF "WINEPREFIX=$prefix" /proc/[0-9]*/environ 2>/dev/null | wc -l || true)
  [ "$left" -eq 0 ] || { echo "FAIL: $left programs of the Wine prefix $prefix still run"; exit 1; }
}

case ${1:?a program, --fresh or --stop} in
  --fresh)
    stop
    rm -rf "$prefix"
    "${within[@]}" "$wine" wineboot --init ;;
  --stop) stop ;;
  *) "${within[@]}" "$wine" "$@" | tr -d '\r' ;;
esac
