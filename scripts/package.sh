#!/usr/bin/env bash
# Builds the packages that a user installs, into build/packages/:
#   deb  cockpit-server_<version>_<arch>.deb and tavro-altimeter_<version>_<arch>.deb, for
#        this machine's Debian architecture: dpkg-buildpackage with debian/ (debhelper's cmake
#        build with Debian's hardening flags, dh_shlibdeps, dh_installsystemd)
#   deb-arm64  the same two for arm64, cross built (on a machine that is not arm64; their
#        dependencies come from the arm64 libraries)
#   zip  TavroAltimeter-<version>-win64.zip: a release build of the Windows target
#   zip32  TavroAltimeter-<version>-win32.zip: the same from the 32-bit Windows build
#   installer  TavroAltimeter-<version>-setup.exe: the Windows installer (Debian's nsis) of the
#        zips' programs; it installs the 64-bit ones on 64-bit Windows, else the 32-bit ones
# usage: scripts/package.sh [--from-test-builds] [deb] [deb-arm64] [zip] [zip32] [installer]
#        (all of them when none is named; deb-arm64 only where it is a cross build)
# Each package has a release build of its own under build/pkg/, without the tests. With
# --from-test-builds (./test, right after scripts/build.sh made them) the page, the zips and the
# installer come from the release builds that the tests use instead, build/web, build/win and
# build/win32 (brought up to date, never configured here), and the cross-built deb takes its
# pictures from build/linux: the same compilers, build type and files, built once. The Debian
# packages are always dpkg-buildpackage's own builds, with Debian's flags.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out="$root/build/packages"
jobs=${TAVRO_JOBS:-$(nproc)}
mkdir -p "$out"
reuse=0
if [ "${1:-}" = --from-test-builds ]; then
  reuse=1
  shift
  for tree in build/linux build/web build/win build/win32; do
    [ -f "$tree/CMakeCache.txt" ] ||
      { echo "package.sh: no $tree (scripts/build.sh makes it)" >&2; exit 1; }
  done
fi
win64="$root/build/pkg/win64"
win32="$root/build/pkg/win32"
[ "$reuse" -eq 0 ] || { win64="$root/build/win"; win32="$root/build/win32"; }

# Configures and builds what one package holds: package_dir BUILD-DIR [cmake options...]
package_build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DBUILD_TESTING=OFF -DTAVRO_WEB_BUILD="$web" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target package_files
}

# Packs a configured build with its own CPack settings and copies the result into $out:
# package_pack BUILD-DIR PATTERN
package_pack() {
  local dir=$1 pattern=$2
  rm -rf "$dir/cpack"
  (cd "$dir" && cpack --config CPackConfig.cmake -B "$dir/cpack" >"$dir/cpack.log") ||
    { cat "$dir/cpack.log" >&2; return 1; }
  local made
  made=$(find "$dir/cpack" -maxdepth 1 -name "$pattern" -type f)
  [ -n "$made" ] || { echo "package.sh: cpack made no $pattern in $dir/cpack" >&2; return 1; }
  cp $made "$out/"
  for f in $made; do echo "package.sh: $out/${f##*/}"; done
}

# The two Debian packages of one architecture: package_deb ARCH. dpkg-buildpackage works in a
# copy of the sources, build/pkg/src-ARCH/tavro-altimeter, and puts the packages beside it; its
# CMake build there (obj-*) is kept from run to run. The page for browsers comes finished from
# web_page, and a cross build takes the pictures that the native build painted.
package_deb() {
  local arch=$1 src="$root/build/pkg/src-$1/tavro-altimeter" options=(-b -nc -us -uc)
  mkdir -p "$src"
  find "$src" -mindepth 1 -maxdepth 1 ! -name 'obj-*' -exec rm -rf {} +
  find "$src/.." -maxdepth 1 -type f -delete
  tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$src" -xf -
  local env=(TAVRO_WEB_BUILD="$web" DEB_BUILD_OPTIONS="parallel=$jobs nocheck noautodbgsym")
  if [ "$arch" != "$host" ]; then
    options+=(-a"$arch" -Pcross,nocheck)
    env+=(TAVRO_ART_DIR="$native/art")
  fi
  (cd "$src" && env "${env[@]}" dpkg-buildpackage "${options[@]}") >"$src/../build.log" 2>&1 ||
    { tail -60 "$src/../build.log" >&2; echo "package.sh: dpkg-buildpackage failed" \
      "($src/../build.log)" >&2; return 1; }
  local made
  made=$(find "$src/.." -maxdepth 1 -name "*_$arch.deb" -type f)
  [ -n "$made" ] || { echo "package.sh: dpkg-buildpackage made no $arch package" >&2; return 1; }
  rm -f "$out"/cockpit-server_*_"$arch".deb "$out"/tavro-altimeter_*_"$arch".deb
  cp $made "$out/"
  for f in $made; do echo "package.sh: $out/${f##*/}"; done
}

# A Windows build: package_win_build BUILD-DIR ART-DIR TOOLCHAIN-FILE
package_win_build() {
  if [ "$reuse" -eq 1 ]; then
    cmake --build "$1" -j "$jobs" --target package_files
    return
  fi
  package_build "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$3" -DTAVRO_ART_DIR="$2"
}

# A Windows zip: package_zip BUILD-DIR ART-DIR TOOLCHAIN-FILE
package_zip() {
  package_win_build "$@"
  package_pack "$1" '*.zip'
}

# The Windows installer from the Windows builds' installed files. Each build is one folder that
# packaging/windows/installer.nsi takes (PROGRAMS_X64, PROGRAMS_X86 for a 32-bit one).
package_installer() {
  local files="$root/build/pkg/installer" version
  version=$(sed -nE 's/^project\(TavroAltimeter VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")
  rm -rf "$files"
  cmake --install "$win64" --prefix "$files/x64" --strip >/dev/null
  cmake --install "$win32" --prefix "$files/x86" --strip >/dev/null
  local made="$out/TavroAltimeter-$version-setup.exe"
  makensis -V2 -DVERSION="$version" -DOUTFILE="$made" -DPROGRAMS_X64="$files/x64" \
    -DPROGRAMS_X86="$files/x86" "$root/packaging/windows/installer.nsi"
  echo "package.sh: $made"
}

# The gauge page that every package carries: the browser build, with the pictures of the native
# build (painted there first, with Debian's flags as the deb's own build uses them).
web="$root/build/pkg/web"
[ "$reuse" -eq 0 ] || web="$root/build/web"
web_page() {
  export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
  if [ "$reuse" -eq 1 ]; then
    cmake --build "$web" -j "$jobs"
    return
  fi
  (
    eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
    export CPPFLAGS="$CPPFLAGS -DNDEBUG"
    export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
    cmake -S "$root" -B "$native" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=None >/dev/null
    cmake --build "$native" -j "$jobs" --target gauge_art_files
  )
  emcmake cmake -S "$root" -B "$web" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DTAVRO_ART_DIR="$native/art" >/dev/null
  cmake --build "$web" -j "$jobs"
}

host=$(dpkg --print-architecture)
wanted=("$@")
if [ ${#wanted[@]} -eq 0 ]; then
  wanted=(deb zip zip32 installer)
  [ "$host" = arm64 ] || wanted=(deb deb-arm64 zip zip32 installer)
fi
native="$root/build/pkg/deb-$host"
[ "$reuse" -eq 0 ] || native="$root/build/linux"
web_page
for what in "${wanted[@]}"; do
  case "$what" in
    deb) package_deb "$host" ;;
    deb-arm64)
      if [ "$host" = arm64 ]; then
        echo "package.sh: this machine is arm64: its deb is the arm64 one" >&2; exit 2
      fi
      [ -d "$native/art" ] || package_build "$native" -DCMAKE_BUILD_TYPE=None
      package_deb arm64
      ;;
    zip | zip32)
      # The pictures are painted on this machine by the native build's gauge-art.
      [ -d "$native/art" ] || package_build "$native" -DCMAKE_BUILD_TYPE=None
      if [ "$what" = zip ]; then
        package_zip "$win64" "$native/art" mingw-w64-x86_64.cmake
      else
        package_zip "$win32" "$native/art" mingw-w64-i686.cmake
      fi
      ;;
    installer)
      # From the zips' builds (brought up to date here).
      [ -d "$native/art" ] || package_build "$native" -DCMAKE_BUILD_TYPE=None
      package_win_build "$win64" "$native/art" mingw-w64-x86_64.cmake
      package_win_build "$win32" "$native/art" mingw-w64-i686.cmake
      package_installer
      ;;
    *) echo "usage: scripts/package.sh [--from-test-builds] [deb] [deb-arm64] [zip] [zip32]" \
         "[installer]" >&2; exit 2 ;;
  esac
done
