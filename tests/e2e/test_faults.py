"""Faults around the configuration file and the stored geometry, in the real program on both
targets: for each, what the user sees and the file's bytes afterwards. Nothing the user had
stored may be lost.

Every case starts the gauge with a file of all four sections (or the fault in its place), makes
one keyboard step (F11, Right), which reads and writes the file, and then either sees the write
refused with the error report "Unable to write to <path>." (status 1), or sees it done with
every other byte kept. The permission cases run the Linux gauge as the user nobody: CI runs as
root, which permission bits do not bind. Windows runs as root under Wine, where the read-only
attribute holds for every user; the cases that need another user, a symbolic link or a
truncatable block are Linux-only, and holding the file open matters only on Windows.
"""

import os
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import pytest

import harness
from harness import Geometry, native_path

BOM = b"\xef\xbb\xbf"
FULL = (b"[LAN]\r\nUSELAN=N\r\n[WINDOW]\r\nX=100\r\nY=80\r\n[WINSIZE]\r\nWIDTH=360\r\n"
        b"HEIGHT=330\r\n[WINBORDER]\r\nACTIVE=Y\r\n")
STEPPED = FULL.replace(b"X=100", b"X=101")
NOBODY = 65534


def helper(name):
    return Path(os.environ["TAVRO_WIN_BUILD"]) / "tests" / "helpers" / name


def full_disk(directory: Path):
    """Fills the file system of `directory` until no new page can be had."""
    fd = os.open(directory / "filler", os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        for size in (1 << 20, 65536, 4096, 1):
            chunk = b"\0" * size
            try:
                while True:
                    os.write(fd, chunk)
            except OSError:
                pass
    finally:
        os.close(fd)
    try:
        (directory / "probe").write_bytes(b"x" * 4096)
    except OSError:
        return
    finally:
        (directory / "probe").unlink(missing_ok=True)
    raise AssertionError("the small file system still takes new files")


@dataclass
class Fault:
    name: str
    targets: tuple
    ini: bytes | None = FULL          # the file before; None: none (see prepare)
    mode: int | None = None           # permission bits of the file
    as_nobody: bool = False           # Linux: run the gauge as an unprivileged user
    prepare: Callable | None = None   # prepare(run_dir, ctx): makes the fault in the run dir
    opens_at: Geometry = Geometry(100, 80, 360, 330)
    refused: bool = False             # the step's write is refused with "Unable to write to"
    after: bytes | None = None        # the file's bytes afterwards (None: as before)
    check: Callable | None = None     # check(run_dir): more about the run dir afterwards
    tmpfs: bool = False               # the run dir is a small file system of its own
    extra: dict = field(default_factory=dict)


def make_symlink(run_dir, ctx):
    (run_dir / "store").mkdir()
    (run_dir / "store" / "gauge.ini").write_bytes(FULL)
    (run_dir / harness.INI_NAME).symlink_to("store/gauge.ini")


def symlink_kept(run_dir):
    link = run_dir / harness.INI_NAME
    assert link.is_symlink() and os.readlink(link) == "store/gauge.ini"
    assert (run_dir / "store" / "gauge.ini").read_bytes() == STEPPED


def make_directory(run_dir, ctx):
    (run_dir / harness.INI_NAME).mkdir()


def directory_kept(run_dir):
    ini = run_dir / harness.INI_NAME
    assert ini.is_dir() and not any(ini.iterdir())


def hold_open(run_dir, ctx):
    (run_dir / harness.INI_NAME).write_bytes(FULL)
    holder = ctx.session.start_program(
        "windows", [helper("hold-file.exe"), native_path("windows", run_dir / harness.INI_NAME)])
    ctx.started.append(holder)
    harness.wait_until(lambda: "held" in holder.stdout_text() or holder.poll() is not None, 120,
                       "hold-file to open the file")
    assert "held" in holder.stdout_text(), holder.stderr_text()


def fill_disk(run_dir, ctx):
    # A file of exactly one page: a longer one needs a page that the full disk does not have.
    padded = FULL + b"; " + b"-" * (4096 - len(FULL) - 4) + b"\r\n"
    assert len(padded) == 4096
    (run_dir / harness.INI_NAME).write_bytes(padded)
    ctx.ini = padded
    full_disk(run_dir)


def nothing_else_left(run_dir):
    """No temporary file beside the INI: only the stage, the filler and the INI are there."""
    stage = {p.name for target in harness.TARGETS for p in harness.stage_dir(target).iterdir()}
    assert {p.name for p in run_dir.iterdir()} - stage - {"filler"} == {harness.INI_NAME}


FAULTS = [
    Fault("unreadable", ("linux",), mode=0o200, as_nobody=True, refused=True,
          opens_at=Geometry(0, 0, 400, 400)),  # read as missing: the defaults
    Fault("read-only", ("linux", "windows"), mode=0o444, as_nobody=True, refused=True),
    Fault("held open by another process", ("windows",), prepare=hold_open, after=STEPPED),
    Fault("symbolic link", ("linux",), ini=None, prepare=make_symlink, check=symlink_kept),
    Fault("directory at its name", ("linux", "windows"), ini=None, prepare=make_directory,
          refused=True, opens_at=Geometry(0, 0, 400, 400), check=directory_kept),
    Fault("disk full", ("linux", "windows"), ini=None, prepare=fill_disk, tmpfs=True,
          refused=True, check=nothing_else_left),
    Fault("byte-order mark", ("linux", "windows"), ini=BOM + FULL, after=BOM + STEPPED),
]
CASES = [pytest.param(f, t, id=f"{f.name}-{t}") for f in FAULTS for t in f.targets
         if t in harness.TARGETS]


class Context:
    def __init__(self, session):
        self.session = session
        self.started = []
        self.ini = None


@pytest.fixture
def scratch():
    """A directory that the user nobody can reach; a small file system mounted on it with
    mount(size)."""
    base = Path(tempfile.mkdtemp(prefix="tavro-faults-"))
    base.chmod(0o755)
    mounted = []

    def mount(size_kb):
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size_kb}k,mode=0755", "tmpfs",
                        str(base)], check=True)
        mounted.append(base)
    yield base, mount
    for point in mounted:
        for attempt in range(50):
            if subprocess.run(["umount", str(point)]).returncode == 0:
                break
            time.sleep(0.2)
    shutil.rmtree(base, ignore_errors=True)


def start(session, target, run_dir, as_nobody):
    if target == "linux" and as_nobody:
        exe = run_dir / harness.exe_name(target)
        proc = session.start_program(
            target, ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--",
                     exe], cwd=run_dir, extra_env={"HOME": str(run_dir)})
        return harness.Gauge(session, target, run_dir, proc)
    return session.start_gauge(target, run_dir)


def stage_size_kb(target):
    total = sum(p.stat().st_size for p in harness.stage_dir(target).rglob("*") if p.is_file())
    return total // 1024 + 2048


@pytest.mark.parametrize("fault, target", CASES)
def test_fault(session, scratch, fault, target):
    base, mount = scratch
    if fault.tmpfs:
        mount(stage_size_kb(target))
    run_dir = base / f"run-{target}"
    shutil.copytree(harness.stage_dir(target), run_dir)
    ini = run_dir / harness.INI_NAME
    ctx = Context(session)
    try:
        if fault.ini is not None:
            ini.write_bytes(fault.ini)
            ctx.ini = fault.ini
        if fault.prepare:
            fault.prepare(run_dir, ctx)
        if fault.as_nobody and target == "linux":
            subprocess.run(["chown", "-R", f"{NOBODY}:{NOBODY}", str(run_dir)], check=True)
        if fault.mode is not None:
            ini.chmod(fault.mode)
        before = ctx.ini

        gauge = start(session, target, run_dir, fault.as_nobody)
        ctx.started.append(gauge.proc)
        gauge.wait_window(timeout=120)
        gauge.wait_geometry(lambda g: g == fault.opens_at, 60)
        gauge.key("F11")
        gauge.key("Right")
        if fault.refused:
            box = gauge.message_box("Application Error")
            text = harness.wait_until(box.text, 30, "the text of the error report")
            assert "EIniFileException" in text
            assert f"\r\nUnable to write to {native_path(target, ini)}.\r\n" in text, text
            box.dismiss()
            assert gauge.wait_exit() == 1
        else:
            x, y, width, height = fault.opens_at
            gauge.wait_geometry(lambda g: g == Geometry(x + 1, y, width, height), 60)
            gauge.key("Escape", ends_program=True)
            assert gauge.wait_exit() == 0

        if fault.mode is not None:
            ini.chmod(0o644)
        if fault.check:
            fault.check(run_dir)
        if before is not None or fault.after is not None:
            assert ini.read_bytes() == (fault.after if fault.after is not None else before)
    finally:
        for proc in reversed(ctx.started):
            proc.stop()


@pytest.mark.parametrize("target", harness.TARGETS)
def test_minimised_then_closed_the_gauge_opens_where_it_was(session, gauges, target, tmp_path):
    run_dir = session.make_run_dir(tmp_path, target, FULL.decode())
    gauge = gauges(target, run_dir)
    gauge.wait_geometry(lambda g: g == Geometry(100, 80, 360, 330), 60)
    # After a step, moves and sizes are stored: the window's own place and size.
    gauge.key("F11")
    gauge.key("Right")
    gauge.wait_geometry(lambda g: g == Geometry(101, 80, 360, 330), 60)
    harness.wait_until(lambda: gauge.ini_path.read_bytes() == STEPPED, 30, "the step stored")
    wid = gauge.wait_window()
    session.xdotool("windowminimize", wid)
    harness.wait_until(lambda: gauge.window() is None, 30, "the window to be minimised")
    # Closed from the task bar while minimised.
    session.run_x(["wmctrl", "-i", "-c", hex(wid)])
    assert gauge.wait_exit() == 0, gauge.stderr()
    stored = gauge.ini_path.read_bytes()
    assert stored == STEPPED, f"the file after minimising and closing: {stored!r}\n{gauge.stderr()}"

    again = gauges(target, run_dir)
    again.wait_geometry(lambda g: g == Geometry(101, 80, 360, 330), 60)
    again.key("Escape", ends_program=True)
    assert again.wait_exit() == 0
    assert gauge.ini_path.read_bytes() == STEPPED


@pytest.mark.parametrize("target", harness.TARGETS)
def test_extreme_stored_geometry_is_taken_without_harm(session, gauges, target, tmp_path):
    ini = ("[WINDOW]\r\nX=2147483647\r\nY=-2147483648\r\n"
           "[WINSIZE]\r\nWIDTH=-2147483648\r\nHEIGHT=2147483647\r\n")
    run_dir = session.make_run_dir(tmp_path, target, ini)
    gauge = gauges(target, run_dir)
    harness.wait_until(
        lambda: session.find_windows(harness.GAUGE_TITLE_PREFIX, visible_only=False) or
        gauge.proc.poll() is not None, 120, "the gauge window")
    time.sleep(3)  # frames drawn into it
    assert gauge.proc.poll() is None, gauge.stderr()
    if target == "linux":
        gauge.close_request()
        assert gauge.wait_exit() == 0
    else:
        gauge.stop()  # Wine leaves a window that far off unmapped: no window manager to ask
    assert gauge.ini_path.read_bytes() == ini.encode()
