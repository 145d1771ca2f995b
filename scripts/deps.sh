#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, if any is missing.
# On amd64 that includes Wine for the Windows builds' tests (wine64 for the x86-64 build, wine32
# from the i386 architecture for the 32-bit one, with the i386 X and OpenGL libraries that Wine
# loads at run time), and the arm64 cross toolchain with the arm64 multiarch libraries (i386 and
# arm64 are added as foreign architectures for them). On an arm64 machine the native build is the
# arm64 one: no cross toolchain, and no Wine, which runs the Windows builds only on x86-64.
set -euo pipefail
packages=(
  build-essential cmake pkg-config git
  libsdl2-dev libsdl2-image-dev libx11-dev libgl1-mesa-dev libglu1-mesa-dev libgl1-mesa-dri
  libegl-dev libegl1-mesa-dev libosmesa6-dev libstb-dev
  libcairo2-dev fonts-dejavu-core
  googletest libgtest-dev libgmock-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix
  xvfb openbox xdotool x11-utils xauth imagemagick
  clang libclang-rt-14-dev llvm
  python3 python3-pytest python3-pil python3-numpy wmctrl
  procps psmisc iproute2 util-linux
  dpkg-dev file lintian unzip desktop-file-utils man-db
  emscripten chromium chromium-driver firefox-esr libboost1.81-dev
  nsis python3-pefile systemd
)
# FlightGear (about 1.3 GB with its data) for the end-to-end test against the real simulator,
# only when asked for: TAVRO_WITH_FLIGHTGEAR=1 ./test
if [ "${TAVRO_WITH_FLIGHTGEAR:-0}" = "1" ]; then
  packages+=(flightgear dbus-daemon)
fi
host=$(dpkg --print-architecture)
if [ "$host" = amd64 ]; then
  packages+=(wine64 wine)
  # Wine loads these with dlopen (its recommendations), so they are named here: the window,
  # the keyboard and OpenGL of the 32-bit programs.
  packages+=(
    wine32:i386 libgl1:i386 libgl1-mesa-dri:i386 libxrender1:i386 libxrandr2:i386 libxi6:i386
    libxcursor1:i386 libxinerama1:i386 libxxf86vm1:i386 libxcomposite1:i386 libxfixes3:i386
  )
fi
if [ "$host" != arm64 ]; then
  # Every arm64 library here is Multi-Arch: same, installed beside the amd64 one of the same
  # version (apt upgrades the amd64 one where the archive has moved on; it removes nothing).
  packages+=(
    qemu-user g++-aarch64-linux-gnu
    libsdl2-dev:arm64 libsdl2-image-dev:arm64 libx11-dev:arm64 libgl1-mesa-dev:arm64
    libglu1-mesa-dev:arm64
    libgl1-mesa-dri:arm64 libegl-dev:arm64 libegl1-mesa-dev:arm64 libegl-mesa0:arm64
  )
fi
missing=()
for p in "${packages[@]}"; do
  # Installed, or installed with triggers still to run (for a moment after another install
  # touched its files: a desktop entry, a man page).
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null |
    grep -qE "^install ok (installed|triggers-pending|triggers-awaited)$" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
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
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${lock[@]}" install -y -q \
    --no-install-recommends "${missing[@]}"
fi
