#!/usr/bin/env bash
# Runs server_bench: the client counts, websocket_bench, then the sim source against a sim-host
# of the same target, then the flightgear source against the scripted FlightGear of
# tools/sim-peers next to the demo source; it ends the peers afterwards.
#   bench/server/run.sh [linux|windows] [rounds] [requests per round]
# Build dirs: build/linux and build/win of this tree. Windows runs under Wine (needs DISPLAY and
# a WINEPREFIX).
set -euo pipefail
cd "$(dirname "$0")/../.."
target=${1:-linux}
shift || true
if [ "$target" = windows ]; then
  build=build/win; wine=/usr/lib/wine/wine64; exe=.exe
else
  build=build/linux; wine=; exe=
  export TAVRO_SIM_SESSION="bench-$$"  # a desktop of its own for the stand-in host
fi
bench="$build/bench/server/server_bench$exe"
$wine "$bench" "$@" </dev/null
# The browser gauge's round trip (WebSocket) against the native gauge's (TCP).
$wine "$build/bench/server/websocket_bench$exe" </dev/null

log=$(mktemp)
$wine "$build/tools/sim-host/sim-host$exe" --fixed 5000 16208 </dev/null >"$log" 2>&1 &
host=$!
fg_log=$(mktemp)
fg=
trap 'kill "$host" $fg 2>/dev/null; wait "$host" $fg 2>/dev/null; rm -f "$log" "$fg_log"' EXIT
for _ in $(seq 600); do grep -q "ready class" "$log" && break; sleep 0.1; done
grep -q "ready class" "$log" || { echo "sim-host did not start"; cat "$log"; exit 1; }
$wine "$bench" --sim </dev/null

/usr/bin/python3 tools/sim-peers/fg_peer.py --no-commands --altitude 5000 --hpa 1013.25 \
  </dev/null >"$fg_log" 2>&1 &
fg=$!
for _ in $(seq 100); do grep -q "listening on" "$fg_log" && break; sleep 0.1; done
fg_port=$(sed -n 's/^listening on 127.0.0.1://p' "$fg_log")
[ -n "$fg_port" ] || { echo "fg_peer did not start"; cat "$fg_log"; exit 1; }
$wine "$bench" --versus flightgear "127.0.0.1:$fg_port" "$@" </dev/null
