#!/usr/bin/env bash
# Runs a command in a network namespace of its own in which only loopback is up: there is no
# other interface and no route, so a packet for any address outside 127.0.0.0/8 (a name lookup
# that reaches for the resolver included) cannot leave the machine; its send fails at once.
# Before the command it checks that this holds, and fails when it does not.
#   scripts/loopback-only.sh COMMAND [ARG...]
set -uo pipefail
if [ "${TAVRO_LOOPBACK_ONLY:-}" != 1 ]; then
  export TAVRO_LOOPBACK_ONLY=1
  # As root (CI) the namespace alone; otherwise inside a user namespace of our own as well.
  if unshare -n true 2>/dev/null; then exec unshare -n "$0" "$@"; fi
  if unshare -rn true 2>/dev/null; then exec unshare -rn "$0" "$@"; fi
  echo "loopback-only: cannot make a network namespace (unshare -n)" >&2
  exit 1
fi
ip link set lo up || { echo "loopback-only: cannot bring loopback up" >&2; exit 1; }
links=$(ip -o link show | awk -F': ' '{print $2}' | tr '\n' ' ')
routes=$(ip -4 route show; ip -6 route show | grep -v '^::1 \|^fe80::' || true)
if [ "$links" != "lo " ] || [ -n "$routes" ]; then
  echo "loopback-only: the namespace is not loopback only (links: $links; routes: $routes)" >&2
  exit 1
fi
# A datagram for an address off loopback must fail at the send.
if ! python3 - <<'PROBE'
import errno, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    s.sendto(b"probe", ("192.0.2.1", 9))
except OSError as e:
    sys.exit(0 if e.errno == errno.ENETUNREACH else 1)
sys.exit(1)
PROBE
then
  echo "loopback-only: a datagram for 192.0.2.1 could be sent" >&2
  exit 1
fi
exec "$@"
