#!/usr/bin/env bash
# What the Windows build and its runs under Wine need, from Debian: the
# mingw-w64 cross compilers (posix threads), Wine (64-bit, and 32-bit where
# this machine can run i386 code) with its own fonts (only recommended by
# Wine, so not installed by --no-install-recommends: without them Wine has no
# font for message boxes) and a monospace font for consoles, the source
# packages' deb-src lines, the autotools for a source package without a
# generated configure script (libsodium), Xvfb and the screenshot and input tools.
set -euo pipefail
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  $sudo tee /etc/apt/sources.list.d/debian-src.sources >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  needUpdate=1
fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
  needUpdate=1
fi

packages=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
          mingw-w64-tools wine wine64 wine32:i386 fonts-wine fonts-dejavu-core
          dpkg-dev patch autoconf automake libtool xvfb xdotool x11-apps x11-utils imagemagick python3-pil
          googletest xxhash zstd)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ -n "${needUpdate:-}" ]; then
  $sudo apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    echo "setup-windows: installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi
# apt-get source needs the lists with the deb-src entries.
apt-cache showsrc curl >/dev/null 2>&1 || $sudo apt-get update -qq
