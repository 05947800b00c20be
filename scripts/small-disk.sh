#!/usr/bin/env bash
# Runs a command with its temporary folder (TMPDIR) on a disk of its own of
# SMALL_DISK_MIB (default 4) MiB, a tmpfs in a mount namespace of the
# command's own, where this machine allows one (as root, or through a user
# namespace); SMALL_DISK is then set to its size in bytes. Elsewhere the
# command runs as it is, without SMALL_DISK, and says so.
#   small-disk.sh COMMAND [ARGS...]
set -euo pipefail
mib=${SMALL_DISK_MIB:-4}
if [ "${1:-}" = --inside ]; then
  shift
  folder=$(mktemp -d)
  mount -t tmpfs -o "size=${mib}m" small-disk "$folder"
  export TMPDIR=$folder SMALL_DISK=$((mib << 20))
  exec "$@"
fi
for how in "--mount --propagation private" "--mount --propagation private --map-root-user"; do
  # shellcheck disable=SC2086  # several words on purpose
  if unshare $how bash -c 'd=$(mktemp -d) && mount -t tmpfs -o size=1m probe "$d" && umount "$d"; rmdir "$d"' 2>/dev/null; then
    exec unshare $how bash "$0" --inside "$@"
  fi
done
echo "small-disk: no mount namespace allowed here; running without a small disk" >&2
exec "$@"
