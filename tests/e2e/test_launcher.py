"""The Linux launcher (tavro-altimeter) of this build, laid out as an install puts it, starting
real gauges: a panel whose new gauges open side by side, and the border option."""

import os
import shutil
from pathlib import Path

import pytest

import harness
from harness import START_TIMEOUT


@pytest.fixture
def launcher(tmp_path) -> Path:
    """bin/tavro-altimeter beside libexec/tavro-altimeter/TavroAltimeter and the pictures in
    share/tavro-altimeter, as the packages install them."""
    build = harness.build_dir("linux")
    prefix = tmp_path / "prefix"
    (prefix / "bin").mkdir(parents=True)
    (prefix / "libexec" / "tavro-altimeter").mkdir(parents=True)
    shutil.copy(build / "packaging" / "tavro-altimeter", prefix / "bin" / "tavro-altimeter")
    (prefix / "bin" / "tavro-altimeter").chmod(0o755)
    shutil.copy(harness.stage_dir("linux") / "TavroAltimeter",
                prefix / "libexec" / "tavro-altimeter" / "TavroAltimeter")
    shutil.copytree(harness.stage_dir("linux"), prefix / "share" / "tavro-altimeter",
                    ignore=shutil.ignore_patterns("TavroAltimeter", harness.INI_NAME))
    return prefix / "bin" / "tavro-altimeter"


def end_all(session, folders, launcher_proc):
    """Every gauge of the panel ended by its key, then the launcher's status, which it has from
    its gauges."""
    harness.end_panel_gauges(session, folders)
    assert launcher_proc.wait(60) == 0


def run_panel(session, launcher, config, names):
    proc = session.start_program("linux", [launcher, "--panel", *names],
                                 extra_env={"XDG_CONFIG_HOME": str(config)})
    try:
        windows = harness.wait_until(
            lambda: (w := harness.gauge_windows(session, config / "tavro-altimeter")) and
            len(w) == len(names) and w, START_TIMEOUT, "the panel's gauges")
        return proc, windows
    except BaseException:
        proc.stop()
        raise


def test_a_panel_opens_each_new_gauge_beside_the_one_before(session, launcher, tmp_path):
    config = tmp_path / "config"
    folders = config / "tavro-altimeter"
    proc, windows = run_panel(session, launcher, config, ["left", "mid"])
    try:
        # left, new and first, opens at 0,0 with 400 by 400; mid beside it.
        for name, x in (("left", 0), ("mid", 400)):
            harness.wait_until(lambda: session.frame_geometry(windows[name])[:2] == (x, 0), 60,
                               f"{name} at {x},0")
        end_all(session, folders, proc)
    finally:
        proc.stop()
    # A gauge that is there already keeps its place; a new one opens beside it, after its width.
    ini = folders / "mid" / harness.INI_NAME
    ini.write_bytes(ini.read_bytes() + b"[WINSIZE]\r\nWIDTH=250\r\n")
    ini.write_bytes(ini.read_bytes().replace(b"X=400", b"X=380").replace(b"Y=0", b"Y=30"))
    proc, windows = run_panel(session, launcher, config, ["mid", "right"])
    try:
        harness.wait_until(lambda: session.frame_geometry(windows["right"])[:2] == (630, 30), 60,
                           "right at 630,30")
        end_all(session, folders, proc)
    finally:
        proc.stop()
    values = {name: harness.read_ini(folders / name) for name in ("left", "mid", "right")}
    assert ("WINDOW", "X") not in values["left"]
    assert (values["mid"][("WINDOW", "X")], values["mid"][("WINDOW", "Y")]) == ("380", "30")
    assert (values["right"][("WINDOW", "X")], values["right"][("WINDOW", "Y")]) == ("630", "30")
    # The rest of each new gauge's settings is the launcher's usual one.
    assert values["right"][("LAN", "VELQOSERVER")] == "127.0.0.1"


def test_the_border_option_sets_the_gauges_border_and_starts_it(session, launcher, tmp_path):
    config = tmp_path / "config"
    folder = config / "tavro-altimeter" / "g"
    for choice, active, bordered in (("off", "N", False), ("on", "Y", True)):
        proc = session.start_program("linux", [launcher, "--border", choice, "g"],
                                     extra_env={"XDG_CONFIG_HOME": str(config)})
        gauge = harness.Gauge(session, "linux", folder, proc)
        try:
            gauge.wait_window(START_TIMEOUT)
            assert gauge.ini()[("WINBORDER", "ACTIVE")] == active
            assert gauge.bordered() == bordered
            gauge.key("Escape", ends_program=True)
            assert gauge.wait_exit() == 0
        finally:
            gauge.stop()
    # Nothing else of the file changed.
    assert harness.read_ini(folder)[("LAN", "VELQOPORT")] == "8090"


@pytest.mark.parametrize("argv", [["--border"], ["--border", "on"], ["--border", "yes", "g"],
                                  ["--border", "on", "g", "h"]])
def test_a_wrong_border_option_is_refused(argv, launcher, tmp_path):
    import subprocess
    env = dict(os.environ, XDG_CONFIG_HOME=str(tmp_path / "config"))
    result = subprocess.run([launcher, *argv], env=env, capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, timeout=30)
    assert result.returncode == 2, result
    assert "--border" in result.stderr
    assert not (tmp_path / "config").exists()
