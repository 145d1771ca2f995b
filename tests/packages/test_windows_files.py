"""The Windows programs as Explorer shows them (version resources and icon in both .exe files of
each zip), and the Windows installer run silently under Wine: the programs, the Start-menu entries,
the first gauge's folder, the installed gauge started from its shortcut asking the installed
server, and the uninstaller, which keeps the gauge folders. The installer holds both builds: a
64-bit Windows gets the 64-bit programs, a 32-bit one (a WINEARCH=win32 prefix of its own) the
32-bit programs, which run there."""

import os
import pwd
import re
import shutil
import subprocess
import zipfile
from pathlib import Path

import pytest

import harness
from conftest import PICTURES, needs_wine, set_keys
from harness import NETWORK_TITLE, START_TIMEOUT

pefile = pytest.importorskip("pefile")

EXES = {"TavroAltimeter.exe": "Tavro Altimeter cockpit altimeter gauge",
        "cockpit-server.exe": "Tavro Altimeter cockpit data server"}


def version_strings(pe) -> dict:
    strings = {}
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return strings


def resource_ids(pe, kind: int) -> list:
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id == kind:
            return [e.id for e in entry.directory.entries]
    return []


@pytest.mark.parametrize("exe", sorted(EXES))
def test_both_programs_carry_version_information_and_the_icon(exe, zip_path, zip_flavour,
                                                              version):
    top = f"TavroAltimeter-{version}-{zip_flavour}/"
    with zipfile.ZipFile(zip_path) as archive:
        data = archive.read(top + exe)
        icon = archive.read(top + "plane2.ico")
    pe = pefile.PE(data=data)
    fixed = pe.VS_FIXEDFILEINFO[0]
    numbers = [int(n) for n in version.split(".")] + [0]
    for ms, ls in ((fixed.FileVersionMS, fixed.FileVersionLS),
                   (fixed.ProductVersionMS, fixed.ProductVersionLS)):
        assert [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF] == numbers
    strings = version_strings(pe)
    assert strings["ProductName"] == "Tavro Altimeter"
    assert strings["ProductVersion"] == strings["FileVersion"] == version
    assert strings["FileDescription"] == EXES[exe]
    assert strings["OriginalFilename"] == exe
    # The icon group (RT_GROUP_ICON) that Explorer shows, with every image of plane2.ico.
    assert resource_ids(pe, 14) == [1]
    images_in_file = int.from_bytes(icon[4:6], "little")
    assert len(resource_ids(pe, 3)) == images_in_file > 0


# The program folder after an install, and the PE machine types of its programs.
INSTALLED_PROGRAM_FILES = ["TavroAltimeter.exe", "cockpit-server.exe", "README.txt",
                           "VELQOAlti.INI.example", "uninstall.exe", "web"] + PICTURES
X64, X86 = 0x8664, 0x014C


def machines(folder: Path) -> dict:
    return {exe: pefile.PE(str(folder / exe), fast_load=True).FILE_HEADER.Machine for exe in EXES}


def wine_user_dir(session) -> Path:
    prefix = Path(session.env["WINEPREFIX"])
    return prefix / "drive_c" / "users" / pwd.getpwuid(os.getuid()).pw_name


def run_windows(session, argv, timeout=300) -> int:
    proc = session.start_program("windows", argv)
    try:
        return proc.wait(timeout=timeout)
    finally:
        proc.stop()


def read_shortcut(path: Path) -> dict:
    """Target, working folder and arguments of a .lnk file (the Shell Link format)."""
    data = path.read_bytes()
    u16 = lambda at: int.from_bytes(data[at:at + 2], "little")
    u32 = lambda at: int.from_bytes(data[at:at + 4], "little")
    assert u32(0) == 0x4C, "not a shell link"
    flags = u32(0x14)
    at = 0x4C
    if flags & 0x01:  # an item id list: skipped
        at += 2 + u16(at)
    target = None
    if flags & 0x02:  # link info: the local base path of the target
        base = at + u32(at + 16)
        target = data[base:data.index(b"\0", base)].decode("latin-1")
        at += u32(at)
    unicode = bool(flags & 0x80)
    strings = {}
    for bit, name in ((0x04, "name"), (0x08, "relative"), (0x10, "folder"), (0x20, "arguments"),
                      (0x40, "icon")):
        if flags & bit:
            count = u16(at)
            size = count * (2 if unicode else 1)
            raw = data[at + 2:at + 2 + size]
            # Some writers count a terminating zero in: it is no part of the string.
            strings[name] = raw.decode("utf-16-le" if unicode else "latin-1").rstrip("\0")
            at += 2 + size
    return {"target": target, "folder": strings.get("folder"),
            "arguments": strings.get("arguments", "")}


def unix_path(session, windows_path: str) -> Path:
    drive, rest = windows_path.split(":", 1)
    return Path(session.env["WINEPREFIX"]) / "dosdevices" / f"{drive.lower()}:" / \
        rest.replace("\\", "/").lstrip("/")


def estimated_size_kib(session) -> int:
    """The installed size that the installer told Windows' list of programs, in KiB (asked of
    the running registry: the prefix's files have it only once the wineserver writes them)."""
    query = session.start_program("windows", [
        "reg.exe", "query", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall"
        r"\TavroAltimeter", "/v", "EstimatedSize"])
    assert query.wait(120) == 0
    query.wait_output()
    return int(re.search(r"EstimatedSize\s+REG_DWORD\s+0x([0-9a-fA-F]+)",
                         query.stdout_text()).group(1), 16)


def folder_kib(folder: Path) -> float:
    return sum(p.stat().st_size for p in folder.rglob("*") if p.is_file()) / 1024


def gauge_asks_the_installed_server(session, target, server_exe, gauge_exe, folder, ini,
                                    extra_env=None):
    """Starts the installed server (a port of the system's choosing), points the INI at it and
    starts the installed gauge in its folder: the gauge shows the network title, the server logs
    its altitude request, and Escape ends the gauge with status 0. Both are stopped after."""
    server = session.start_program(target, [server_exe, "--listen", "127.0.0.1", "--port", "0",
                                            "--verbose", "--source", "demo"],
                                   extra_env=extra_env)
    gauge = None
    try:
        port = str(harness.wait_listening(server, START_TIMEOUT, "the installed server"))
        ini.write_bytes(set_keys(ini.read_bytes().decode("latin-1"),
                                 {"VELQOPORT": port}).encode("latin-1"))
        started = session.start_program(target, [gauge_exe], cwd=folder, extra_env=extra_env)
        gauge = harness.Gauge(session, target, Path(folder), started)
        gauge.wait_window(START_TIMEOUT)
        harness.wait_until(lambda: gauge.title() == NETWORK_TITLE, 60, "the network title")
        harness.wait_until(lambda: '"13092,4,1"' in server.stderr_text(), 60,
                           "the server to log the gauge's altitude request")
        gauge.key("Escape", ends_program=True)
        assert gauge.wait_exit() == 0
    finally:
        if gauge:
            gauge.stop()
        server.stop()


@needs_wine
def test_installer_runs_silently_the_gauge_starts_from_its_shortcut_and_the_uninstaller_keeps_the_gauges(
        session, installer_path):
    session.start_program("windows", ["cmd.exe", "/c", "exit"]).wait(120)  # the prefix is made
    user = wine_user_dir(session)
    programs = user / "AppData" / "Local" / "Programs" / "Tavro Altimeter"
    gauges = user / "AppData" / "Roaming" / "Tavro Altimeter"
    menu = user / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / \
        "Tavro Altimeter"
    assert not programs.exists() and not gauges.exists(), "left over from an earlier run"
    try:
        assert run_windows(session, [installer_path, "/S"]) == 0
        installed = sorted(p.name for p in programs.iterdir())
        assert installed == sorted(INSTALLED_PROGRAM_FILES)
        assert (programs / "web" / "index.html.gz").is_file()
        # A 64-bit Windows gets the 64-bit programs.
        assert machines(programs) == {exe: X64 for exe in EXES}
        folder = gauges / "default"
        assert sorted(p.name for p in folder.iterdir()) == sorted(PICTURES + [harness.INI_NAME])
        assert harness.read_ini(folder) == {
            ("LAN", "USELAN"): "Y", ("LAN", "VELQOSERVER"): "127.0.0.1",
            ("LAN", "VELQOPORT"): "8090", ("DISPLAY", "FPS"): "30"}
        gauge_link = read_shortcut(menu / "Tavro Altimeter.lnk")
        server_link = read_shortcut(menu / "Cockpit server.lnk")
        assert unix_path(session, gauge_link["target"]).resolve() == \
            (programs / "TavroAltimeter.exe").resolve()
        assert unix_path(session, gauge_link["folder"]).resolve() == folder.resolve()
        assert unix_path(session, server_link["target"]).resolve() == \
            (programs / "cockpit-server.exe").resolve()
        assert server_link["arguments"] == "--source sim"
        # The size shown before the install (the one build that fits, not both, and the
        # pictures of the first gauge) is what went onto the disk.
        assert estimated_size_kib(session) == pytest.approx(
            folder_kib(programs) + folder_kib(folder), rel=0.05)

        # The installed server, and the installed gauge from its Start-menu entry, pointed at
        # that server's port (a port of the system's choosing here).
        ini = folder / harness.INI_NAME
        gauge_asks_the_installed_server(session, "windows", programs / "cockpit-server.exe",
                                        unix_path(session, gauge_link["target"]),
                                        unix_path(session, gauge_link["folder"]), ini)
        kept = ini.read_bytes()

        # The uninstaller removes the programs and the entries (it runs from a copy of itself,
        # so its end is awaited in the folders) and keeps the gauge folder as it was.
        assert run_windows(session, [programs / "uninstall.exe", "/S"]) == 0
        harness.wait_until(lambda: not programs.exists() and not menu.exists(), 120,
                           "the programs and the Start-menu entries to go")
        assert ini.read_bytes() == kept
        assert sorted(p.name for p in folder.iterdir()) == sorted(PICTURES + [harness.INI_NAME])

        # Installed again over the kept folder: the user's settings stay.
        assert run_windows(session, [installer_path, "/S"]) == 0
        assert ini.read_bytes() == kept
        assert run_windows(session, [programs / "uninstall.exe", "/S"]) == 0
        harness.wait_until(lambda: not programs.exists(), 120, "the programs to go")
    finally:
        shutil.rmtree(programs, ignore_errors=True)
        shutil.rmtree(gauges, ignore_errors=True)
        shutil.rmtree(menu, ignore_errors=True)


@pytest.fixture
def wine32_prefix(tmp_path):
    """A fresh prefix of a 32-bit Windows (WINEARCH=win32), with its own wineserver kept running
    and ended at the end; the environment for its programs."""
    prefix = tmp_path / "win32-prefix"
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEARCH="win32")
    env.setdefault("WINEDEBUG", "-all")
    env.setdefault("WINEDLLOVERRIDES", "mscoree=d;mshtml=d")
    quiet = dict(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL)
    # Made whole (the server that made it ended first); then one server that stays, with its
    # output away from the pipes of the programs started later.
    harness.make_wine_prefix(env)
    subprocess.run(["wineserver", "-p"], timeout=120, check=True, **quiet)
    assert "#arch=win32" in (prefix / "system.reg").read_text(errors="replace")
    yield {"WINEPREFIX": str(prefix), "WINEARCH": "win32"}
    harness.end_wine_prefix(env)


@needs_wine
def test_installer_on_32_bit_windows_installs_the_32_bit_programs_which_run(
        session, installer_path, wine32_prefix):
    prefix = Path(wine32_prefix["WINEPREFIX"])
    user = prefix / "drive_c" / "users" / pwd.getpwuid(os.getuid()).pw_name
    programs = user / "AppData" / "Local" / "Programs" / "Tavro Altimeter"
    folder = user / "AppData" / "Roaming" / "Tavro Altimeter" / "default"

    def run32(argv, **kwargs):
        return session.start_program("win32", argv, extra_env=wine32_prefix, **kwargs)

    installer = run32([installer_path, "/S"])
    try:
        assert installer.wait(timeout=300) == 0
    finally:
        installer.stop()
    assert sorted(p.name for p in programs.iterdir()) == sorted(INSTALLED_PROGRAM_FILES)
    assert machines(programs) == {exe: X86 for exe in EXES}

    # The installed 32-bit server and gauge, in the gauge's folder, asking that server.
    gauge_asks_the_installed_server(session, "win32", programs / "cockpit-server.exe",
                                    programs / "TavroAltimeter.exe", folder,
                                    folder / harness.INI_NAME, extra_env=wine32_prefix)
