#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with only a loopback
# interface, where this machine allows one (as root, or through a user
# namespace): there the fixed port of a local test build is always free, and
# the launcher's single-instance socket (an abstract unix socket) is seen by
# nobody else, so two runs on one machine never end each other's launchers.
# Elsewhere the command runs on the machine's network, and says so.
#   own-network.sh COMMAND [ARGS...]
set -euo pipefail
if [ "${1:-}" = --inside ]; then
  shift
  ip link set lo up
  exec "$@"
fi
for how in --net "--net --map-root-user"; do
  # shellcheck disable=SC2086  # two words on purpose
  if unshare $how ip link set lo up 2>/dev/null; then
    exec unshare $how bash "$0" --inside "$@"
  fi
done
echo "own-network: no network namespace allowed here; running on this machine's network" >&2
exec "$@"
