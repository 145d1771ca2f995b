#!/usr/bin/env bash
# The network query's cost, in three figures, each a ratio of round-trip medians:
#   client  the gauge's client (QueryServerValue) / a raw client, against the minimal server
#   server  cockpit-server / the minimal server (query_bench --serve), with the raw client
#   whole   the gauge's client against cockpit-server / the raw client against the minimal
#           server
# Both servers run in processes of their own (cockpit-server with fixed values). The rounds
# alternate between "pinned" (the client, the minimal server and cockpit-server each on a core
# of its own: the last three cores) and "free" (no pinning). With TAVRO_BEFORE_BUILD set to
# another build, its query_bench is measured in the same rounds, against the same servers, and
# its client figure printed beside this one's. Every round line gives the load average.
#   bench/query/run.sh [rounds] [round trips per round]
# Build dir: build/linux of this tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-6}
count=${2:-20000}
build=build/linux
before=${TAVRO_BEFORE_BUILD:-}
n=$(nproc)
client_core=$((n - 1)) minimal_core=$((n - 2)) cockpit_core=$((n - 3))
all="0-$((n - 1))"
cockpit_log=$(mktemp) minimal_log=$(mktemp)
"$build/server/cockpit-server" --listen 127.0.0.1 --port 0 --source demo --altitude 16208 \
  --pressure 16208 </dev/null >"$cockpit_log" 2>/dev/null &
cockpit=$!
"$build/bench/query/query_bench" --serve </dev/null >"$minimal_log" 2>/dev/null &
minimal=$!
trap 'kill "$cockpit" "$minimal" 2>/dev/null; wait 2>/dev/null; rm -f "$cockpit_log" "$minimal_log"' EXIT
port_of() {
  for _ in $(seq 100); do grep -q "listening on" "$1" && break; sleep 0.1; done
  sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$1"
}
cockpit_port=$(port_of "$cockpit_log") minimal_port=$(port_of "$minimal_log")
[ -n "$cockpit_port" ] && [ -n "$minimal_port" ] || { echo "a server did not start"; exit 1; }

# measure BUILD PORT KIND: "raw query" medians in microseconds.
measure() {
  local line
  if [ "$3" = pinned ]; then
    line=$(taskset -c "$client_core" "$1/bench/query/query_bench" "" "$count" "$2" | grep external)
  else
    line=$("$1/bench/query/query_bench" "" "$count" "$2" | grep external)
  fi
  sed -n 's/.*raw median *\([0-9.]*\) us *QueryServerValue median *\([0-9.]*\) us.*/\1 \2/p' <<<"$line"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
declare -A figures
for round in $(seq "$rounds"); do
  for kind in pinned free; do
    if [ "$kind" = pinned ]; then
      taskset -p -c "$minimal_core" "$minimal" >/dev/null
      taskset -a -p -c "$cockpit_core" "$cockpit" >/dev/null
    else
      taskset -a -p -c "$all" "$minimal" >/dev/null
      taskset -a -p -c "$all" "$cockpit" >/dev/null
    fi
    builds=("$build")
    [ -n "$before" ] && builds=("$before" "$build")
    for b in "${builds[@]}"; do
      tag=after; [ "$b" = "$before" ] && tag=before
      read -r raw_m query_m < <(measure "$b" "$minimal_port" "$kind")
      read -r raw_c query_c < <(measure "$b" "$cockpit_port" "$kind")
      client=$(ratio "$query_m" "$raw_m") server=$(ratio "$raw_c" "$raw_m")
      whole=$(ratio "$query_c" "$raw_m")
      load=$(cut -d' ' -f1 /proc/loadavg)
      echo "round $round $kind $tag: minimal server raw $raw_m us, query $query_m us;" \
        "cockpit-server raw $raw_c us, query $query_c us; client $client server $server" \
        "whole $whole; load $load"
      figures[$kind.$tag.client]+="$client " figures[$kind.$tag.server]+="$server "
      figures[$kind.$tag.whole]+="$whole "
    done
  done
done
median() { printf '%s\n' $1 | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "medians over $rounds rounds (pinned: client on core $client_core, minimal server on" \
  "$minimal_core, cockpit-server on $cockpit_core):"
for kind in pinned free; do
  for tag in before after; do
    [ -n "${figures[$kind.$tag.client]:-}" ] || continue
    echo "  $kind $tag: client $(median "${figures[$kind.$tag.client]}") (goal <= 1.08)," \
      "server $(median "${figures[$kind.$tag.server]}"), whole $(median "${figures[$kind.$tag.whole]}")"
  done
done
