#!/usr/bin/env bash
# Runs ipc_bench against a sim-host of the same target and ends the host afterwards.
#   bench/ipc/run.sh [linux|windows] [rounds] [pinned]
# With "pinned", each side has one core of its own: the benchmark (the link's client) on the
# last core, the host on the one before it, and on Linux the benchmark's plain ping-pong peer
# on the host's core too, so that the limit is measured as the link runs. The load average is
# printed with the figures.
# Build dirs: build/linux and build/win of this tree. Windows runs under Wine (needs DISPLAY and
# a WINEPREFIX).
set -euo pipefail
cd "$(dirname "$0")/../.."
target=${1:-linux}
rounds=${2:-20}
n=$(nproc)
client_core=$((n - 1)) host_core=$((n - 2))
host_pin= client_pin= peer=()
if [ "${3:-}" = pinned ]; then
  host_pin="taskset -c $host_core" client_pin="taskset -c $client_core"
  peer=(--peer-core "$host_core")
fi
if [ "$target" = windows ]; then
  build=build/win; wine=/usr/lib/wine/wine64; exe=.exe; peer=()
else
  build=build/linux; wine=; exe=
  export TAVRO_SIM_SESSION="bench-$$"  # a desktop of its own for the stand-in host
fi
log=$(mktemp)
$host_pin $wine "$build/tools/sim-host/sim-host$exe" --fixed 5000 16208 </dev/null >"$log" 2>&1 &
host=$!
trap 'kill "$host" 2>/dev/null; wait "$host" 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 600); do grep -q "ready class" "$log" && break; sleep 0.1; done
grep -q "ready class" "$log" || { echo "sim-host did not start"; cat "$log"; exit 1; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)${3:+ (pinned: client core $client_core, host core $host_core)}"
$client_pin $wine "$build/bench/ipc/ipc_bench$exe" "$rounds" "${peer[@]}" </dev/null
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
