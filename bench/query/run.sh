#!/usr/bin/env bash
# Runs query_bench against cockpit-server in a process of its own (fixed values), in rounds that
# alternate between both processes pinned to one CPU and both free, and prints the median ratio
# (QueryServerValue / raw ping-pong of the same bytes) of each kind.
#   bench/query/run.sh [rounds] [round trips per round]
# Build dir: build/linux of this tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-6}
count=${2:-20000}
build=build/linux
cpus="0-$(($(nproc) - 1))"
log=$(mktemp)
"$build/server/cockpit-server" --listen 127.0.0.1 --port 0 --source demo --altitude 16208 \
  --pressure 16208 </dev/null >"$log" 2>/dev/null &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 100); do grep -q "listening on" "$log" && break; sleep 0.1; done
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$log")
[ -n "$port" ] || { echo "cockpit-server did not start"; exit 1; }
pinned=(); free=()
for round in $(seq "$rounds"); do
  for kind in pinned free; do
    if [ "$kind" = pinned ]; then
      taskset -p -c 1 "$server" >/dev/null
      line=$(taskset -c 1 "$build/bench/query/query_bench" "" "$count" "$port" | grep "external")
    else
      taskset -p -c "$cpus" "$server" >/dev/null
      line=$("$build/bench/query/query_bench" "" "$count" "$port" | grep "external")
    fi
    ratio=$(sed -n 's/.*ratio \([0-9.]*\).*/\1/p' <<<"$line")
    echo "round $round $kind: $line"
    if [ "$kind" = pinned ]; then pinned+=("$ratio"); else free+=("$ratio"); fi
  done
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "median ratio over $rounds rounds: pinned to one CPU $(median "${pinned[@]}"), free $(median "${free[@]}") (goal <= 1.15)"
