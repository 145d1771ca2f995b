#!/usr/bin/env bash
# Installs the two Debian packages from build/packages/ as a user would (apt-get install
# ./FILE.deb, which needs root), runs the package tests against them and the Windows zip, and
# removes the packages again at the end, also when a test fails or the run is interrupted.
# test_debian13.py installs them in a minimal Debian 13 root of its own (build/debian13) too.
# usage: tests/packages/run.sh [pytest options]
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
debs=()
for name in cockpit-server tavro-altimeter; do
  deb="$root/build/packages/${name}_${version}_$(dpkg --print-architecture).deb"
  [ -f "$deb" ] || { echo "packages: no $deb (run scripts/package.sh)"; exit 1; }
  debs+=("$deb")
done

# The pixel checks draw their reference frames with the Linux build's renderer.
export TAVRO_LINUX_BUILD="${TAVRO_LINUX_BUILD:-$root/build/linux}"

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
# apt-get waits for other users of the package system on this machine.
apt_get() {
  if command -v flock >/dev/null; then
    $SUDO env DEBIAN_FRONTEND=noninteractive flock /tmp/apt.lock apt-get "$@"
  else
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get "$@"
  fi
}

# One installed copy of the package at a time: runs of these tests take turns.
exec 9>/tmp/tavro-altimeter-package-test.lock
flock 9

remove() { apt_get purge -y -q tavro-altimeter cockpit-server >/dev/null 2>&1 || true; }
trap remove EXIT
trap 'exit 130' INT TERM
mkdir -p build/pkg
if ! apt_get install -y -q --no-install-recommends "${debs[@]}" >build/pkg/install.log 2>&1; then
  cat build/pkg/install.log
  echo "packages: apt-get install failed"
  exit 1
fi
/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/packages "$@"
