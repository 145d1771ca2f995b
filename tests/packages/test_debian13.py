"""The packages on a minimal Debian 13: a root made with debootstrap (--variant=minbase trixie,
from the Debian mirror this machine's apt uses), kept in build/debian13 and made once. There the
amd64 packages install with apt-get, the installed server answers, the installed gauge started
by its launcher in a window of this session's X server shows the server's values, the arm64
packages' dependencies resolve against Debian 13's arm64 packages, and purging leaves nothing.

Each command runs chrooted in a mount namespace of its own, where /proc, /dev and the X
server's socket folder are mounted for it: the mounts end with the namespace, so none is ever
left on the root."""

import os
import re
import shutil
import socket
import subprocess
from pathlib import Path

import pytest

import gauge_pixels
import harness
from conftest import DEB_NAMES, HOST_ARCH, deb_path
from harness import START_TIMEOUT

ROOT_DIR = Path(__file__).resolve().parents[2] / "build" / "debian13"
ROOT = ROOT_DIR / "root"
READY = ROOT_DIR / "ready"
SUITE = "trixie"
# What a finished root holds; a root made for other contents is made again.
READY_TEXT = f"{SUITE} minbase, systemd, arm64\n"
ALTITUDE, PRESSURE = 4270, 16208  # feet; millibars x 16 (1013 mb)

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="debootstrap and chroot need root"),
    pytest.mark.skipif(HOST_ARCH != "amd64", reason="the root is an amd64 one"),
]


def run(argv, timeout=1800, check=True, **kwargs) -> subprocess.CompletedProcess:
    result = subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                            stdin=subprocess.DEVNULL, **kwargs)
    if check and result.returncode != 0:
        raise AssertionError(f"{argv} failed ({result.returncode}):\n"
                             f"{result.stdout[-4000:]}\n{result.stderr[-4000:]}")
    return result


def in_root(*argv) -> list[str]:
    """The command line that runs argv chrooted in the root, in a mount namespace of its own.
    Each step execs the next, so the pid of the process started is the program's."""
    script = ('set -e; r="$1"; shift; mount -t proc proc "$r/proc"; mount --rbind /dev "$r/dev"; '
              'mkdir -p "$r/tmp/.X11-unix"; mount --bind /tmp/.X11-unix "$r/tmp/.X11-unix"; '
              'exec chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root '
              'LANG=C.UTF-8 "$@"')
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
            str(ROOT), *argv]


def apt_in_root(*args, timeout=1800) -> subprocess.CompletedProcess:
    return run(in_root("env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-q",
                       "-o", "Acquire::Retries=3", *args), timeout=timeout)


def host_mirror() -> str:
    """The Debian mirror of this machine's apt sources: the first main archive (not the
    security one) in sources.list or sources.list.d."""
    sources = [Path("/etc/apt/sources.list")] + sorted(Path("/etc/apt/sources.list.d").glob("*"))
    for path in sources:
        if not path.is_file():
            continue
        text = path.read_text(errors="replace")
        if path.suffix == ".sources":
            for stanza in re.split(r"\n\s*\n", text):
                fields = dict(re.findall(r"^([\w-]+):\s*(.*)$", stanza, re.M))
                if "debian-archive-keyring" in fields.get("Signed-By", "") or \
                        re.search(r"/debian/?$", fields.get("URIs", "")):
                    for uri in fields.get("URIs", "").split():
                        if "security" not in uri:
                            return uri
        else:
            for line in text.splitlines():
                m = re.match(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+\S+\s+.*\bmain\b", line)
                if m and "security" not in m.group(1) and re.search(r"/debian/?$", m.group(1)):
                    return m.group(1)
    pytest.fail("no Debian mirror in this machine's apt sources")


def leftover_mounts() -> list[str]:
    return [line.split()[1] for line in Path("/proc/mounts").read_text().splitlines()
            if line.split()[1].startswith(str(ROOT_DIR))]


def make_root():
    """The minimal Debian 13 root, once: debootstrap into a new folder that becomes the root
    only when it is complete, with systemd (whose systemctl enables the service, as on a
    machine) and the arm64 architecture added for the simulated installs."""
    if READY.is_file() and READY.read_text() == READY_TEXT:
        return
    new = ROOT_DIR / "root.new"
    for mount in sorted(leftover_mounts(), reverse=True):
        run(["umount", "-l", mount], check=False)
    shutil.rmtree(new, ignore_errors=True)
    shutil.rmtree(ROOT, ignore_errors=True)
    ROOT_DIR.mkdir(parents=True, exist_ok=True)
    try:
        run(["debootstrap", "--variant=minbase", SUITE, str(new), host_mirror()], timeout=1800)
    finally:
        # debootstrap mounts /proc and /sys in the root while it works.
        for mount in sorted(leftover_mounts(), reverse=True):
            run(["umount", "-l", mount], check=False)
    new.rename(ROOT)
    apt_in_root("update")
    apt_in_root("install", "-y", "--no-install-recommends", "systemd")
    run(in_root("dpkg", "--add-architecture", "arm64"))
    apt_in_root("update")
    READY.write_text(READY_TEXT)


@pytest.fixture(scope="module")
def root_debs(packages_dir, version):
    """The root with the amd64 packages installed from a folder in it, as a user installs
    downloaded files."""
    make_root()
    folder = ROOT / "tmp" / "debs"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    names = []
    for name in DEB_NAMES:
        for arch in ("amd64", "arm64"):
            shutil.copy(deb_path(packages_dir, name, version, arch), folder)
        names.append(deb_path(packages_dir, name, version, "amd64").name)
    apt_in_root("update")
    apt_in_root("install", "-y", "--no-install-recommends", *[f"/tmp/debs/{n}" for n in names])
    try:
        yield folder
    finally:
        run(in_root("env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-q", "purge", "-y",
                    *DEB_NAMES), check=False)
        shutil.rmtree(folder, ignore_errors=True)


def start_server(session) -> tuple[harness.Process, int]:
    server = session.start_program("linux", in_root(
        "cockpit-server", "--listen", "127.0.0.1", "--port", "0", "--source", "demo",
        "--altitude", str(ALTITUDE), "--pressure", str(PRESSURE)))
    return server, harness.wait_listening(server, START_TIMEOUT, "the server in the root")


def ask(port: int, request: bytes) -> bytes:
    with socket.create_connection(("127.0.0.1", port), timeout=30) as peer:
        peer.sendall(request + b"\0")
        reply = b""
        while not reply.endswith(b"\0"):
            chunk = peer.recv(64)
            assert chunk, reply
            reply += chunk
    return reply[:-1]


def test_installed_server_answers_and_the_launchers_gauge_shows_its_values(session, root_debs):
    server, port = start_server(session)
    gauge = None
    try:
        assert ask(port, b"13092,4,1") == str(ALTITUDE).encode()
        proc = session.start_program("linux", in_root(
            "env", f"DISPLAY={session.env['DISPLAY']}", "tavro-altimeter", "--server",
            f"127.0.0.1:{port}", "trixie"))
        gauge = harness.Gauge(session, "linux",
                              ROOT / "root" / ".config" / "tavro-altimeter" / "trixie", proc)
        gauge.wait_window(START_TIMEOUT)
        harness.wait_until(lambda: "[NETWORK]" in gauge.title(), 60, "the network title")
        # Drawn in the root by its own Mesa, compared with the reference frame of this
        # machine's build: the counter, the needle and both readouts must agree.
        score = harness.wait_until(
            lambda: (lambda ok_score: ok_score[1] if ok_score[0] else None)(
                gauge_pixels.gauge_matches(gauge.capture_client(), ALTITUDE, PRESSURE)),
            60, "the gauge in the root to show the server's values")
        assert score < gauge_pixels.THRESHOLD
        gauge.key("Escape", ends_program=True)
        assert gauge.wait_exit() == 0
    finally:
        if gauge:
            gauge.stop()
            shutil.rmtree(gauge.run_dir, ignore_errors=True)
        server.stop()


def test_arm64_packages_resolve_against_debian13_arm64(root_debs):
    arm64 = sorted(p.name for p in root_debs.glob("*_arm64.deb"))
    assert len(arm64) == len(DEB_NAMES)
    result = apt_in_root("install", "--simulate", "--no-install-recommends",
                         *[f"/tmp/debs/{n}" for n in arm64])
    installs = [line for line in result.stdout.splitlines() if line.startswith("Inst ")]
    for name in DEB_NAMES:
        assert any(line.startswith(f"Inst {name}:arm64 ") for line in installs), installs
    # Everything they pull in is an arm64 (or architecture-independent) package.
    assert all(re.search(r"\[(arm64|all)\]\)( \[.*\])?$", line) for line in installs), installs


def our_traces() -> list[str]:
    """Every path in the root that names one of the packages, and their users and groups. The
    users' homes are left out: the gauges' folders there are the users' own and stay."""
    skip = {ROOT / d for d in ("proc", "dev", "sys", "run", "tmp", "var/cache/apt",
                               "var/lib/apt/lists", "var/log", "root", "home")}
    found = []
    for folder, dirs, files in os.walk(ROOT):
        here = Path(folder)
        dirs[:] = [d for d in dirs if here / d not in skip]
        for name in dirs + files:
            if any(package in name for package in DEB_NAMES):
                found.append("/" + str((here / name).relative_to(ROOT)))
    for table in ("etc/passwd", "etc/group", "etc/shadow"):
        found += [f"{table}: {line}" for line in (ROOT / table).read_text().splitlines()
                  if any(package in line for package in DEB_NAMES)]
    return found


def unit_links() -> list[str]:
    """The links to the unit under the root's /etc/systemd (links whose target is a path of the
    root, not of this machine: found by name, never followed)."""
    return [os.path.join(folder, name) for folder, dirs, files in os.walk(ROOT / "etc" / "systemd")
            for name in dirs + files if name.startswith("cockpit-server")]


def test_enabled_service_then_purge_leaves_nothing(root_debs):
    owned = run(in_root("dpkg-query", "-L", *DEB_NAMES)).stdout.split()
    files = [p for p in owned if not (ROOT / p.lstrip("/")).is_dir()]
    assert "/etc/default/cockpit-server" in files
    # Installed off: no link to the unit until the administrator enables it.
    assert unit_links() == []
    run(in_root("systemctl", "enable", "cockpit-server"))
    assert unit_links() != []
    apt_in_root("purge", "-y", *DEB_NAMES)
    assert [p for p in files if os.path.lexists(ROOT / p.lstrip("/"))] == []
    assert our_traces() == []
    # Installed again for the fixture's own purge at the end.
    names = sorted(p.name for p in root_debs.glob("*_amd64.deb"))
    apt_in_root("install", "-y", "--no-install-recommends", *[f"/tmp/debs/{n}" for n in names])
