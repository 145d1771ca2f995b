#!/usr/bin/env bash
# Installs the Debian packages that are missing, in two sets:
#   scripts/deps.sh         what ./run needs: the compilers, CMake, SDL2, OpenGL, cairo and the
#                           fonts for the pictures, Boost's headers for the server
#   scripts/deps.sh --test  that and what ./test adds: the test tools, clang with its
#                           sanitizers, emscripten, Chromium and Firefox for the browser build, the
#                           package tools, and on amd64 Wine for the Windows builds' tests (wine64
#                           for the x86-64 build, wine32 from the i386 architecture for the 32-bit
#                           one, with the i386 X and OpenGL libraries that Wine loads at run time),
#                           the mingw-w64 compilers, NSIS, and the arm64 cross toolchain with the
#                           arm64 multiarch libraries and qemu (i386 and arm64 are added as
#                           foreign architectures for them). On an arm64 machine the native build
#                           is the arm64 one: no cross toolchain, and no Wine, which runs the
#                           Windows builds only on x86-64.
# A package is named by what the release offers, asked of apt: where releases name it
# differently, the first name of a group that apt can install is taken (see want below).
set -euo pipefail
test_set=0
case "${1:-}" in
  --test) test_set=1 ;;
  "") ;;
  *) echo "usage: scripts/deps.sh [--test]" >&2; exit 2 ;;
esac

# Each entry is a package, or a group of alternatives "a|b|c": the group is satisfied by any
# one installed, and apt installs the first one it has a candidate for.
wanted=()
want() { wanted+=("$@"); }

# The oldest Boost whose Beast and Asio the server is known to build with. Releases that offer an
# older one as libboost-dev offer a newer one under a versioned name (libboost1.NN-dev).
boost_minimum=1.81
# The unversioned Boost headers where they are new enough, else the newest versioned ones.
boost_group() {
  local v names
  v=$(apt-cache policy libboost-dev 2>/dev/null | sed -n 's/^ *Candidate: //p')
  names=$(apt-cache pkgnames libboost1. 2>/dev/null | grep -E '^libboost1\.[0-9]+-dev$' |
    sort -V -r | tr '\n' '|')
  if [ -n "$v" ] && [ "$v" != "(none)" ] &&
    dpkg --compare-versions "$v" ge "$boost_minimum"; then
    echo "libboost-dev|${names%|}"
  else
    echo "${names}libboost-dev"
  fi
}
# The compiler runtime (sanitizers, fuzzer) of the release's clang: the unversioned name where the
# release has one, else the one of clang's own version.
clang_rt_group() {
  local v
  v=$(apt-cache depends clang 2>/dev/null | sed -nE 's/^ *Depends: clang-([0-9]+)$/\1/p' | head -1)
  echo "libclang-rt-dev${v:+|libclang-rt-$v-dev}"
}

host=$(dpkg --print-architecture)
# ---- What ./run needs: building the gauge, its pictures and the server, and a window. ----
want build-essential cmake pkg-config
want libsdl2-dev libsdl2-image-dev libx11-dev libgl1-mesa-dev libglu1-mesa-dev libgl1-mesa-dri
want libegl-dev
want libcairo2-dev fonts-dejavu-core
want "$(boost_group)"

# ---- What ./test adds. ----
if [ "$test_set" = 1 ]; then
  want git libegl1-mesa-dev libosmesa6-dev libstb-dev
  want googletest libgtest-dev libgmock-dev
  want g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  want g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix
  want xvfb openbox xdotool x11-utils xauth imagemagick
  want clang "$(clang_rt_group)" llvm
  want python3 python3-pytest python3-pil python3-numpy wmctrl
  want procps psmisc iproute2 util-linux
  # localedef makes the unit tests' locales from its sources.
  want locales
  want dpkg-dev debhelper file lintian unzip desktop-file-utils man-db debootstrap
  want emscripten chromium chromium-driver firefox-esr
  want nsis python3-pefile systemd
  # FlightGear (about 1.3 GB with its data) for the end-to-end test against the real simulator,
  # only when asked for: TAVRO_WITH_FLIGHTGEAR=1 ./test
  if [ "${TAVRO_WITH_FLIGHTGEAR:-0}" = "1" ]; then
    want flightgear dbus-daemon
  fi
  if [ "$host" = amd64 ]; then
    want wine64 wine
    # Wine loads these with dlopen (its recommendations), so they are named here: the window,
    # the keyboard and OpenGL of the 32-bit programs.
    want wine32:i386 libgl1:i386 libgl1-mesa-dri:i386 libxrender1:i386 libxrandr2:i386 \
      libxi6:i386 libxcursor1:i386 libxinerama1:i386 libxxf86vm1:i386 libxcomposite1:i386 \
      libxfixes3:i386
  fi
  if [ "$host" != arm64 ]; then
    # Every arm64 library here is Multi-Arch: same, installed beside the amd64 one of the same
    # version (apt upgrades the amd64 one where the archive has moved on; it removes nothing).
    want qemu-user g++-aarch64-linux-gnu
    want libsdl2-dev:arm64 libsdl2-image-dev:arm64 libx11-dev:arm64 libgl1-mesa-dev:arm64
    want libglu1-mesa-dev:arm64
    want libgl1-mesa-dri:arm64 libegl-dev:arm64 libegl1-mesa-dev:arm64 libegl-mesa0:arm64
  fi
fi

# Installed, or installed with triggers still to run (for a moment after another install
# touched its files: a desktop entry, a man page).
installed() {
  dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null |
    grep -qE "^install ok (installed|triggers-pending|triggers-awaited)$"
}
# A group is missing when none of its names is installed.
missing=()
for group in "${wanted[@]}"; do
  found=0
  IFS='|' read -r -a names <<<"$group"
  for p in "${names[@]}"; do
    [ -n "$p" ] && installed "$p" && { found=1; break; }
  done
  [ "$found" = 1 ] || missing+=("$group")
done
[ ${#missing[@]} -gt 0 ] || exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
for arch in arm64 i386; do
  if [[ " ${missing[*]}" == *:$arch* ]] && ! dpkg --print-foreign-architectures | grep -qx $arch
  then
    $SUDO dpkg --add-architecture $arch
  fi
done
# Other installs may hold the package lock for a while (several builds on one machine).
lock=(-o DPkg::Lock::Timeout=900)
$SUDO apt-get "${lock[@]}" update -q
# The names apt offers, asked now that its lists are fresh: the groups whose choice depends on
# the release are made again, and of each group the first name with a candidate is taken.
has_candidate() {
  local c
  c=$(apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p')
  [ -n "$c" ] && [ "$c" != "(none)" ]
}
install=()
for group in "${missing[@]}"; do
  case "$group" in
    libboost*) group=$(boost_group) ;;
    libclang-rt*) group=$(clang_rt_group) ;;
  esac
  IFS='|' read -r -a names <<<"$group"
  chosen=""
  for p in "${names[@]}"; do
    [ -n "$p" ] && has_candidate "$p" && { chosen=$p; break; }
  done
  if [ -z "$chosen" ]; then
    echo "deps.sh: this release offers none of: ${group//|/, }" >&2
    exit 1
  fi
  install+=("$chosen")
done
echo "installing: ${install[*]}"
DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${lock[@]}" install -y -q \
  --no-install-recommends "${install[@]}"
