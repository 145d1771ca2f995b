#!/usr/bin/env bash
# Builds the targets: build/linux (native), build/web (the gauge page, WebAssembly with
# emscripten), build/win (mingw-w64 cross build) and, on a machine that is not itself arm64,
# build/arm64 (aarch64 cross build). The cross builds take their generated pictures from the
# Linux build. --linux-only builds the native one and the page alone.
# --checked builds only build/asan, the native tree with clang, AddressSanitizer,
# UndefinedBehaviorSanitizer and the fuzz targets (its picture painter runs under the sanitizers
# too: give it LSAN_OPTIONS with the suppressions).
set -euo pipefail
cd "$(dirname "$0")/.."
# TAVRO_JOBS caps the build's parallel jobs (several builds sharing one machine).
jobs=${TAVRO_JOBS:-$(nproc)}
if [ "${1:-}" = "--checked" ]; then
  cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DTAVRO_SANITIZE=ON -DTAVRO_FUZZ=ON >/dev/null
  cmake --build build/asan -j "$jobs"
  exit 0
fi
cmake -S . -B build/linux -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/linux -j "$jobs"
# emcc's JavaScript optimiser finds Debian's acorn through NODE_PATH whatever node runs it.
NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH} emcmake cmake -S . -B build/web \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTAVRO_ART_DIR="$PWD/build/linux/art" >/dev/null
NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH} cmake --build build/web -j "$jobs"
if [ "${1:-}" != "--linux-only" ]; then
  cmake -S . -B build/win -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DTAVRO_ART_DIR="$PWD/build/linux/art" >/dev/null
  cmake --build build/win -j "$jobs"
  if [ "$(dpkg --print-architecture)" != arm64 ]; then
    cmake -S . -B build/arm64 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
      -DTAVRO_ART_DIR="$PWD/build/linux/art" -DTAVRO_NATIVE_BUILD="$PWD/build/linux" >/dev/null
    cmake --build build/arm64 -j "$jobs"
  fi
fi
