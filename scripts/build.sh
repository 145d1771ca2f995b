#!/usr/bin/env bash
# Builds the targets: build/linux (native), build/win (mingw-w64 cross build, x86-64),
# build/win32 (the same, 32-bit, for old 32-bit Windows PCs) and, on a machine that is not itself
# arm64, build/arm64 (aarch64 cross build). The cross builds take their generated pictures from
# the Linux build. --linux-only builds the native one alone.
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
if [ "${1:-}" != "--linux-only" ]; then
  cmake -S . -B build/win -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DTAVRO_ART_DIR="$PWD/build/linux/art" >/dev/null
  cmake --build build/win -j "$jobs"
  cmake -S . -B build/win32 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-i686.cmake" \
    -DTAVRO_ART_DIR="$PWD/build/linux/art" -DTAVRO_NATIVE_BUILD="$PWD/build/linux" >/dev/null
  cmake --build build/win32 -j "$jobs"
  if [ "$(dpkg --print-architecture)" != arm64 ]; then
    cmake -S . -B build/arm64 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
      -DTAVRO_ART_DIR="$PWD/build/linux/art" -DTAVRO_NATIVE_BUILD="$PWD/build/linux" >/dev/null
    cmake --build build/arm64 -j "$jobs"
  fi
fi
