#!/usr/bin/env bash
# Runs a command inside a private network namespace whose loopback carries
# multicast (224.0.0.0/4 routed via lo), so no datagram leaves this machine.
set -euo pipefail
if [ "${HALVEX_IN_NETNS:-}" = 1 ]; then exec "$@"; fi
flags=(--net)
[ "$(id -u)" -ne 0 ] && flags+=(--map-root-user)
exec unshare "${flags[@]}" env HALVEX_IN_NETNS=1 bash -c \
  'ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo && exec "$@"' bash "$@"
