#!/usr/bin/env bash
# Runs a command inside a private test network: a new network, host-name and
# mount namespace with loopback up, the host name "kxdisplay", a private
# hosts file that resolves it to 10.231.0.1, and a bridge "kxbr0" carrying
# that address.  Test hosts made by the tests join the bridge.  Nothing in
# here can reach any outside network.
#
#   scripts/netns-run.sh [--fresh] COMMAND [ARGS...]
#
# Inside a test network already, the command runs there, unless --fresh
# asks for a new one of its own (ctest starts each test binary that way).
#
# As root the namespaces are made directly; otherwise through a user
# namespace where the kernel allows it.  When neither works the command runs
# without the test network and tests that need it skip themselves.
set -euo pipefail

KX_TESTNET_HOST=${KX_TESTNET_HOST:-kxdisplay}
KX_TESTNET_ADDR=${KX_TESTNET_ADDR:-10.231.0.1}

if [ "${1:-}" = "--inside" ]; then
  shift
  ip link set lo up
  hostname "$KX_TESTNET_HOST"
  hosts=$(mktemp /tmp/kx-hosts.XXXXXX)
  printf '127.0.0.1\tlocalhost\n%s\t%s\n' "$KX_TESTNET_ADDR" "$KX_TESTNET_HOST" >"$hosts"
  mount --bind "$hosts" /etc/hosts
  # Namespaces made by the tests live in this mount namespace only.
  mkdir -p /run/netns
  mount -t tmpfs kxnetns /run/netns
  mkdir -p /etc/netns
  mount -t tmpfs kxetcnetns /etc/netns
  ip link add kxbr0 type bridge
  ip addr add "$KX_TESTNET_ADDR/24" dev kxbr0
  ip link set kxbr0 up
  export KX_TESTNET=1 KX_TESTNET_HOST KX_TESTNET_ADDR
  rc=0
  "$@" || rc=$?
  # Take down what the tests may have left behind.
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do ip netns del "$ns" 2>/dev/null || true; done
  umount /etc/hosts 2>/dev/null || true
  rm -f "$hosts"
  exit $rc
fi

fresh=0
if [ "${1:-}" = "--fresh" ]; then fresh=1; shift; fi
if [ "${KX_TESTNET:-0}" = "1" ] && [ $fresh = 0 ]; then
  exec "$@"
fi

self=$(readlink -f "$0")
if [ "$(id -u)" = 0 ] && unshare --net --uts --mount true 2>/dev/null; then
  exec unshare --net --uts --mount -- "$self" --inside "$@"
elif unshare -r --net --uts --mount true 2>/dev/null; then
  exec unshare -r --net --uts --mount -- "$self" --inside "$@"
else
  echo "netns-run: cannot make a private network namespace here;" \
       "tests that open sockets will be skipped" >&2
  exec "$@"
fi
