#!/usr/bin/env bash
# Builds the Windows (i686, static) third-party libraries from Debian's source
# packages into a prefix that is kept between runs:
#   ~/.cache/kestrelon-launcher/windows-deps/<key>/
#   key = the architecture, the source versions, this script's hash,
#   scripts/patches/ and our mbed TLS configuration (net/mbedtls/)
# zstd, libwebp, mbed TLS (its ChaCha20 from libsodium), nghttp2, libcurl (with
# mbed TLS and nghttp2, no CA file or path of its own), libsodium, {fmt}; the
# headers of RapidJSON and xxHash. GoogleTest comes from
# /usr/src/googletest (Debian's googletest package) with the project build.
# Prints the prefix on its last line.
#   build-windows-deps.sh [i686|x86_64]   (i686, the shipped build, by default)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
arch=${1:-i686}
toolchain=$root/cmake/toolchain-mingw-$arch.cmake
packages=(libzstd libwebp mbedtls nghttp2 curl libsodium fmtlib rapidjson xxhash)

versions=""
for p in "${packages[@]}"; do
  v=$(apt-cache showsrc "$p" 2>/dev/null | sed -n 's/^Version: //p' | head -n1)
  [ -n "$v" ] || { echo "no source package for $p (deb-src lines missing?)" >&2; exit 1; }
  versions+="$p=$v;"
done
key=$arch-$(printf '%s%s' "$versions" "$(sha256sum "$0" "$toolchain" "$root/cmake/toolchain-mingw.cmake" "$root"/scripts/patches/*.patch "$root/cmake/mbedtls-config.cmake" "$root"/net/mbedtls/*.h | cut -c1-64)" | sha256sum | cut -c1-16)
cache=${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/kestrelon-launcher/windows-deps
prefix=$cache/$key
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

work=$cache/src-$key
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"
cd "$work"
for p in "${packages[@]}"; do
  apt-get source -qq --download-only "$p" >/dev/null 2>&1 || apt-get source --download-only "$p"
done
for dsc in *.dsc; do
  dpkg-source -q -x "$dsc" >/dev/null
done
src() { find "$work" -maxdepth 1 -type d -name "$1-*" | head -n1; }
jobs=$(nproc)

cmake_build() {  # name source-dir [cmake args...]
  local name=$1 dir=$2
  shift 2
  cmake -S "$dir" -B "$work/build-$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DLAUNCHER_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$work/build-$name" -j "$jobs" >/dev/null
  cmake --install "$work/build-$name" >/dev/null
  echo "built $name" >&2
}

cmake_build zstd "$(src libzstd)/build/cmake" -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_SHARED=OFF \
  -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF
cmake_build webp "$(src libwebp)" -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF \
  -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF \
  -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF -DWEBP_BUILD_LIBWEBPMUX=OFF
# Our configuration changes (net/mbedtls/), in mbed TLS and in libcurl, which
# includes its headers.
mbedtls_config=-DCMAKE_PROJECT_INCLUDE=$root/cmake/mbedtls-config.cmake
cmake_build mbedtls "$(src mbedtls)" "$mbedtls_config" -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF -DUSE_SHARED_MBEDTLS_LIBRARY=OFF \
  -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DMBEDTLS_FATAL_WARNINGS=OFF
# MinGW has both clocks; with both, nghttp2 1.52 takes a fallback it does not
# define: its clock comes from GetTickCount64 alone.
cmake_build nghttp2 "$(src nghttp2)" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
  -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DENABLE_THREADS=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF \
  -DHAVE_CLOCK_GETTIME=OFF
# Our two changes to a library, for what it offers no option for. Each is
# applied exactly or not at all.
# - libcurl reads the socket ahead in pieces as large as the receive buffer a
#   transfer asks for (the large downloads), not in the TLS layer's 5-byte and
#   16 KiB record pieces; a buffer outside libcurl would hide bytes from its
#   "data pending" check.
# - The HTTP/2 requests started in one pass of the multi handle go out in one
#   send at its end (or before it waits), not one send each: under Wine each
#   send is two round trips through its server.
patch -d "$(src curl)" -p1 --fuzz=0 -s < "$root/scripts/patches/curl-socket-read-ahead.patch"
patch -d "$(src curl)" -p1 --fuzz=0 -s < "$root/scripts/patches/curl-h2-requests-together.patch"
# curl includes nghttp2.h itself: the static library wants NGHTTP2_STATICLIB.
CFLAGS=-DNGHTTP2_STATICLIB cmake_build curl "$(src curl)" "$mbedtls_config" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_MBEDTLS=ON -DCURL_USE_OPENSSL=OFF \
  -DCURL_USE_SCHANNEL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF -DHTTP_ONLY=ON \
  -DCURL_DISABLE_LDAP=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=ON \
  -DNGHTTP2_INCLUDE_DIR="$prefix/include" -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" -DUSE_LIBIDN2=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DENABLE_UNIX_SOCKETS=OFF -DENABLE_THREADED_RESOLVER=ON \
  -DMBEDTLS_INCLUDE_DIRS="$prefix/include" -DMBEDTLS_LIBRARY="$prefix/lib/libmbedtls.a" \
  -DMBEDX509_LIBRARY="$prefix/lib/libmbedx509.a" -DMBEDCRYPTO_LIBRARY="$prefix/lib/libmbedcrypto.a"
# libsodium's source package carries no generated configure script.
(
  cd "$(src libsodium)"
  autoreconf -fi >/dev/null 2>&1
  # -mxsave lets configure find _xgetbv, without which libsodium never sees
  # that the system saves AVX registers: BLAKE2b and ChaCha20 then ran their
  # SSE code (BLAKE2b at 490 MB/s on i686, 800 with AVX2). Only that one
  # intrinsic uses it; the compiler emits no XSAVE code of its own.
  ./configure -q --host="$arch-w64-mingw32" --prefix="$prefix" --disable-shared --enable-static \
    --disable-dependency-tracking CC="$arch-w64-mingw32-gcc-posix" CFLAGS="-O2 -mxsave" >/dev/null
  make -j "$jobs" >/dev/null
  make install >/dev/null
)
echo "built libsodium" >&2
cmake_build fmt "$(src fmtlib)" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON

mkdir -p "$prefix/include"
cp -r "$(src rapidjson)/include/rapidjson" "$prefix/include/"
cp "$(src xxhash)/xxhash.h" "$prefix/include/"
printf '%s\n' "$versions" > "$prefix/.complete"
rm -rf "$work"
echo "$prefix"
