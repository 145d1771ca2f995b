#!/usr/bin/env bash
# Runs server_bench: the client counts, then the sim source against a sim-host of the same
# target, which it ends afterwards.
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

log=$(mktemp)
$wine "$build/tools/sim-host/sim-host$exe" --fixed 5000 16208 </dev/null >"$log" 2>&1 &
host=$!
trap 'kill "$host" 2>/dev/null; wait "$host" 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 600); do grep -q "ready class" "$log" && break; sleep 0.1; done
grep -q "ready class" "$log" || { echo "sim-host did not start"; cat "$log"; exit 1; }
$wine "$bench" --sim </dev/null
