#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages. Only asks
# apt when something is missing, so a second run costs nothing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git clang libclang-rt-14-dev
  libcurl4-openssl-dev libssl-dev libsodium-dev openssl ca-certificates
  libzstd-dev zstd libwebp-dev rapidjson-dev libfmt-dev libxxhash-dev xxhash
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  libx11-dev libxext-dev libfreetype-dev libharfbuzz-dev libthai-dev
  xvfb xdotool x11-apps x11-utils imagemagick python3-pil iproute2
  libcli11-dev nginx-light curl python3-h2 zsync casync strace tinyproxy rclone openssh-server
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
