"""The packages as a user meets them: the two Debian packages (the server's and the gauge's)
installed with apt-get and the gauge started by its launcher (two gauges of a panel, each in its
own folder), lintian on the .debs, the arm64 .debs of the cross build beside them, and the Windows zips (64-bit and 32-bit) unpacked into a fresh
folder and started there under Wine."""

import gzip
import os
import pwd
import re
import shutil
import subprocess
import tempfile
import zipfile
from pathlib import Path

import pytest

import harness
from conftest import (DEB_NAMES, HOST_ARCH, PICTURES, ZIP_FLAVOURS, all_debs, deb_path, needs_wine,
                      package_version, set_keys)
from harness import FSUIPC_TITLE, NETWORK_TITLE, START_TIMEOUT, wait_ini

LAUNCHER = "/usr/bin/tavro-altimeter"
SERVER = "/usr/bin/cockpit-server"
GAUGE = "/usr/libexec/tavro-altimeter/TavroAltimeter"
SERVICE = "/usr/lib/systemd/system/cockpit-server.service"
DEFAULTS = "/etc/default/cockpit-server"
# What the launcher writes into a new gauge's folder: the cockpit server of this computer,
# paced to 30 frames a second.
SEEDED_INI = {("LAN", "USELAN"): "Y", ("LAN", "VELQOSERVER"): "127.0.0.1",
              ("LAN", "VELQOPORT"): "8090", ("DISPLAY", "FPS"): "30"}
PICTURES_DIR = Path("/usr/share/tavro-altimeter")
# The gauge page that the server serves to browsers, each file as its gzip copy but the
# icons and the manifest that names them.
WEB_FILES = sorted(["index.html", "gauge.js", "TavroAltimeter.js", "TavroAltimeter.wasm",
                    "TavroAltimeter.data"])
WEB_FILES = sorted([name + ".gz" for name in WEB_FILES] +
                   ["icon-64.png", "icon-128.png", "icon-256.png", "manifest.json"])


def run(argv, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(argv, capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL, **kwargs)


def launcher_env(config_home: Path | None, home: Path | None = None) -> dict:
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_CONFIG_HOME", "HOME")}
    if config_home is not None:
        env["XDG_CONFIG_HOME"] = str(config_home)
    if home is not None:
        env["HOME"] = str(home)
    return env


def tree(path: Path) -> list[str]:
    return sorted(str(p.relative_to(path)) for p in path.rglob("*")) if path.exists() else []


# ---- The Debian package ----------------------------------------------------------------------

# What each package holds: the server with its page, unit and options; the gauge with its
# launcher, pictures, desktop files and the README of an installed system.
PACKAGE_FILES = {
    "cockpit-server": {SERVER, SERVICE, DEFAULTS, "/usr/share/man/man1/cockpit-server.1.gz",
                       "/usr/share/doc/cockpit-server/copyright",
                       "/usr/share/doc/cockpit-server/changelog.Debian.gz"}
    | {f"{PICTURES_DIR}/web/{name}" for name in WEB_FILES},
    "tavro-altimeter": {LAUNCHER, GAUGE, "/usr/share/applications/tavro-altimeter.desktop",
                        "/usr/share/man/man1/tavro-altimeter.1.gz",
                        "/usr/share/doc/tavro-altimeter/copyright",
                        "/usr/share/doc/tavro-altimeter/changelog.Debian.gz",
                        "/usr/share/doc/tavro-altimeter/README",
                        "/usr/share/doc/tavro-altimeter/VELQOAlti.INI.example"}
    | {f"{PICTURES_DIR}/{name}" for name in PICTURES}
    | {f"/usr/share/icons/hicolor/{s}x{s}/apps/tavro-altimeter.png" for s in (16, 32, 48, 256)},
}


def deb_files(deb: Path) -> dict[str, str]:
    """The files of a package, each with its mode; a unit under /lib counts as under /usr/lib
    (the same place on a merged /usr)."""
    files = {}
    for line in run(["dpkg-deb", "-c", str(deb)], check=True).stdout.splitlines():
        path = line.split()[-1].lstrip(".")
        if path.startswith("/lib/"):
            path = "/usr" + path
        files[path.rstrip("/") or "/"] = line.split()[0]
    return files


@pytest.mark.parametrize("name", DEB_NAMES)
def test_each_deb_holds_its_own_files_with_computed_dependencies(name, packages_dir, version):
    deb = deb_path(packages_dir, name, version, HOST_ARCH)
    modes = deb_files(deb)
    files = {path for path, mode in modes.items() if not mode.startswith("d")}
    assert PACKAGE_FILES[name] <= files, sorted(PACKAGE_FILES[name] - files)
    other, = set(DEB_NAMES) - {name}
    assert not PACKAGE_FILES[other] & files, sorted(PACKAGE_FILES[other] & files)
    # Programs executable, everything else not.
    for path in files:
        expected = "-rwxr-xr-x" if path in (LAUNCHER, SERVER, GAUGE) else "-rw-r--r--"
        assert modes[path] == expected, path

    field = lambda key: run(["dpkg-deb", "-f", str(deb), key], check=True).stdout.strip()
    assert field("Package") == name
    assert field("Architecture") == HOST_ARCH
    depends = field("Depends")
    depended = set(re.findall(r"(?:^|, |\| )([a-z0-9][a-z0-9+.-]+)", depends))
    conffiles = subprocess.run(["dpkg-deb", "-I", str(deb), "conffiles"], capture_output=True,
                               text=True).stdout.split()
    if name == "tavro-altimeter":
        # dpkg-shlibdeps found the libraries the programs link; libgl1 is loaded at run time by
        # SDL, not linked: named by hand.
        assert {"libc6", "libsdl2-2.0-0", "libsdl2-image-2.0-0", "libstdc++6", "libgl1"} <= \
            depended, depends
        assert field("Recommends") == "cockpit-server"
        assert conffiles == []
    else:
        # A headless machine that only serves needs no window system.
        assert {"libc6", "libstdc++6"} <= depended, depends
        assert not [d for d in depended if re.match(r"lib(sdl|gl|opengl|egl|x11|glu)", d)], depends
        # The options file of the service is the administrator's: a conffile.
        assert conffiles == [DEFAULTS]


def test_installed_readme_speaks_of_installed_paths_and_commands(installed):
    readme = Path("/usr/share/doc/tavro-altimeter/README").read_text()
    for word in ("./run", "./test", "build/", "scripts/"):
        assert word not in readme, word
    for path in re.findall(r"(/(?:usr|etc)/[\w./-]+)", readme):
        assert Path(path.rstrip(".")).exists(), path


@pytest.mark.parametrize("any_deb", all_debs(), ids=lambda p: p.name)
def test_lintian_reports_no_errors(any_deb):
    result = run(["lintian", "--fail-on", "error", "--display-info", str(any_deb)])
    print(result.stdout)
    tags = [line for line in result.stdout.splitlines() if re.match(r"^[EW]: ", line)]
    assert not [t for t in tags if t.startswith("E: ")], result.stdout
    assert result.returncode == 0, result.stdout + result.stderr
    # The one warning it may give: a first Debian revision that closes no bug report.
    assert all("initial-upload-closes-no-bugs" in t for t in tags), tags


def test_installed_desktop_entry_icon_and_man_pages_are_well_formed(installed):
    desktop = Path("/usr/share/applications/tavro-altimeter.desktop")
    result = run(["desktop-file-validate", str(desktop)])
    assert result.returncode == 0 and not result.stdout.strip(), result.stdout
    entry = dict(line.split("=", 1) for line in desktop.read_text().splitlines() if "=" in line)
    assert entry["Exec"].split()[0] == "tavro-altimeter"
    assert Path(f"/usr/share/icons/hicolor/48x48/apps/{entry['Icon']}.png").is_file()
    from PIL import Image
    for size in (16, 48, 256):
        icon = Image.open(f"/usr/share/icons/hicolor/{size}x{size}/apps/tavro-altimeter.png")
        assert icon.size == (size, size) and icon.mode == "RGBA"
        # A plane on a disc with transparent corners.
        assert icon.getpixel((0, 0))[3] == 0 and icon.getpixel((size // 2, size // 2))[3] == 255
    for page in ("tavro-altimeter", "cockpit-server"):
        path = f"/usr/share/man/man1/{page}.1.gz"
        result = run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", path],
                     env={**os.environ, "MANWIDTH": "80", "LC_ALL": "C.UTF-8"})
        assert result.returncode == 0 and not result.stderr.strip(), f"{page}: {result.stderr}"
        text = gzip.decompress(Path(path).read_bytes()).decode()
        assert "@" not in text, f"{page}: a placeholder was left"


def page_of(port) -> bytes:
    import urllib.request
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(f"http://127.0.0.1:{port}/", timeout=30) as response:
        assert response.status == 200
        return response.read()


def test_installed_server_serves_the_gauge_page_without_options(session, installed):
    server = session.start_program("linux", [SERVER, "--listen", "127.0.0.1", "--port", "0"])
    try:
        port = harness.wait_listening(server, START_TIMEOUT, "the server")
        assert b"<canvas" in page_of(port)
        assert f"serving the gauge page from {PICTURES_DIR}/web" in server.stderr_text()
    finally:
        server.stop()


def test_versions_of_the_launcher_server_and_package_agree(installed, version):
    assert installed == package_version() and installed.startswith(f"{version}-")
    assert run([LAUNCHER, "--version"]).stdout.strip() == f"tavro-altimeter {version}"
    assert run([SERVER, "--version"]).stdout.strip() == f"cockpit-server {version}"
    assert run([GAUGE, "--version"]).stdout.strip() == f"TavroAltimeter {version}"


# ---- The launcher: two gauges of a panel -----------------------------------------------------

def start_named(session, name, config_home):
    folder = config_home / "tavro-altimeter" / name
    proc = session.start_program("linux", [LAUNCHER, name],
                                 extra_env={"XDG_CONFIG_HOME": str(config_home)})
    # The launcher replaces itself with the gauge: the window belongs to its pid.
    return harness.Gauge(session, "linux", folder, proc)


def test_two_named_gauges_keep_their_own_folders_and_settings(session, installed, tmp_path):
    config = tmp_path / "config"
    left = start_named(session, "panel1", config)
    right = start_named(session, "panel2", config)
    try:
        windows = {left.wait_window(START_TIMEOUT), right.wait_window(START_TIMEOUT)}
        assert len(windows) == 2
        # A new gauge asks the cockpit server of this computer (none runs here: it keeps
        # trying), paced.
        for gauge in (left, right):
            assert gauge.title().startswith(harness.GAUGE_TITLE_PREFIX)
            assert "[FSUIPC]" not in gauge.title()
            # Made on first use: every installed picture linked, and the seeded INI.
            for name in PICTURES:
                link = gauge.run_dir / name
                assert link.is_symlink() and link.resolve() == PICTURES_DIR / name, link
            assert gauge.ini() == SEEDED_INI
        assert tree(config / "tavro-altimeter") == sorted(
            [f"panel{n}" for n in (1, 2)] +
            [f"panel{n}/{p}" for n in (1, 2) for p in PICTURES + [harness.INI_NAME]])
        # The desktop entry's StartupWMClass names the gauge's window class.
        entry = Path("/usr/share/applications/tavro-altimeter.desktop").read_text()
        wm_class = session.run_x(["xprop", "-id", str(left.wait_window()), "WM_CLASS"])
        assert re.search(r"^StartupWMClass=(.*)$", entry, re.M).group(1) in \
            re.findall(r'"([^"]*)"', wm_class)

        # A position step in one, a size step in the other: each lands in its own INI only.
        # A step is stored before its window is made anew: each gauge's new window must be up
        # before a key goes to the other one, or the focus can still be on its way.
        left.key("F11")
        left.key("Right")
        wait_ini(left, {("WINDOW", "X"): "1"})
        left.wait_geometry(lambda g: (g.x, g.y) == (1, 0))
        right.key("F9")
        right.key("Down")
        wait_ini(right, {("WINSIZE", "HEIGHT"): "401"})
        right.wait_geometry(lambda g: g.height == 401)
        left.key("Right")
        wait_ini(left, {("WINDOW", "X"): "2"})
        assert left.ini().get(("WINSIZE", "HEIGHT")) in (None, "400")
        assert right.ini().get(("WINDOW", "X")) in (None, "0")

        listed = run([LAUNCHER, "--list"], env=launcher_env(config)).stdout.split()
        assert listed == ["panel1", "panel2"]
        for gauge in (left, right):
            gauge.key("Escape", ends_program=True)
            assert gauge.wait_exit() == 0
    finally:
        left.stop()
        right.stop()

    # Started again, a gauge finds its folder as it left it and opens where it was stored.
    again = start_named(session, "panel1", config)
    try:
        again.wait_geometry(lambda g: (g.x, g.y) == (2, 0), timeout=START_TIMEOUT)
        assert again.ini()[("WINDOW", "X")] == "2"
        again.key("Escape", ends_program=True)
        assert again.wait_exit() == 0
    finally:
        again.stop()


def test_first_use_relinks_what_is_missing_and_keeps_the_users_own_pictures(
        session, installed, tmp_path):
    config = tmp_path / "config"
    folder = config / "tavro-altimeter" / "custom"
    folder.mkdir(parents=True)
    own = folder / "press.bmp"
    shutil.copyfile(PICTURES_DIR / "press.bmp", own)  # the user's own copy of a picture
    (folder / "neg.txr").symlink_to(tmp_path / "moved-away" / "neg.txr")  # a dangling link
    (folder / harness.INI_NAME).write_text("[WINDOW]\nX=30\nY=20\n")
    gauge = start_named(session, "custom", config)
    try:
        gauge.wait_geometry(lambda g: (g.x, g.y) == (30, 20), timeout=START_TIMEOUT)
        assert own.is_file() and not own.is_symlink()
        assert (folder / "neg.txr").resolve() == PICTURES_DIR / "neg.txr"
        assert all((folder / name).exists() for name in PICTURES)
        assert (folder / harness.INI_NAME).read_text() == "[WINDOW]\nX=30\nY=20\n"
    finally:
        gauge.stop()


def test_cmake_install_under_another_prefix_gives_a_launcher_that_finds_its_gauge(
        session, tmp_path):
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    # The CMake build that dpkg-buildpackage made the packages from (scripts/package.sh).
    gnu_type = run(["dpkg-architecture", "-qDEB_HOST_GNU_TYPE"], check=True).stdout.strip()
    build = (Path(__file__).resolve().parents[2] / "build" / "pkg" / f"src-{arch}" /
             "tavro-altimeter" / f"obj-{gnu_type}")
    prefix = tmp_path / "opt prefix"
    result = run(["cmake", "--install", str(build), "--prefix", str(prefix)])
    assert result.returncode == 0, result.stderr
    config = tmp_path / "config"
    proc = session.start_program("linux", [prefix / "bin" / "tavro-altimeter", "elsewhere"],
                                 extra_env={"XDG_CONFIG_HOME": str(config)})
    gauge = harness.Gauge(session, "linux", config / "tavro-altimeter" / "elsewhere", proc)
    try:
        gauge.wait_window(START_TIMEOUT)
        assert Path(os.readlink(f"/proc/{proc.pid}/exe")) == \
            prefix / "libexec" / "tavro-altimeter" / "TavroAltimeter"
        for name in PICTURES:
            assert (gauge.run_dir / name).resolve() == prefix / "share" / "tavro-altimeter" / name
    finally:
        gauge.stop()


BAD_NAMES = ["..", ".", "../escape", "a/b", "/abs", ".hidden", "", "two words", "tab\tname",
             "new\nline", "dollar$", "naïve", "höhe", "*"]
ALLOWED = "use the ASCII letters A-Z and a-z, the digits 0-9, '.', '_' and '-'"


@pytest.mark.parametrize("name", BAD_NAMES + ["a" * 256], ids=lambda n: repr(n)[:20])
@pytest.mark.parametrize("form", ["NAME", "--server", "--panel"])
def test_a_name_that_is_not_one_folder_name_is_refused_and_nothing_is_made(name, form, installed,
                                                                            tmp_path):
    config = tmp_path / "config"
    (config / "tavro-altimeter").mkdir(parents=True)
    argv = {"NAME": [name], "--server": ["--server", "127.0.0.1", name],
            "--panel": ["--panel", "fine", name]}[form]
    result = run([LAUNCHER, *argv], env=launcher_env(config, tmp_path / "home"))
    # A wrong command line, as the man page has it, with the reason.
    assert result.returncode == 2, result
    if len(name) > 255:
        assert f"is too long for a gauge name: a folder name has at most 255 characters here, " \
               f"this one has {len(name)}" in result.stderr
    else:
        assert f"is not a gauge name: {ALLOWED}" in result.stderr
    assert tree(tmp_path) == ["config", "config/tavro-altimeter"]


@pytest.mark.parametrize("argv, status, out", [
    (["--help"], 0, "usage: tavro-altimeter [NAME]"),
    (["-h"], 0, "usage: tavro-altimeter [NAME]"),
    (["--frobnicate"], 2, ""),
    (["-x"], 2, ""),
    (["one", "two"], 2, ""),
    (["--list", "extra"], 2, ""),
    (["--server"], 2, ""),
    (["--server", "127.0.0.1"], 2, ""),
    (["--server", "127.0.0.1:0", "g"], 2, ""),
    (["--server", "127.0.0.1:65536", "g"], 2, ""),
    (["--server", "127.0.0.1:80a", "g"], 2, ""),
    (["--server", "::1", "g"], 2, ""),
    (["--server", "a b", "g"], 2, ""),
    (["--panel"], 2, ""),
    (["--autostart"], 2, ""),
    (["--no-autostart", "x"], 2, ""),
])
def test_command_line_forms(argv, status, out, installed, tmp_path):
    result = run([LAUNCHER, *argv], env=launcher_env(tmp_path / "config"))
    assert result.returncode == status, result
    assert out in result.stdout
    if status:
        assert "usage:" in result.stderr and not result.stdout
    assert not (tmp_path / "config").exists()


@pytest.mark.parametrize("xdg", ["absolute", "relative", "empty", "unset"])
def test_list_looks_where_the_folders_are_made(xdg, installed, tmp_path):
    home = tmp_path / "home"
    xdg_dir = tmp_path / "xdg"
    # XDG_CONFIG_HOME counts only as an absolute path; otherwise ~/.config.
    base = (xdg_dir if xdg == "absolute" else home / ".config") / "tavro-altimeter"
    for name in ("zulu", "alpha", "Mid-1.2"):
        (base / name).mkdir(parents=True)
    (base / "stray-file").write_text("")  # not a gauge
    (base / ".hidden").mkdir()            # not a name the launcher makes
    env = launcher_env(None, home)
    env.update({"absolute": {"XDG_CONFIG_HOME": str(xdg_dir)},
                "relative": {"XDG_CONFIG_HOME": "xdg"}, "empty": {"XDG_CONFIG_HOME": ""},
                "unset": {}}[xdg])
    result = run([LAUNCHER, "--list"], env=env, cwd=tmp_path)
    assert result.returncode == 0, result
    assert sorted(result.stdout.split()) == ["Mid-1.2", "alpha", "zulu"]
    assert run([LAUNCHER, "--list"], env=launcher_env(tmp_path / "none", home)).stdout == ""


@pytest.fixture
def shared_tmp():
    """A folder that an unprivileged user may enter (pytest's own is root's alone)."""
    path = Path(tempfile.mkdtemp(prefix="tavro-packages-"))
    path.chmod(0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def as_nobody(env: dict) -> list[str]:
    """argv prefix that runs a program as nobody with exactly env; setpriv execs, so the
    program keeps the pid that the test started."""
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
            "env", "-i", *[f"{k}={v}" for k, v in env.items()]]


@pytest.mark.parametrize("case", ["own config folder", "read-only config folder",
                                  "home that does not exist"])
def test_an_unprivileged_user_gets_a_gauge_in_a_folder_of_their_own_or_a_message(
        case, session, installed, shared_tmp):
    # Run as an unprivileged user: root would be let through the permission bits.
    config = shared_tmp / "config"
    config.mkdir(mode=0o755)  # root's: nobody may read it, not write it
    env = {"PATH": "/usr/bin:/bin", "DISPLAY": session.display, "HOME": str(config)}
    if case == "own config folder":
        shutil.chown(config, "nobody")
        env["XDG_CONFIG_HOME"] = str(config)
    elif case == "read-only config folder":
        env["XDG_CONFIG_HOME"] = str(config)
    else:
        env["HOME"] = "/nonexistent"
    where = (Path(env["HOME"]) / ".config" if "XDG_CONFIG_HOME" not in env
             else config) / "tavro-altimeter" / "panel"
    proc = session.start_program("linux", [*as_nobody(env), LAUNCHER, "panel"])
    gauge = harness.Gauge(session, "linux", where, proc)
    try:
        if case != "own config folder":
            assert gauge.wait_exit(30) == 1
            assert gauge.stderr().strip() == f"tavro-altimeter: cannot make the folder {where}"
            assert tree(config) == []
            return
        gauge.wait_window(START_TIMEOUT)
        assert where.stat().st_uid == pwd.getpwnam("nobody").pw_uid
        assert all((where / name).resolve() == PICTURES_DIR / name for name in PICTURES)
        gauge.key("F9")
        gauge.key("Right")
        wait_ini(gauge, {("WINSIZE", "WIDTH"): "401"})
        assert gauge.ini_path.stat().st_uid == pwd.getpwnam("nobody").pw_uid
        gauge.key("Escape", ends_program=True)
        assert gauge.wait_exit() == 0
    finally:
        gauge.stop()


# ---- The launcher's other forms: a server for a gauge, a panel, the autostart entry --------

@pytest.mark.parametrize("folder", ["new", "with a stored place"])
def test_server_option_points_a_gauge_at_a_server_and_starts_it(folder, session, installed,
                                                                tmp_path):
    server = session.start_program("linux", [SERVER, "--listen", "127.0.0.1", "--port", "0",
                                             "--source", "demo", "--altitude", "3500"])
    config = tmp_path / "config"
    where = config / "tavro-altimeter" / "remote"
    if folder != "new":
        where.mkdir(parents=True)
        (where / harness.INI_NAME).write_bytes(
            b"[LAN]\r\nUSELAN=N\r\nVELQOSERVER=10.1.1.1\r\n[WINDOW]\r\nX=30\r\nY=20\r\n")
    gauge = None
    try:
        port = str(harness.wait_listening(server, START_TIMEOUT, "the server"))
        proc = session.start_program("linux", [LAUNCHER, "--server", f"127.0.0.1:{port}",
                                               "remote"],
                                     extra_env={"XDG_CONFIG_HOME": str(config)})
        gauge = harness.Gauge(session, "linux", where, proc)
        gauge.wait_window(START_TIMEOUT)
        harness.wait_until(lambda: gauge.title() == NETWORK_TITLE, 60, "the network title")
        harness.wait_until(lambda: "connect" in server.stderr_text(), 60,
                           "the server to log the gauge's connection")
        lan = {("LAN", "USELAN"): "Y", ("LAN", "VELQOSERVER"): "127.0.0.1",
               ("LAN", "VELQOPORT"): port}
        # The [LAN] section is replaced; the rest of a file that was there is kept.
        kept = ({("DISPLAY", "FPS"): "30"} if folder == "new"
                else {("WINDOW", "X"): "30", ("WINDOW", "Y"): "20"})
        assert gauge.ini() == {**lan, **kept}
        gauge.key("Escape", ends_program=True)
        assert gauge.wait_exit() == 0
    finally:
        if gauge:
            gauge.stop()
        server.stop()


def test_panel_starts_every_gauge_in_its_own_folder_and_ends_when_they_all_have(
        session, installed, tmp_path):
    config = tmp_path / "config"
    names = ["left", "mid", "right"]
    launcher = session.start_program("linux", [LAUNCHER, "--panel", *names],
                                     extra_env={"XDG_CONFIG_HOME": str(config)})
    try:
        def gauge_windows():
            found = harness.gauge_windows(session, config / "tavro-altimeter")
            return found if len(found) == len(names) else None
        windows = harness.wait_until(gauge_windows, START_TIMEOUT, "the panel's three gauges")
        assert sorted(windows) == sorted(names)
        assert launcher.poll() is None  # the launcher waits for its gauges
        harness.end_panel_gauges(session, config / "tavro-altimeter")
        assert launcher.wait(60) == 0
    finally:
        harness.kill_panel_gauges(session, config / "tavro-altimeter")
        launcher.stop()


def test_autostart_entry_starts_the_panel_at_login_and_goes_again(installed, tmp_path):
    env = launcher_env(tmp_path / "config", tmp_path / "home")
    result = run([LAUNCHER, "--autostart", "left", "right"], env=env)
    assert result.returncode == 0, result
    entry = tmp_path / "config" / "autostart" / "tavro-altimeter-panel.desktop"
    check = run(["desktop-file-validate", str(entry)])
    assert check.returncode == 0 and not check.stdout.strip(), check.stdout
    fields = dict(line.split("=", 1) for line in entry.read_text().splitlines() if "=" in line)
    assert fields["Exec"] == "tavro-altimeter --panel left right"
    assert run([LAUNCHER, "--no-autostart"], env=env).returncode == 0
    assert not entry.exists()


# ---- What a running gauge loads, and the server as a system service -----------------------

def package_of(path: str) -> set[str]:
    """The packages that hold a file (its /usr-merged twin too), without architecture."""
    real = os.path.realpath(path)
    forms = {path, real}
    for form in list(forms):
        if form.startswith("/usr/lib/"):
            forms.add(form[len("/usr"):])
        elif form.startswith("/lib/"):
            forms.add("/usr" + form)
    for form in sorted(forms):
        result = run(["dpkg-query", "-S", form])
        if result.returncode == 0:
            owners = result.stdout.splitlines()[0].rsplit(": ", 1)[0]
            return {owner.strip().split(":")[0] for owner in owners.split(",")}
    return set()


def dependency_closure(package: str) -> set[str]:
    """Every installed package that `package` needs, directly or not: each alternative of a
    dependency that is installed, and the installed providers of a virtual one."""
    listing = run(["dpkg-query", "-W", "-f=${Package}\t${db:Status-Abbrev}\t${Provides}\t"
                   "${Depends}, ${Pre-Depends}\n"], check=True).stdout
    depends, provides, installed_set = {}, {}, set()
    name_of = lambda item: re.sub(r"\s*\(.*?\)", "", item).strip().split(":")[0]
    for line in listing.splitlines():
        name, status, provided, needs = line.split("\t")
        if not status.startswith("ii"):
            continue
        installed_set.add(name)
        depends.setdefault(name, set()).update(
            name_of(alt) for item in needs.split(",") for alt in item.split("|") if alt.strip())
        for item in provided.split(","):
            if item.strip():
                provides.setdefault(name_of(item), set()).add(name)
    closure, todo = set(), [package]
    while todo:
        current = todo.pop()
        if current in closure:
            continue
        closure.add(current)
        for need in depends.get(current, ()):
            todo.extend(n for n in {need} | provides.get(need, set()) if n in installed_set)
    return closure


def test_every_library_a_running_gauge_loads_comes_from_the_packages_dependencies(
        session, installed, tmp_path):
    # What SDL and the GL driver open at run time counts, not only what the programs link.
    config = tmp_path / "config"
    gauge = start_named(session, "deps", config)
    try:
        gauge.wait_window(START_TIMEOUT)
        harness.wait_until(lambda: gauge.title().startswith(harness.GAUGE_TITLE_PREFIX), 30,
                           "the gauge to run")
        maps = Path(f"/proc/{gauge.proc.pid}/maps").read_text()
    finally:
        gauge.stop()
    libraries = sorted({line.split(None, 5)[5] for line in maps.splitlines()
                        if len(line.split(None, 5)) == 6 and ".so" in line.split(None, 5)[5]
                        and line.split(None, 5)[5].startswith("/")})
    assert any("libGL" in lib for lib in libraries), libraries
    closure = dependency_closure("tavro-altimeter")
    outside = {lib: package_of(lib) for lib in libraries if not package_of(lib) & closure}
    assert not outside, outside


def unit_settings(text: str) -> dict[str, list[str]]:
    settings = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith(("#", ";", "[")):
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


def test_service_unit_verifies_is_not_enabled_and_is_sandboxed(installed):
    result = run(["systemd-analyze", "verify", "--man=no", SERVICE])
    assert result.returncode == 0 and not (result.stdout + result.stderr).strip(), result
    # Off until the user enables it: the package makes no link to it.
    assert not [p for p in Path("/etc/systemd/system").rglob("cockpit-server.service")]
    unit = unit_settings(Path(SERVICE).read_text())
    expected = {"EnvironmentFile": ["-" + DEFAULTS], "DynamicUser": ["yes"],
                "User": ["cockpit-server"], "NoNewPrivileges": ["yes"],
                "CapabilityBoundingSet": [""], "ProtectSystem": ["strict"],
                "ProtectHome": ["yes"], "PrivateTmp": ["yes"], "PrivateDevices": ["yes"],
                "RestrictAddressFamilies": ["AF_INET AF_INET6 AF_UNIX"],
                "WantedBy": ["multi-user.target"]}
    assert {k: unit.get(k) for k in expected} == expected


def test_server_started_as_the_unit_starts_it_answers_as_an_unprivileged_user(installed):
    unit = unit_settings(Path(SERVICE).read_text())
    [exec_start] = unit["ExecStart"]
    # The options as systemd reads them from the environment file, then "$VAR" split at blanks
    # into words, as systemd does with a variable in ExecStart.
    options = run(["sh", "-c", f'. {DEFAULTS}; printf %s "$COCKPIT_SERVER_OPTIONS"'],
                  check=True).stdout
    assert options.split()[:2] == ["--source", "demo"]
    argv = []
    for word in exec_start.split():
        argv += options.split() if word == "$COCKPIT_SERVER_OPTIONS" else [word]
    assert argv[0] == SERVER
    # A user of its own as DynamicUser makes one (61184 and up), without any capability;
    # here on a port of the system's choosing.
    proc = harness.Process(["setpriv", "--reuid=61184", "--regid=61184", "--clear-groups",
                            "--no-new-privs", "--inh-caps=-all", "--bounding-set=-all", "--",
                            *argv, "--listen", "127.0.0.1", "--port", "0"])
    try:
        port = harness.wait_listening(proc, 60, "the server")
        import socket
        with socket.create_connection(("127.0.0.1", port), timeout=30) as peer:
            peer.sendall(b"816,2,6\0")
            reply = b""
            while not reply.endswith(b"\0"):
                chunk = peer.recv(64)
                assert chunk, reply
                reply += chunk
        assert reply[:-1].isdigit() and int(reply[:-1]) > 0, reply
        status = Path(f"/proc/{proc.pid}/status").read_text()
        assert re.search(r"^Uid:\s+61184\s", status, re.M), status
        assert re.search(r"^CapEff:\s+0+$", status, re.M), status
    finally:
        proc.stop()


# ---- The arm64 package of the cross build ----------------------------------------------------

ELF_MACHINES = {"amd64": 62, "arm64": 183}  # e_machine: EM_X86_64, EM_AARCH64
LOADERS = {"amd64": b"/lib64/ld-linux-x86-64.so.2", "arm64": b"/lib/ld-linux-aarch64.so.1"}
PROGRAMS = ["/usr/bin/cockpit-server", "/usr/libexec/tavro-altimeter/TavroAltimeter"]
cross_only = pytest.mark.skipif(HOST_ARCH == "arm64" or HOST_ARCH not in ELF_MACHINES,
                                reason="the arm64 package is a cross build of an amd64 machine")


@pytest.fixture(scope="session", params=DEB_NAMES)
def deb_pair(request, packages_dir, version) -> tuple[Path, Path]:
    """One package for this machine and its arm64 twin."""
    return (deb_path(packages_dir, request.param, version, HOST_ARCH),
            deb_path(packages_dir, request.param, version, "arm64"))


def deb_field(deb: Path, name: str) -> str:
    return run(["dpkg-deb", "-f", str(deb), name], check=True).stdout.strip()


def elf_machine_and_loader(path: Path) -> tuple[int, bytes]:
    data = path.read_bytes()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, "not a 64-bit LE ELF"
    machine = int.from_bytes(data[18:20], "little")
    loader = re.search(rb"/lib[^\0]*/ld-linux[^\0]*\.so\.\d", data)
    return machine, loader.group(0) if loader else b""


@cross_only
def test_arm64_deb_holds_the_same_files_built_for_aarch64_with_arm64_dependencies(
        deb_pair, tmp_path):
    deb, arm64_deb = deb_pair
    assert deb_field(arm64_deb, "Architecture") == "arm64"
    for name in ("Package", "Version", "Section", "Description"):
        assert deb_field(arm64_deb, name) == deb_field(deb, name), name

    def listing(package):
        lines = run(["dpkg-deb", "-c", str(package)], check=True).stdout.splitlines()
        return sorted((line.split()[0], line.split()[-1]) for line in lines)
    assert listing(arm64_deb) == listing(deb)

    # dpkg-shlibdeps read the arm64 libraries: the same library packages, no other.
    names = lambda depends: sorted(re.findall(r"(?:^|, |\| )([a-z0-9][a-z0-9+.-]+)", depends))
    assert names(deb_field(arm64_deb, "Depends")) == names(deb_field(deb, "Depends"))

    for package, arch in ((deb, HOST_ARCH), (arm64_deb, "arm64")):
        root = tmp_path / arch
        run(["dpkg-deb", "-x", str(package), str(root)], check=True)
        for program in (p for p in PROGRAMS if (root / p.lstrip("/")).exists()):
            machine, loader = elf_machine_and_loader(root / program.lstrip("/"))
            assert (machine, loader) == (ELF_MACHINES[arch], LOADERS[arch]), (arch, program)


@cross_only
def test_arm64_deb_dependencies_resolve_among_arm64_packages(deb_pair):
    arm64_deb = deb_pair[1]
    name = arm64_deb.name.split("_")[0]
    # apt's simulation only: it changes nothing. With the arm64 libraries that the cross build
    # links installed, every dependency is met by an arm64 (or all) package.
    result = run(["apt-get", "install", "-s", "-q", "--no-install-recommends", str(arm64_deb)])
    assert result.returncode == 0, result.stdout + result.stderr
    installs = [line for line in result.stdout.splitlines() if line.startswith("Inst ")]
    assert any(line.startswith(f"Inst {name}:arm64 ") for line in installs), installs
    assert all(re.search(r"\[(arm64|all)\]\)( \[.*\])?$", line) for line in installs), installs


# ---- The Windows zip -------------------------------------------------------------------------

ZIP_FILES = sorted(["TavroAltimeter.exe", "cockpit-server.exe", "README.txt",
                    "VELQOAlti.INI.example"] + PICTURES + ["web/" + name for name in WEB_FILES])


def test_zip_is_one_folder_with_the_programs_pictures_and_windows_text_files(zip_path, version,
                                                                             zip_flavour):
    top = f"TavroAltimeter-{version}-{zip_flavour}/"
    with zipfile.ZipFile(zip_path) as archive:
        names = [n for n in archive.namelist() if not n.endswith("/")]
        assert all(n.startswith(top) for n in names), names
        assert sorted(n[len(top):] for n in names) == ZIP_FILES
        for text_file in ("README.txt", "VELQOAlti.INI.example"):
            data = archive.read(top + text_file)
            assert data.count(b"\n") > 10
            assert data.count(b"\r\n") == data.count(b"\n") == data.count(b"\r"), text_file
            assert b"@" not in data.replace(b"@example", b""), text_file
            assert version.encode() in data.splitlines()[0]
        # README.txt says which Windows the zip is for.
        assert f"({zip_flavour})".encode() in archive.read(top + "README.txt")
        # The programs are of the zip's width: the PE header's machine field.
        machine = {"win64": 0x8664, "win32": 0x014C}[zip_flavour]
        for exe in ("TavroAltimeter.exe", "cockpit-server.exe"):
            data = archive.read(top + exe)
            assert data[:2] == b"MZ"
            pe = int.from_bytes(data[0x3C:0x40], "little")
            assert data[pe:pe + 4] == b"PE\0\0"
            assert int.from_bytes(data[pe + 4:pe + 6], "little") == machine, exe


def unpack(zip_path, where: Path) -> Path:
    where.mkdir(parents=True)
    with zipfile.ZipFile(zip_path) as archive:
        archive.extractall(where)
    [folder] = where.iterdir()
    return folder


@needs_wine
def test_zip_unpacked_into_a_fresh_folder_starts_there_under_wine_and_asks_its_server(
        session, zip_path, zip_flavour, tmp_path):
    import gauge_pixels
    target = ZIP_FLAVOURS[zip_flavour]
    folder = unpack(zip_path, tmp_path / "My Gauges")
    gauge = session.start_gauge(target, folder)
    try:
        gauge.wait_window(START_TIMEOUT)
        assert gauge.title() == FSUIPC_TITLE
        gauge.key("Escape", ends_program=True)
        assert gauge.wait_exit() == 0
    finally:
        gauge.stop()
    assert not (folder / harness.INI_NAME).exists()

    # The zip's own server under Wine, and the sample INI made the gauge's settings.
    server = session.start_program(target, [folder / "cockpit-server.exe", "--listen",
                                               "127.0.0.1", "--port", "0", "--verbose",
                                               "--source", "demo", "--altitude", "3500",
                                               "--pressure", "16208"], cwd=folder)
    gauge = None
    try:
        port = harness.wait_listening(server, START_TIMEOUT, "the server")
        sample = (folder / "VELQOAlti.INI.example").read_bytes().decode("latin-1")
        settings = set_keys(sample, {"USELAN": "Y", "VELQOSERVER": "127.0.0.1",
                                     "VELQOPORT": str(port), "ACTIVE": "N"})
        assert settings != sample
        (folder / harness.INI_NAME).write_bytes(settings.encode("latin-1"))
        gauge = session.start_gauge(target, folder)
        gauge.wait_window(START_TIMEOUT)
        harness.wait_until(lambda: gauge.title() == NETWORK_TITLE, 60, "the network title")
        harness.wait_until(lambda: '"13092,4,1"' in server.stderr_text(), 60,
                           "the server to log the gauge's altitude request")
        harness.wait_until(lambda: gauge_pixels.gauge_matches(gauge.capture_client(), 3500,
                                                              16208)[0],
                           60, "the gauge to show the server's 3,500 ft", interval=0.5)
        # The same server serves the gauge page from its folder, with no option naming it.
        assert b"<canvas" in page_of(port)
        gauge.key("Escape", ends_program=True)
        assert gauge.wait_exit() == 0
    finally:
        if gauge:
            gauge.stop()
        server.stop()
