#!/usr/bin/env bash
# Runs ipc_bench against a sim-host of the same target and ends the host afterwards.
#   bench/ipc/run.sh [linux|windows] [rounds] [pinned]
# With "pinned", the host and the benchmark (and its ping-pong peer) share one CPU.
# Build dirs: build/linux and build/win of this tree. Windows runs under Wine (needs DISPLAY and
# a WINEPREFIX).
set -euo pipefail
cd "$(dirname "$0")/../.."
target=${1:-linux}
rounds=${2:-20}
pin=
[ "${3:-}" = pinned ] && pin="taskset -c 1"
if [ "$target" = windows ]; then
  build=build/win; wine=/usr/lib/wine/wine64; exe=.exe
else
  build=build/linux; wine=; exe=
  export TAVRO_SIM_SESSION="bench-$$"  # a desktop of its own for the stand-in host
fi
log=$(mktemp)
$pin $wine "$build/tools/sim-host/sim-host$exe" --fixed 5000 16208 </dev/null >"$log" 2>&1 &
host=$!
trap 'kill "$host" 2>/dev/null; wait "$host" 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 600); do grep -q "ready class" "$log" && break; sleep 0.1; done
grep -q "ready class" "$log" || { echo "sim-host did not start"; cat "$log"; exit 1; }
$pin $wine "$build/bench/ipc/ipc_bench$exe" "$rounds" </dev/null
