#!/usr/bin/env bash
# Renders the README's night pictures of the gauge with the real drawing code (render_reference
# of the Linux build, offscreen) and the pictures of the build's stage: 1,240 ft and 1013 mb at
# the default night level (35 %) in the warm white, and at the same level in red. The day
# picture beside them is docs/gauge-1240.png: the frame at the day level must still be that
# one pixel for pixel.
#   docs/night-pictures.sh [LINUX_BUILD]   (default build/linux)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux}
render=$build/tests/render/render_reference
[ -x "$render" ] || { echo "night-pictures.sh: no $render (scripts/build.sh --linux-only)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
picture() {  # NAME, then render_reference's lighting options
  local name=$1
  shift
  "$render" --pictures "$build/stage" --altitude 1240 --pressure 16208 "$@" --out "$work/$name.ppm"
  convert "$work/$name.ppm" -strip "docs/$name.png"
}
"$render" --pictures "$build/stage" --altitude 1240 --pressure 16208 --light 100 --out "$work/day.ppm"
if ! cmp -s <(convert "$work/day.ppm" rgb:-) <(convert docs/gauge-1240.png rgb:-); then
  echo "night-pictures.sh: the day picture is no longer docs/gauge-1240.png" >&2
  exit 1
fi
picture gauge-night-1240 --light 35
picture gauge-night-red-1240 --light 35 --tint red
