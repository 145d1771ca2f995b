"""Fixtures for the package tests: the e2e harness (one X session per run) and the packages
that scripts/package.sh made."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import harness  # noqa: E402

# The twelve pictures and the icon of every gauge folder.
PICTURES = harness.picture_lists()["TAVRO_PICTURES"]
# The zips' programs are x86 Windows programs: Wine runs them on an x86-64 machine only.
needs_wine = pytest.mark.skipif("windows" not in harness.TARGETS,
                                reason="Wine runs the Windows builds on x86-64 only")


def set_keys(text: str, values: dict) -> str:
    """The sample INI with some keys changed, as a user edits it (comments and CRLF kept)."""
    def change(match):
        key = match.group(1)
        return f"{key}={values[key]}" if key in values else match.group(0)
    return re.sub(r"^(\w+)=[^\r\n]*", change, text, flags=re.MULTILINE)


@pytest.fixture(scope="session")
def packages_dir() -> Path:
    return Path(os.environ.get("TAVRO_PACKAGES",
                               Path(__file__).resolve().parents[2] / "build" / "packages"))


@pytest.fixture(scope="session")
def version() -> str:
    """The project's version, from the one place it is set."""
    top = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    return re.search(r"project\(TavroAltimeter VERSION (\d+\.\d+\.\d+)", top).group(1)


HOST_ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                           check=True).stdout.strip()
# The two Debian packages: the server with its page and service, and the gauge with its launcher.
DEB_NAMES = ("cockpit-server", "tavro-altimeter")


def package_version() -> str:
    """The packages' version, upstream and Debian revision, from debian/changelog."""
    changelog = Path(__file__).resolve().parents[2] / "debian" / "changelog"
    return subprocess.run(["dpkg-parsechangelog", "-l", str(changelog), "-S", "Version"],
                          capture_output=True, text=True, check=True).stdout.strip()


def deb_path(packages_dir: Path, name: str, version: str, arch: str) -> Path:
    full = package_version()
    assert full.startswith(f"{version}-"), (full, version)
    path = packages_dir / f"{name}_{full}_{arch}.deb"
    assert path.is_file(), f"no {path.name} in {packages_dir}"
    return path


@pytest.fixture(scope="session")
def deb(packages_dir, version) -> Path:
    """The gauge's package for this machine."""
    return deb_path(packages_dir, "tavro-altimeter", version, HOST_ARCH)


@pytest.fixture(scope="session")
def server_deb(packages_dir, version) -> Path:
    """The server's package for this machine."""
    return deb_path(packages_dir, "cockpit-server", version, HOST_ARCH)


def all_debs() -> list[Path]:
    """Every Debian package that scripts/package.sh made (the native ones, and cross builds')."""
    folder = Path(os.environ.get("TAVRO_PACKAGES",
                                 Path(__file__).resolve().parents[2] / "build" / "packages"))
    return sorted(p for name in DEB_NAMES for p in folder.glob(f"{name}_*.deb"))


# The Windows zips: the name's flavour and the harness target that runs its programs.
ZIP_FLAVOURS = {"win64": "windows", "win32": "win32"}


@pytest.fixture(scope="session", params=sorted(ZIP_FLAVOURS))
def zip_flavour(request) -> str:
    return request.param


@pytest.fixture(scope="session")
def zip_path(packages_dir, version, zip_flavour) -> Path:
    path = packages_dir / f"TavroAltimeter-{version}-{zip_flavour}.zip"
    assert path.is_file(), f"no {path.name} in {packages_dir}"
    return path


@pytest.fixture(scope="session")
def installer_path(packages_dir, version) -> Path:
    path = packages_dir / f"TavroAltimeter-{version}-setup.exe"
    assert path.is_file(), f"no {path.name} in {packages_dir}"
    return path


@pytest.fixture(scope="session")
def installed(deb, server_deb):
    """The tests that use the installed packages run only after run.sh installed both."""
    versions = []
    for name in DEB_NAMES:
        status = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", name],
                                capture_output=True, text=True)
        assert status.stdout.startswith("install ok installed"), \
            f"{name} is not installed (tests/packages/run.sh installs it)"
        versions.append(status.stdout.split()[-1])
    assert versions[0] == versions[1], versions
    return versions[0]


@pytest.fixture(scope="session")
def session():
    with harness.Session() as s:
        yield s
