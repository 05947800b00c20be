#!/usr/bin/env bash
# Regenerates ca-bundle.pem from Debian's ca-certificates (Mozilla's root list),
# in a stable order so that a refresh shows up as a readable diff.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=/usr/share/ca-certificates/mozilla
[ -d "$src" ] || { echo "install ca-certificates first" >&2; exit 1; }
LC_ALL=C find "$src" -name '*.crt' -print0 | LC_ALL=C sort -z | xargs -0 cat > "$here/ca-bundle.pem"
echo "wrote $here/ca-bundle.pem ($(grep -c 'BEGIN CERTIFICATE' "$here/ca-bundle.pem") certificates)"
