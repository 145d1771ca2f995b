#!/usr/bin/env bash
# Builds the targets: build/linux (native), build/web (the gauge page, WebAssembly with
# emscripten), build/win (mingw-w64 cross build, x86-64), build/win32 (the same, 32-bit, for old
# 32-bit Windows PCs) and, on a machine that is not itself arm64, build/arm64 (aarch64 cross
# build). The cross builds take their generated pictures from the Linux build. --linux-only
# builds the native one and the page alone; --run builds only what ./run starts there: the
# gauge's run directory (the gauge and its pictures) and the cockpit server.
# Naming trees (linux, web, win, win32, arm64) builds only those, build/linux always first
# (the others take their pictures from it), in the order above: ./test builds so what the suites
# it runs need. --checked builds only build/asan, the native tree with clang, AddressSanitizer,
# UndefinedBehaviorSanitizer and the fuzz targets. Its picture painter runs under the sanitizers
# at build time, so LeakSanitizer gets the project's suppressions (system libraries that keep
# their caches for the life of the process) unless LSAN_OPTIONS names suppressions already.
set -euo pipefail
usage() {
  cat <<'USAGE'
usage: scripts/build.sh [--linux-only | --run | --checked | --help | TREE...]
  (none)        every target: build/linux, build/web, build/win, build/win32 and, on a machine
                that is not arm64, build/arm64
  TREE...       only those of linux, web, win, win32, arm64 (build/linux always, first)
  --linux-only  build/linux and build/web (the gauge page)
  --run         only what ./run starts: the gauge's run directory and the cockpit server
  --checked     build/asan: clang with AddressSanitizer, UndefinedBehaviorSanitizer and the
                fuzz targets
  --help        this text
TAVRO_JOBS caps the parallel jobs (default: the number of processors).
USAGE
}
mode=${1:-}
trees=" linux web win win32 "
[ "$(dpkg --print-architecture)" = arm64 ] || trees+="arm64 "
case "$mode" in
  ""|--linux-only|--run|--checked)
    if [ $# -gt 1 ]; then
      echo "build.sh: one argument at most" >&2; usage >&2; exit 2
    fi
    [ "$mode" != --linux-only ] || trees=" linux web " ;;
  -h|--help) usage; exit 0 ;;
  -*) echo "build.sh: unknown argument '$mode'" >&2; usage >&2; exit 2 ;;
  *)
    trees=" linux "
    for tree in "$@"; do
      case "$tree" in
        linux|web|win|win32) ;;
        arm64)
          if [ "$(dpkg --print-architecture)" = arm64 ]; then
            echo "build.sh: this machine is arm64: build/linux is its arm64 build" >&2; exit 2
          fi ;;
        *) echo "build.sh: unknown tree '$tree'" >&2; usage >&2; exit 2 ;;
      esac
      trees+="$tree "
    done ;;
esac
wants() { [[ "$trees" = *" $1 "* ]]; }
cd "$(dirname "$0")/.."
# TAVRO_JOBS caps the build's parallel jobs (several builds sharing one machine).
jobs=${TAVRO_JOBS:-$(nproc)}
if [ "$mode" = --checked ]; then
  case "${LSAN_OPTIONS:-}" in
    *suppressions=*) ;;
    *) export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}" ;;
  esac
  cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DTAVRO_SANITIZE=ON -DTAVRO_FUZZ=ON >/dev/null
  cmake --build build/asan -j "$jobs"
  exit 0
fi
if [ "$mode" = --run ]; then
  # Without the tests where the tree is new: ./run installs only what the gauge and the server
  # need (no GoogleTest). A tree that ./test configured keeps its tests.
  testing=()
  [ -f build/linux/CMakeCache.txt ] || testing=(-DBUILD_TESTING=OFF)
  cmake -S . -B build/linux -DCMAKE_BUILD_TYPE=RelWithDebInfo "${testing[@]}" >/dev/null
  cmake --build build/linux -j "$jobs" --target stage cockpit-server
  exit 0
fi
cmake -S . -B build/linux -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build build/linux -j "$jobs"
# emcc's JavaScript optimiser finds Debian's acorn through NODE_PATH whatever node runs it.
if wants web; then
  NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH} emcmake cmake -S . -B build/web \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTAVRO_ART_DIR="$PWD/build/linux/art" \
    >/dev/null
  NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH} cmake --build build/web -j "$jobs"
fi
if wants win; then
  cmake -S . -B build/win -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DTAVRO_ART_DIR="$PWD/build/linux/art" >/dev/null
  cmake --build build/win -j "$jobs"
fi
if wants win32; then
  cmake -S . -B build/win32 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-i686.cmake" \
    -DTAVRO_ART_DIR="$PWD/build/linux/art" -DTAVRO_NATIVE_BUILD="$PWD/build/linux" >/dev/null
  cmake --build build/win32 -j "$jobs"
fi
if wants arm64; then
  cmake -S . -B build/arm64 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
    -DTAVRO_ART_DIR="$PWD/build/linux/art" -DTAVRO_NATIVE_BUILD="$PWD/build/linux" >/dev/null
  cmake --build build/arm64 -j "$jobs"
fi
