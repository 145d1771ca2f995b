#!/usr/bin/env bash
# Builds both targets: build/linux (native) and build/win (mingw-w64 cross build). The Windows
# build takes its generated pictures from the Linux build. --checked builds only build/asan, the
# Linux tree with clang, AddressSanitizer, UndefinedBehaviorSanitizer and the fuzz targets (its
# picture painter runs under the sanitizers too: give it LSAN_OPTIONS with the suppressions).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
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
fi
