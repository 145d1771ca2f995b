"""Shared end-to-end harness: the real programs in a real X server, for both targets.

API (everything a test needs; see conftest.py for the fixtures that wrap it):

    TARGETS = ("linux", "windows")   ("linux",) where Wine cannot run the x86-64 Windows build;
                                     TAVRO_E2E_TARGETS (blank-separated) narrows them
    stage_dir(target) -> Path        TAVRO_LINUX_BUILD/stage or TAVRO_WIN_BUILD/stage (and
                                     TAVRO_ARM64_BUILD/stage for "arm64", the cross build, and
                                     TAVRO_WIN32_BUILD/stage for "win32", the 32-bit Windows
                                     build)
    WINE_TARGETS                     ("windows", "win32"): the targets that run under Wine
    exe_name(target) -> str          "TavroAltimeter" or "TavroAltimeter.exe"
    build_dir(target) -> Path        the build folder of a target (its stage, its programs)
    server_program(target) -> Path   the target's cockpit-server
    class ReservedPort               .port on 127.0.0.1 kept free for a server started later
                                     (SO_REUSEADDR, never listening: connections are refused);
                                     .close(), or use it as a context manager
    INI_NAME = "VELQOAlti.INI"
    read_ini(path) -> dict           {(SECTION, KEY): value}, names upper-cased; {} without file
    wait_until(fn, timeout, what)    polls fn() until it returns a true value, which it returns;
                                     raises TimeoutError(what) after `timeout` seconds

    class Session                    context manager: one Xvfb (-displayfd, 1280x1024x24) and
                                     openbox (its iconify animation off); every process it
                                     starts is ended by pid on close.
                                     Session(window_manager=False): a bare X server (a kiosk)
        .end_x_server()              ends the X server (as a logout or a crash does)
        .env                         environment for programs (DISPLAY, and the Wine variables)
        .display                     ":N"
        make_run_dir(tmp_path, target, ini_text=None) -> Path
                                     a copy of the stage; ini_text (if given) as VELQOAlti.INI
        start_gauge(target, run_dir, extra_env=None) -> Gauge
        start_server(*options, target="linux", port=0, program=None, timeout=120,
                     extra_env=None) -> (Process, port)
                                     cockpit-server on 127.0.0.1, once it said "listening on"
        start_program(target, argv, cwd=None, extra_env=None) -> Process
                                     Linux programs run directly, Windows .exe files through
                                     /usr/lib/wine/wine64 ("win32" ones through the 32-bit
                                     /usr/lib/wine/wine), "arm64" ones through qemu-aarch64 on
                                     softpipe (unless the machine is arm64); stdout and stderr
                                     are captured
        find_windows(name_substring, visible_only=True) -> [X window id]
        window_name(wid) -> str
        geometry(wid) -> Geometry    client area (absolute upper-left + size), from xwininfo
        frame_geometry(wid) -> Geometry
                                     the window manager's frame around the window (the top-level
                                     child of the root that holds it)
        message_box(caption, timeout) -> MessageBox
                                     waits for a box window with that title
        xdotool(*args), run_x(argv)  X tools with the session's display

    class Process(subprocess.Popen)  .stdout_text(), .stderr_text() (read so far), .stop()

    Windows programs of sessions that share one Wine prefix take turns: a session waits for the
    prefix (a lock file in it) when it starts its first Windows program and gives it back when
    the last one has been stopped, so always stop() what you start (the fixtures do).

    class Gauge                      the gauge program of one run directory
        .proc, .target, .run_dir, .ini_path
        wait_window(timeout) -> wid  the visible gauge window (its title starts with
                                     "TAVRO ALTIMETER"); on Linux also owned by our pid
        window() -> wid or None      the current gauge window (it changes on every re-creation)
        title(), frame_geometry(), client_geometry()
        outer_geometry()             the outer rectangle as the program means it (Win32's): on
                                     Linux the window manager's frame; under Wine the client
                                     area grown by Wine's frame and caption metrics (Wine does
                                     not fit the window manager's frame to them)
        bordered() -> bool           whether the window manager framed the window
        frame_metrics() -> (frame, caption)
                                     SM_CXFRAME and SM_CYCAPTION as the program sees them
                                     (Linux: from the current, bordered window's frame; Wine:
                                     asked of its prefix once, by the frame-metrics helper,
                                     since Wine's caption height changes between releases)
        wait_geometry(pred, timeout, kind="outer") -> Geometry
                                     polls until pred(geometry) holds; kind is "outer",
                                     "client" or "frame"
        focus()                      activates and focuses the gauge window
        key(keysym, ends_program=False)
                                     focuses, then types the key (XTEST to the focused window);
                                     ends_program is accepted for clarity: keys are never sent
                                     with --window, so a key that closes the window is not left
                                     held. After a key that makes the window again (F12, an
                                     arrow in a mode) wait for its effect (wait_geometry, the
                                     INI) before the next key: X gives a key typed while no
                                     window of the program exists to some other window
        wheel(button)                focuses, puts the pointer in the middle of the client
                                     area and clicks the X button: 4 turns the wheel a notch
                                     away from the user, 5 towards
        close_request()              asks the window manager to close the window (WM_DELETE)
        wait_exit(timeout) -> status
                                     an ExitStatus: an int whose repr also shows the end of
                                     the program's stderr, so that a failed
                                     `assert gauge.wait_exit() == 0` tells what happened
        stderr(), stdout()           text captured so far
        capture_client(timeout=30) -> PIL.Image
                                     the window's client area as the X server shows it (a
                                     window made anew meanwhile: the new one)
        message_box(caption, timeout) -> MessageBox
        ini() -> dict                read_ini of the run directory's INI
        stop()                       ends the program by pid (and, under Wine, its process tree)

    class MessageBox
        .window, .caption
        text() -> str or None        Linux: the "caption: text" lines the program wrote to
                                     stderr; Windows: Wine's msgbox trace (the harness turns the
                                     msgbox debug channel on for Windows programs)
        dismiss()                    focuses the box and presses Return; waits until it is gone

Geometry is a named tuple (x, y, width, height).

What the test modules share (a test module imports these from here, never from another test
module; conftest.py wraps the fixtures: session, target, gauges, private_wine, extra_env, peers):

    NETWORK_TITLE, CONNECTING_TITLE, RECONNECTED_TITLE, FSUIPC_TITLE
                                     the gauge's window titles
    START_TIMEOUT, CHANGE_TIMEOUT    120 s for a program to start, 60 s for a change to show
    LINK_INI                         a borderless 400 x 400 gauge in simulator-link mode
    network_ini(port, x=40, y=40, size=400) -> str
                                     a borderless gauge that asks the server on 127.0.0.1:port
    picture_lists() -> dict          the lists of cmake/pictures.cmake, the picture files' names
    native_path(target, path) -> str a path as the target's program spells it (Z: under Wine)
    wait_listening(proc, timeout, what) -> PORT
                                     the one wait for a first line "listening on HOST:PORT" (the
                                     cockpit server, the scripted simulators); proc is a Process
                                     or a Popen with a stdout pipe (the benches)
    wait_title(gauge, title, timeout), wait_values(gauge, altitude, pressure, timeout, flag,
                                                   light, mode, notice)
                                     the window's title; the values (and the no-data flag, the
                                     light level, the overlay, a notice) read back from the
                                     gauge's pixels
    wait_ini(gauge, expected, timeout)
                                     the gauge's INI holds every (SECTION, KEY): value
    gauge_windows(session, folders) -> {name: wid}
                                     the windows of the gauges whose folders are in `folders`
    start_network_gauge(session, gauges, tmp_path, port, target="linux", extra_env=None,
                        **placement) -> Gauge
    sim_host_tool(target, name="sim-host"), start_sim_host(session, target, *options,
                                     extra_env=None)  the stand-in simulator, once it is ready
    start_source_server(session, source, sim_port, *options) -> (Process, port)
                                     the server of a network simulator's source
    ask(sock, request, timeout) -> bytes, ask_value(sock, request) -> int
                                     one request to a cockpit server
    websocket_handshake(port, extra="", source="127.0.0.1") -> (socket, head)
    open_websocket(port, extra="", source="127.0.0.1") -> socket
                                     a browser gauge's WebSocket on /query: the handshake and
                                     the server's answer, or the socket once it took it
    log_lines(proc, part), wait_log(proc, part, count, timeout)
                                     the server's log lines that hold `part`
    class ScriptedPeer               a scripted simulator of tools/sim-peers: .port, command(),
                                     ask(), stop()
    class OlderServer                a server that knows no status request: .port, seen(),
                                     connections(), close(); an answer None: no answer

Wine: WINEPREFIX, WINEDEBUG and WINEDLLOVERRIDES come from the environment (./test makes the
prefix whole and keeps one wineserver running for the suite's time); "win32" programs run in TAVRO_WIN32_WINEPREFIX where
that is set (./test's prefix for the 32-bit build). Without WINEPREFIX a prefix is made under a temporary
directory once per Session (make_wine_prefix: whole, or made again; end_wine_prefix at the end:
its server and every program of it ended). Under Wine the window's owner pid is not the Popen pid, so windows are
found by title.
"""

from __future__ import annotations

import base64
import fcntl
import io
import os
import platform
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from collections import namedtuple
from pathlib import Path

# Wine runs the x86-64 Windows build on an x86-64 machine only. TAVRO_E2E_TARGETS
# (blank-separated) narrows the targets, as the checked Linux build does.
TARGETS = ("linux", "windows") if platform.machine() in ("x86_64", "AMD64") else ("linux",)
if os.environ.get("TAVRO_E2E_TARGETS"):
    TARGETS = tuple(t for t in os.environ["TAVRO_E2E_TARGETS"].split() if t in TARGETS)
INI_NAME = "VELQOAlti.INI"
GAUGE_TITLE_PREFIX = "TAVRO ALTIMETER"
WINE = "/usr/lib/wine/wine64"
WINE32 = "/usr/lib/wine/wine"
WINE_TARGETS = ("windows", "win32")
SCREEN = (1280, 1024)

Geometry = namedtuple("Geometry", "x y width height")

# Wine processes that belong to the prefix, not to the program; never ended by stop().
_WINE_SERVICES = {"wineserver", "services.exe", "explorer.exe", "winedevice.exe", "plugplay.exe",
                  "svchost.exe", "rpcss.exe", "conhost.exe", "wineboot.exe", "start.exe"}


def build_dir(target: str) -> Path:
    var = {"linux": "TAVRO_LINUX_BUILD", "windows": "TAVRO_WIN_BUILD",
           "arm64": "TAVRO_ARM64_BUILD", "win32": "TAVRO_WIN32_BUILD"}[target]
    build = os.environ.get(var)
    if not build:
        raise RuntimeError(f"{var} is not set")
    return Path(build)


def stage_dir(target: str) -> Path:
    return build_dir(target) / "stage"


def server_program(target: str) -> Path:
    return build_dir(target) / "server" / ("cockpit-server.exe" if target in WINE_TARGETS
                                           else "cockpit-server")


class ReservedPort:
    """A port on 127.0.0.1 kept for a server that the test starts later, or again: a socket bound
    to it with SO_REUSEADDR that never listens. A connection to the port is refused, as when no
    server is there; no other program can bind it meanwhile; a server that binds with
    SO_REUSEADDR too (cockpit-server on Linux) listens on it all the same. close() gives it up."""

    def __init__(self):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self.port = self._sock.getsockname()[1]

    def close(self):
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def exe_name(target: str) -> str:
    return "TavroAltimeter.exe" if target in WINE_TARGETS else "TavroAltimeter"


def wait_until(fn, timeout: float = 30.0, what: str = "condition", interval: float = 0.1,
               detail=None):
    """Polls fn until it returns a true value, and returns that. On timeout raises TimeoutError
    naming what was awaited and, when detail is given, what detail() says was seen instead."""
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() >= deadline:
            message = f"timed out after {timeout:.0f} s waiting for {what}"
            if detail is not None:
                message += f"; {detail()}"
            raise TimeoutError(message)
        time.sleep(interval)


def read_ini(path) -> dict:
    """Parses an INI file as the program writes it; section and key names upper-cased."""
    path = Path(path)
    if path.is_dir():
        path = path / INI_NAME
    if not path.exists():
        return {}
    values = {}
    section = ""
    for raw in path.read_bytes().decode("latin-1").splitlines():
        line = raw.strip()
        if not line or line.startswith(";"):
            continue
        if line.startswith("[") and "]" in line:
            section = line[1:line.index("]")].strip().upper()
        elif "=" in line:
            key, value = line.split("=", 1)
            values.setdefault((section, key.strip().upper()), value.strip())
    return values


def make_wine_prefix(env: dict, attempts: int = 2):
    """Makes the Wine prefix env["WINEPREFIX"] whole before anything uses it: wineboot, then the
    wait for the server that it started to end (wineserver -w). It is whole when its system32
    holds kernel32.dll; one that is not is removed and made again, never used half made."""
    prefix = Path(env["WINEPREFIX"])
    quiet = dict(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL)
    for _ in range(attempts):
        shutil.rmtree(prefix, ignore_errors=True)
        subprocess.run(["wineboot", "-i"], timeout=900, **quiet)
        subprocess.run(["wineserver", "-w"], timeout=300, **quiet)
        if wine_prefix_whole(prefix):
            return
    shutil.rmtree(prefix, ignore_errors=True)
    raise RuntimeError(f"the Wine prefix {prefix} came out half made {attempts} times")


def wine_prefix_whole(prefix) -> bool:
    return (Path(prefix) / "drive_c" / "windows" / "system32" / "kernel32.dll").is_file()


def end_wine_prefix(env: dict):
    """Ends the prefix's server with every program, desktop and service of it (wineserver -k)
    and waits until that server is gone (wineserver -w)."""
    quiet = dict(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-k"], timeout=120, **quiet)
    subprocess.run(["wineserver", "-w"], timeout=120, **quiet)


def _descendants(pid: int) -> list[int]:
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def _process_name(pid: int) -> str:
    try:
        cmd = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return ""
    return re.split(r"[\\/]", cmd)[-1].lower()


class ExitStatus(int):
    """A program's exit status that compares and computes as the int it is; its repr adds the
    end of the program's stderr (and the signal that ended it), which pytest prints when an
    assertion about the status fails."""

    def __new__(cls, status: int, stderr: str = ""):
        value = super().__new__(cls, status)
        value.stderr = stderr
        return value

    def __repr__(self):
        status = int(self)
        what = str(status)
        if status < 0:
            try:
                what += f" ({signal.Signals(-status).name})"
            except ValueError:
                pass
        tail = self.stderr[-3000:]
        return f"{what} [stderr: {tail!r}]" if tail else f"{what} [stderr empty]"

    def __str__(self):
        return int.__repr__(self)

    def __format__(self, spec):
        return format(int(self), spec)



class Process(subprocess.Popen):
    """A started program whose stdout and stderr are read into memory as they come."""

    def __init__(self, argv, wine: bool = False, on_stop=None, **kwargs):
        super().__init__(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, **kwargs)
        self.wine = wine
        self._on_stop = on_stop
        self.stopped = False
        self._out = io.BytesIO()
        self._err = io.BytesIO()
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._pump, args=(self.stdout, self._out),
                                          daemon=True),
                         threading.Thread(target=self._pump, args=(self.stderr, self._err),
                                          daemon=True)]
        for reader in self._readers:
            reader.start()

    def _pump(self, stream, sink):
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                break
            with self._lock:
                sink.write(chunk)

    def stdout_text(self) -> str:
        with self._lock:
            return self._out.getvalue().decode(errors="replace")

    def stderr_text(self) -> str:
        with self._lock:
            return self._err.getvalue().decode(errors="replace")

    def wait_output(self, timeout: float = 5.0):
        """After the process ended: waits until its output has been read to the end."""
        for reader in self._readers:
            reader.join(timeout)

    def stop(self):
        """Ends the program by pid; under Wine also the processes it started."""
        if self.poll() is None:
            victims = [self.pid]
            if self.wine:
                victims += [p for p in _descendants(self.pid)
                            if _process_name(p) not in _WINE_SERVICES]
            for pid in victims:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            try:
                self.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        self.wait_output(2.0)
        if not self.stopped:
            self.stopped = True
            if self._on_stop:
                self._on_stop(self)


class MessageBox:
    def __init__(self, session: "Session", window: int, caption: str, process: Process | None):
        self.session = session
        self.window = window
        self.caption = caption
        self.process = process

    def text(self) -> str | None:
        """The box text as the program reported it (see the module notes), or None."""
        if self.process is None:
            return None
        err = self.process.stderr_text()
        if self.process.wine:
            texts = re.findall(r'trace:msgbox:MSGBOX_OnInit L"((?:[^"\\]|\\.)*)"', err)
            if not texts:
                return None
            # One pass over the escapes, so that an escaped backslash before a "t" stays one.
            escapes = {"r": "\r", "n": "\n", "t": "\t"}
            return re.sub(r"\\(.)", lambda m: escapes.get(m.group(1), m.group(1)), texts[-1])
        prefix = self.caption + ": "
        starts = [m.end() for m in re.finditer(re.escape(prefix), err)]
        if not starts:
            return None
        return err[starts[-1]:]

    def dismiss(self, timeout: float = 30.0):
        def gone():
            if self.window not in self.session.find_windows(self.caption):
                return True
            self.session.activate(self.window)
            self.session.xdotool("key", "Return")
            return False
        wait_until(gone, timeout, f"message box '{self.caption}' to go", interval=0.5)


class _PrefixLock:
    """One Wine prefix is one Windows desktop: its programs see each other's windows, and the
    keyboard goes to whichever of them is in the foreground, whatever X display it is on. So
    sessions that share a prefix take turns: a session holds this lock while any of its Windows
    programs lives. Linux programs never wait for it."""

    def __init__(self, prefix: str):
        self.path = os.path.join(prefix, ".tavro-e2e.lock")
        self.fd = None

    def acquire(self, timeout: float = 900.0):
        if self.fd is not None:
            return
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
        deadline = time.monotonic() + timeout
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                self.fd = fd
                return
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    os.close(fd)
                    raise TimeoutError(f"the Wine prefix stayed busy for {timeout:.0f} s")
                time.sleep(0.2)

    def release(self):
        if self.fd is not None:
            fcntl.flock(self.fd, fcntl.LOCK_UN)
            os.close(self.fd)
            self.fd = None


class Session:
    def __init__(self, screen=SCREEN, window_manager: bool = True):
        self.screen = screen
        self.window_manager = window_manager
        self.display = None
        self.env = None
        self._xvfb = None
        self._wm = None
        self._processes: list[Process] = []
        self._tmp = None
        self._wm_dir = None
        self._wine_lock = None
        self._frame_metrics: dict = {}

    # -- life cycle -------------------------------------------------------------------------
    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _start(self):
        read_fd, write_fd = os.pipe()
        self._xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
             f"{self.screen[0]}x{self.screen[1]}x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n"):
            if time.monotonic() > deadline or self._xvfb.poll() is not None:
                os.close(read_fd)
                raise RuntimeError("Xvfb did not start")
            ready, _, _ = select.select([read_fd], [], [], 1.0)
            if ready:
                chunk = os.read(read_fd, 64)
                if not chunk:
                    break
                number += chunk
        os.close(read_fd)
        self.display = ":" + number.decode().strip()

        env = dict(os.environ)
        env["DISPLAY"] = self.display
        env.pop("WAYLAND_DISPLAY", None)
        env.setdefault("WINEDEBUG", "-all")
        env.setdefault("WINEDLLOVERRIDES", "mscoree=d;mshtml=d")
        self.env = env
        if not self.window_manager:
            return

        self._wm_dir = tempfile.mkdtemp(prefix="tavro-openbox-")
        self._wm = subprocess.Popen(["openbox", "--config-file", self._openbox_config()],
                                    env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    start_new_session=True)
        wait_until(self._wm_ready, 30, "openbox to manage the screen")

    def _openbox_config(self) -> str:
        """openbox's own configuration with the iconify animation off. The animation moves the
        frame step by step towards the icon before the client is told it is iconic; Wine takes
        each step as a move of a normal window (WM_MOVE with the step's place), which a program
        rightly stores, so a test that minimises would see a place no user chose."""
        try:
            text = Path("/etc/xdg/openbox/rc.xml").read_text()
        except OSError:
            text = ('<?xml version="1.0" encoding="UTF-8"?>\n'
                    '<openbox_config xmlns="http://openbox.org/3.4/rc"><theme>'
                    '<animateIconify>no</animateIconify></theme></openbox_config>\n')
        text, count = re.subn(r"<animateIconify>\s*\w+\s*</animateIconify>",
                              "<animateIconify>no</animateIconify>", text)
        if count != 1:
            raise RuntimeError("openbox's rc.xml has no single animateIconify setting")
        path = os.path.join(self._wm_dir, "rc.xml")
        Path(path).write_text(text)
        return path

    def end_x_server(self):
        self._xvfb.kill()
        self._xvfb.wait(timeout=10)

    def _wm_ready(self):
        out = self.run_x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)
        return "window id" in out

    def _ensure_wine_prefix(self):
        if self.env.get("WINEPREFIX"):
            return
        self._tmp = tempfile.mkdtemp(prefix="tavro-wine-")
        self.env["WINEPREFIX"] = os.path.join(self._tmp, "prefix")
        make_wine_prefix(self.env)
        # One server for the session, with its output away from the programs' pipes.
        subprocess.run(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)

    def close(self):
        for proc in list(reversed(self._processes)):
            proc.stop()
        self._processes.clear()
        if self._wine_lock:
            self._wine_lock.release()
        if self._tmp:
            end_wine_prefix(self.env)
        for server in (self._wm, self._xvfb):
            if server and server.poll() is None:
                server.kill()
                server.wait(timeout=10)
        self._wm = self._xvfb = None
        if self._wm_dir:
            shutil.rmtree(self._wm_dir, ignore_errors=True)
            self._wm_dir = None
        if self._tmp:
            shutil.rmtree(self._tmp, ignore_errors=True)
            self._tmp = None

    # -- programs ---------------------------------------------------------------------------
    def start_program(self, target: str, argv, cwd=None, extra_env=None) -> Process:
        argv = [str(a) for a in argv]
        env = dict(self.env)
        wine = target in WINE_TARGETS
        if wine:
            self._ensure_wine_prefix()
            if self._wine_lock is None:
                self._wine_lock = _PrefixLock(self.env["WINEPREFIX"])
            self._wine_lock.acquire()
            env = dict(self.env)
            # The msgbox channel lets tests read the text of a message box.
            debug = env.get("WINEDEBUG", "-all")
            env["WINEDEBUG"] = (debug + "," if debug else "") + "+msgbox"
            if argv[0].lower().endswith(".exe"):
                argv = [WINE32 if target == "win32" else WINE] + argv
            # The 32-bit programs' own prefix, where ./test names one (TAVRO_WIN32_WINEPREFIX).
            if target == "win32" and os.environ.get("TAVRO_WIN32_WINEPREFIX"):
                env["WINEPREFIX"] = os.environ["TAVRO_WIN32_WINEPREFIX"]
        if target == "arm64" and platform.machine() != "aarch64":
            # User-mode emulation; llvmpipe's generated code is far too slow under it.
            argv = ["qemu-aarch64"] + argv
            env["GALLIUM_DRIVER"] = "softpipe"
        if extra_env:
            env.update(extra_env)
        try:
            proc = Process(argv, wine=wine, cwd=cwd, env=env, on_stop=self._stopped)
        except BaseException:
            self._release_wine_if_idle()
            raise
        self._processes.append(proc)
        return proc

    def _stopped(self, proc: Process):
        if proc in self._processes:
            self._processes.remove(proc)
        self._release_wine_if_idle()

    def _release_wine_if_idle(self):
        if self._wine_lock and not any(p.wine for p in self._processes):
            self._wine_lock.release()

    def make_run_dir(self, tmp_path, target: str, ini_text: str | None = None) -> Path:
        run_dir = Path(tmp_path) / f"run-{target}"
        shutil.copytree(stage_dir(target), run_dir)
        if ini_text is not None:
            (run_dir / INI_NAME).write_bytes(ini_text.encode("latin-1"))
        return run_dir

    def start_server(self, *options, target: str = "linux", port=0, program=None,
                     timeout: float = 120.0, extra_env=None) -> tuple[Process, int]:
        """Starts cockpit-server (`program`, or the target's build) on 127.0.0.1 and `port`
        (0: one of the system's choosing) with the options, and waits for its first line,
        "listening on 127.0.0.1:PORT"; (process, PORT)."""
        proc = self.start_program(target, [program or server_program(target), "--listen",
                                           "127.0.0.1", "--port", port, *options],
                                  extra_env=extra_env)
        return proc, wait_listening(proc, timeout, "the cockpit server")

    def start_gauge(self, target: str, run_dir, extra_env=None) -> "Gauge":
        run_dir = Path(run_dir)
        proc = self.start_program(target, [run_dir / exe_name(target)], cwd=run_dir,
                                  extra_env=extra_env)
        return Gauge(self, target, run_dir, proc, extra_env)

    def wine_frame_metrics(self, target: str, extra_env=None) -> tuple[int, int]:
        """(SM_CXFRAME, SM_CYCAPTION) in the Wine prefix that `extra_env` selects (else the
        session's), as the target's frame-metrics helper prints them; asked once per prefix."""
        key = (target, (extra_env or {}).get("WINEPREFIX"))
        if key not in self._frame_metrics:
            helper = build_dir(target) / "tests" / "helpers" / "frame-metrics.exe"
            proc = self.start_program(target, [helper], extra_env=extra_env)
            try:
                status = proc.wait(120)
                proc.wait_output()
            finally:
                proc.stop()
            match = re.fullmatch(r"\s*(\d+) (\d+)\s*", proc.stdout_text())
            if status != 0 or not match:
                raise RuntimeError(f"frame-metrics ended with status {status}, printing "
                                   f"{proc.stdout_text()!r}; stderr:\n{proc.stderr_text()[-2000:]}")
            self._frame_metrics[key] = (int(match.group(1)), int(match.group(2)))
        return self._frame_metrics[key]

    # -- X tools ----------------------------------------------------------------------------
    def run_x(self, argv, check=True, timeout=30) -> str:
        try:
            result = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            # e.g. xdotool --sync waiting for a window that never becomes active
            if check:
                raise RuntimeError(f"{' '.join(map(str, argv))} timed out") from None
            return ""
        if check and result.returncode != 0:
            raise RuntimeError(f"{' '.join(map(str, argv))} failed: "
                               f"{result.stderr.decode(errors='replace').strip()}")
        return result.stdout.decode(errors="replace")

    def xdotool(self, *args, check=True) -> str:
        return self.run_x(["xdotool", *map(str, args)], check=check)

    def find_windows(self, name_substring: str, visible_only: bool = True) -> list[int]:
        # xwininfo reads every kind of window name (xdotool misses UTF-8 typed WM_NAMEs, which
        # SDL's message boxes use).
        tree = self.run_x(["xwininfo", "-root", "-tree"], check=False)
        found = []
        for match in re.finditer(r'^\s*(0x[0-9a-f]+) "(.*)": \(', tree, re.MULTILINE):
            if name_substring not in match.group(2):
                continue
            wid = int(match.group(1), 16)
            if visible_only and not self.is_viewable(wid):
                continue
            found.append(wid)
        return found

    def is_viewable(self, wid: int) -> bool:
        info = self.run_x(["xwininfo", "-id", str(wid)], check=False)
        return "Map State: IsViewable" in info

    def window_name(self, wid: int) -> str:
        info = self.run_x(["xwininfo", "-id", str(wid)], check=False)
        match = re.search(r'^xwininfo: Window id: 0x[0-9a-f]+ "(.*)"$', info, re.MULTILINE)
        return match.group(1) if match else ""

    def window_pid(self, wid: int) -> int | None:
        out = self.run_x(["xprop", "-id", str(wid), "_NET_WM_PID"], check=False)
        match = re.search(r"=\s*(\d+)", out)
        return int(match.group(1)) if match else None

    def _xwininfo(self, wid: int) -> str:
        return self.run_x(["xwininfo", "-id", str(wid)])

    def geometry(self, wid: int) -> Geometry:
        info = self._xwininfo(wid)

        def field(name):
            return int(re.search(rf"{name}:\s*(-?\d+)", info).group(1))
        return Geometry(field("Absolute upper-left X"), field("Absolute upper-left Y"),
                        field("Width"), field("Height"))

    def toplevel(self, wid: int) -> int:
        """The child of the root window that holds wid (the window manager's frame)."""
        current = wid
        for _ in range(20):
            tree = self.run_x(["xwininfo", "-children", "-id", str(current)])
            root = int(re.search(r"Root window id:\s*(0x[0-9a-f]+)", tree).group(1), 16)
            parent = int(re.search(r"Parent window id:\s*(0x[0-9a-f]+)", tree).group(1), 16)
            if parent == root or parent == 0:
                return current
            current = parent
        return current

    def frame_geometry(self, wid: int) -> Geometry:
        return self.geometry(self.toplevel(wid))

    def activate(self, wid: int):
        self.xdotool("windowactivate", "--sync", wid, check=False)
        self.xdotool("windowfocus", "--sync", wid, check=False)

    def message_box(self, caption: str, timeout: float = 60.0, process: Process | None = None
                    ) -> MessageBox:
        wid = wait_until(lambda: (self.find_windows(caption) or [None])[0], timeout,
                         f"a message box '{caption}'", interval=0.25)
        return MessageBox(self, wid, caption, process)


class Gauge:
    def __init__(self, session: Session, target: str, run_dir: Path, proc: Process,
                 extra_env=None):
        self.session = session
        self.target = target
        self.run_dir = run_dir
        self.ini_path = run_dir / INI_NAME
        self.proc = proc
        self.extra_env = extra_env
        self._shown = False  # a window of it has been seen: its start-up is behind it

    def _bound(self, timeout: float) -> float:
        """The bound of a wait for the gauge's window: until a first window of it has been
        seen, the wait takes in its start-up too (Wine's, on a loaded machine, can take most of
        a minute), so it has START_TIMEOUT at least."""
        return timeout if self._shown else max(timeout, START_TIMEOUT)

    def window(self) -> int | None:
        for wid in self.session.find_windows(GAUGE_TITLE_PREFIX):
            if not self.session.window_name(wid).startswith(GAUGE_TITLE_PREFIX):
                continue
            if self.target not in WINE_TARGETS and self.session.window_pid(wid) != self.proc.pid:
                continue
            self._shown = True
            return wid
        return None

    def wait_window(self, timeout: float = 60.0) -> int:
        def found():
            if self.proc.poll() is not None:
                raise RuntimeError(f"the gauge ended with status {self.proc.returncode} before "
                                   f"its window appeared; stderr:\n{self.stderr()[-3000:]}")
            return self.window()
        return wait_until(found, self._bound(timeout), "the gauge window", interval=0.2)

    def title(self) -> str:
        return self.session.window_name(self.wait_window())

    def client_geometry(self) -> Geometry:
        return self.session.geometry(self.wait_window())

    def frame_geometry(self) -> Geometry:
        return self.session.frame_geometry(self.wait_window())

    def outer_geometry(self) -> Geometry:
        return self._outer(self.wait_window())

    def bordered(self) -> bool:
        wid = self.wait_window()
        return self.session.frame_geometry(wid) != self.session.geometry(wid)

    def frame_metrics(self) -> tuple[int, int]:
        """(SM_CXFRAME, SM_CYCAPTION) as the program sees them; on Linux the window manager's
        frame around the current window, which must be bordered."""
        if self.target in WINE_TARGETS:
            return self.session.wine_frame_metrics(self.target, self.extra_env)
        wid = self.wait_window()
        client = self.session.geometry(wid)
        frame = self.session.frame_geometry(wid)
        left, top = client.x - frame.x, client.y - frame.y
        return left, top - left

    def _outer(self, wid: int) -> Geometry:
        client = self.session.geometry(wid)
        frame = self.session.frame_geometry(wid)
        if self.target == "linux" or frame == client:
            return frame
        # Wine places the X window on the client area that Win32 computes from its own metrics
        # and lets the window manager frame it; the program's outer rectangle is Win32's.
        edge, caption = self.frame_metrics()
        return Geometry(client.x - edge, client.y - edge - caption, client.width + 2 * edge,
                        client.height + 2 * edge + caption)

    def wait_geometry(self, pred, timeout: float = 30.0, kind: str = "outer") -> Geometry:
        """Polls the current window's geometry ("outer", "client" or "frame") until pred
        holds for it; fails at once when the gauge ends meanwhile."""
        last = []
        read = {"outer": self._outer, "client": self.session.geometry,
                "frame": self.session.frame_geometry}[kind]

        def check():
            if self.proc.poll() is not None:
                raise RuntimeError(f"the gauge ended with status {self.proc.returncode} while "
                                   f"the test waited for its window's {kind} geometry (last "
                                   f"seen {last[0] if last else None}); stderr:\n"
                                   f"{self.stderr()[-3000:]}")
            wid = self.window()
            if wid is None:
                return None
            try:
                geo = read(wid)
                last[:] = [geo]
                return geo if pred(geo) else None
            except (RuntimeError, AttributeError):
                return None  # the window (or its frame) went away while we looked
        return wait_until(check, self._bound(timeout), f"the window's {kind} geometry",
                          interval=0.2, detail=lambda: f"last seen {last[0] if last else None}")

    def focus(self):
        self.session.activate(self.wait_window())

    def key(self, keysym: str, ends_program: bool = False):
        self.focus()
        self.session.xdotool("key", "--delay", "30", keysym)

    def wheel(self, button: int):
        self.focus()
        client = self.client_geometry()
        self.session.xdotool("mousemove", client.x + client.width // 2,
                             client.y + client.height // 2)
        self.session.xdotool("click", button)

    def close_request(self):
        wid = self.wait_window()
        # wmctrl asks the window manager, which sends WM_DELETE_WINDOW to the client.
        self.session.run_x(["wmctrl", "-i", "-c", hex(wid)])

    def wait_exit(self, timeout: float = 60.0) -> int:
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"the gauge did not end within {timeout:.0f} s; stderr:\n"
                               f"{self.stderr()[-3000:]}") from None
        self.proc.wait_output(5.0)
        return ExitStatus(status, self.stderr())

    def stderr(self) -> str:
        return self.proc.stderr_text()

    def stdout(self) -> str:
        return self.proc.stdout_text()

    def capture_client(self, timeout: float = 30.0):
        from PIL import Image
        # A window that is being made anew (F12, an arrow in a mode) can go between finding it
        # and reading it; then the next one is read, until `timeout`.
        deadline = time.monotonic() + timeout
        while True:
            wid = self.wait_window()
            result = subprocess.run(["import", "-window", str(wid), "png:-"],
                                    env=self.session.env, stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=60)
            if result.returncode == 0:
                return Image.open(io.BytesIO(result.stdout)).convert("RGB")
            if time.monotonic() > deadline:
                raise subprocess.CalledProcessError(result.returncode, result.args,
                                                    result.stdout, result.stderr)
            time.sleep(0.2)

    def message_box(self, caption: str, timeout: float = 60.0) -> MessageBox:
        # A box that comes instead of the first window comes after the start-up.
        return self.session.message_box(caption, self._bound(timeout), self.proc)

    def ini(self) -> dict:
        return read_ini(self.ini_path)

    def stop(self):
        self.proc.stop()


# ---- What the test modules share -------------------------------------------------------------
# The titles, INIs, waits and small clients that more than one test module (and the benches)
# use; a test module imports them from here, never from another test module.

NETWORK_TITLE = "TAVRO ALTIMETER v1.2 - Freeware [NETWORK]"
FSUIPC_TITLE = "TAVRO ALTIMETER v1.2 - Freeware  [FSUIPC]"
CONNECTING_TITLE = "TAVRO ALTIMETER v1.2 - [CONNECTING...]"
RECONNECTED_TITLE = "TAVRO ALTIMETER v1.2 - [NETWORK]"

# Generous: a loaded 2-core machine, and Wine's start-up.
START_TIMEOUT = 120
CHANGE_TIMEOUT = 60

# The gauge in simulator-link mode, borderless 400 x 400 at (60, 50).
LINK_INI = """[LAN]
USELAN=N
[WINDOW]
X=60
Y=50
[WINSIZE]
WIDTH=400
HEIGHT=400
[WINBORDER]
ACTIVE=N
"""


def network_ini(port: int, x: int = 40, y: int = 40, size: int = 400) -> str:
    """A borderless gauge of size x size at (x, y) that asks the cockpit server on 127.0.0.1
    and `port`."""
    return ("[LAN]\nUSELAN=Y\nVELQOSERVER=127.0.0.1\nVELQOPORT=%d\n"
            "[WINDOW]\nX=%d\nY=%d\n[WINSIZE]\nWIDTH=%d\nHEIGHT=%d\n"
            "[WINBORDER]\nACTIVE=N\n" % (port, x, y, size, size))


def picture_lists() -> dict:
    """The lists of cmake/pictures.cmake, the one list of the gauge's picture files, by their
    CMake names ({"TAVRO_PICTURES": [...], ...}), with ${...} references expanded."""
    text = (Path(__file__).resolve().parents[2] / "cmake" / "pictures.cmake").read_text()
    text = re.sub(r"#.*", "", text)
    lists = {}
    for name, values in re.findall(r"set\((\w+)\s+([^)]*)\)", text):
        lists[name] = [item for word in values.split()
                       for item in (lists[word[2:-1]] if word.startswith("${") else [word])]
    return lists


def native_path(target: str, path) -> str:
    """A path as the program of the target spells it (Wine sees the Unix root as Z:)."""
    return "Z:" + str(path).replace("/", "\\") if target in WINE_TARGETS else str(path)


def wait_listening(proc, timeout: float = START_TIMEOUT, what: str = "the program") -> int:
    """The PORT of a program's first line, "listening on HOST:PORT", which the cockpit server and
    the scripted simulators print once they serve. `proc` is a Process of this harness (its
    output is read as it comes), or any Popen whose stdout is a pipe: of that only the first
    line is read, so that the caller can go on reading the lines after it. Raises RuntimeError
    when the program ends or says something else first, TimeoutError after `timeout`."""
    if isinstance(proc, Process):
        def first_line():
            text = proc.stdout_text()
            if "\n" in text:
                return text.split("\n", 1)[0]
            if proc.poll() is not None:
                proc.wait_output()
                raise RuntimeError(f"{what} ended: {proc.stderr_text()[-3000:]}")
            return None
        line = wait_until(first_line, timeout, f"{what} to listen")
    else:
        box = []
        reader = threading.Thread(target=lambda: box.append(proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(timeout)
        if not box:
            raise TimeoutError(f"timed out after {timeout:.0f} s waiting for {what} to listen")
        line = box[0].decode(errors="replace") if isinstance(box[0], bytes) else box[0]
        if not line:
            raise RuntimeError(f"{what} ended (status {proc.wait()}) before it listened")
    line = line.rstrip("\r\n")
    if not line.startswith("listening on "):
        raise RuntimeError(f"{what} said {line!r} first")
    return int(line.rsplit(":", 1)[1])


def wait_title(gauge, title, timeout=CHANGE_TIMEOUT):
    """Waits until the gauge's window has the title; a timeout names the titles seen."""
    seen = []

    def check():
        if gauge.proc.poll() is not None:
            raise RuntimeError(f"the gauge ended with status {gauge.proc.returncode}; "
                               f"stderr:\n{gauge.stderr()[-2000:]}")
        wid = gauge.window()
        name = gauge.session.window_name(wid) if wid else None
        if name and (not seen or seen[-1] != name):
            seen.append(name)
        return name == title
    wait_until(check, timeout, f"the title {title!r}", interval=0.2,
               detail=lambda: f"titles seen: {seen}")


def wait_values(gauge, altitude, pressure_setting, timeout=CHANGE_TIMEOUT, flag=False,
                light=100, mode=None, notice=""):
    """Polls the gauge's picture until it shows the values (with the no-data flag, or
    without), at the light level (100: the day picture) in the adjustment mode's overlay (None,
    "position" or "size") and with a lighting key's notice, or without."""
    import gauge_pixels  # numpy and PIL: only for the tests that read pixels
    scores = []

    def check():
        if gauge.proc.poll() is not None:
            raise RuntimeError(f"the gauge ended with status {gauge.proc.returncode}")
        try:
            image = gauge.capture_client()
        except Exception:  # the window may be between two states
            return False
        ok, score = gauge_pixels.gauge_matches(image, altitude, pressure_setting, mode, flag=flag,
                                               light=light, notice=notice)
        scores.append(round(score, 1))
        return ok
    wait_until(check, timeout, f"the gauge to show {altitude} ft, "
               f"{pressure_setting}/16 mb{' and the flag' if flag else ''}"
               f"{f' at {light} %' if light != 100 else ''}"
               f"{f' in {mode} mode' if mode else ''}{f', {notice!r}' if notice else ''}",
               interval=0.5, detail=lambda: f"last scores {scores[-5:]}")


def wait_ini(gauge, expected: dict, timeout=30):
    """Waits until the gauge's INI holds every (section, key) -> value of expected."""
    def holds():
        values = gauge.ini()
        return all(values.get(k) == v for k, v in expected.items())
    wait_until(holds, timeout, f"{gauge.ini_path} to hold {expected}",
               detail=lambda: f"it holds {gauge.ini()}")


def gauge_windows(session, folders: Path) -> dict:
    """The gauge windows of the gauges whose folders (their current directories) are in
    `folders` (the launcher's gauges), by folder name."""
    found = {}
    for wid in session.find_windows(GAUGE_TITLE_PREFIX):
        pid = session.window_pid(wid)
        try:
            cwd = Path(os.readlink(f"/proc/{pid}/cwd"))
        except (OSError, TypeError):
            continue
        if cwd.parent == folders:
            found[cwd.name] = wid
    return found


def end_panel_gauges(session, folders: Path, timeout: float = START_TIMEOUT):
    """Escape to every gauge of a launcher's panel (gauge_windows of `folders`) until none is
    left. The windows are looked up anew each round: a gauge may have made its window again
    since it was found, and a key typed while the focus was still moving can reach no gauge at
    all on a loaded machine."""
    def none_left():
        left = gauge_windows(session, folders)
        for wid in left.values():
            session.activate(wid)
            session.xdotool("key", "--delay", "30", "Escape")
        return not left
    wait_until(none_left, timeout, "the panel's gauges to end", interval=2)


def kill_panel_gauges(session, folders: Path):
    """Ends what is left of a panel's gauges once its test is over, so that a gauge of a test
    that went wrong is not taken for a window of the next one."""
    for wid in gauge_windows(session, folders).values():
        pid = session.window_pid(wid)
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def start_network_gauge(session, gauges, tmp_path, port, target="linux", extra_env=None,
                        **placement):
    """A gauge of the target in a run directory under tmp_path that asks the server on `port`
    (network_ini with the placement), started through the `gauges` fixture; once its window
    shows."""
    run_dir = session.make_run_dir(tmp_path, target, network_ini(port, **placement))
    gauge = gauges(target, run_dir, extra_env)
    gauge.wait_window(START_TIMEOUT)
    return gauge


def sim_host_tool(target: str, name: str = "sim-host") -> Path:
    """A program of tools/sim-host (sim-host, the stand-in simulator, or sim-probe) of the
    target's build."""
    return build_dir(target) / "tools" / "sim-host" / (
        name + (".exe" if target in WINE_TARGETS else ""))


def start_sim_host(session, target, *options, extra_env=None) -> Process:
    """The stand-in simulator of the target with the options, once it is ready."""
    host = session.start_program(target, [sim_host_tool(target), *options], extra_env=extra_env)
    wait_until(lambda: "ready class" in host.stdout_text() or host.poll() is not None,
               START_TIMEOUT, "sim-host to be ready")
    assert "ready class" in host.stdout_text(), host.stderr_text()
    return host


def _reply(sock) -> bytes:
    reply = b""
    while not reply.endswith(b"\0"):
        chunk = sock.recv(4096)
        if not chunk:
            break
        reply += chunk
    return reply


def ask(sock, request: bytes, timeout=10.0) -> bytes:
    """One request to a cockpit server; the reply up to and with its zero byte (b"" when the
    server closed)."""
    sock.settimeout(timeout)
    sock.sendall(request)
    return _reply(sock)


def ask_value(sock, request: bytes):
    """One request on an open connection to a cockpit server: the reply's number."""
    sock.sendall(request)
    reply = _reply(sock)
    assert reply.endswith(b"\0"), "the server closed the connection"
    return int(reply[:-1])


def websocket_handshake(port, extra: str = "", source: str = "127.0.0.1"
                        ) -> tuple[socket.socket, bytes]:
    """A connection from `source` to the server on 127.0.0.1:port that asked for the browser
    gauge's WebSocket on /query (with `extra` header lines, each ending in CRLF), and the head of
    the server's answer."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /query HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  f"Sec-WebSocket-Version: 13\r\n{extra}\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            sock.close()
            raise ConnectionError("closed during the handshake: " + head.decode("latin-1"))
        head += chunk
    return sock, head


def open_websocket(port, extra: str = "", source: str = "127.0.0.1") -> socket.socket:
    """The browser gauge's WebSocket on /query, once the server took it (101)."""
    sock, head = websocket_handshake(port, extra, source)
    assert head.startswith(b"HTTP/1.1 101"), head
    return sock


def log_lines(proc, part):
    """The lines of the program's stderr (the cockpit server's log) that hold `part`."""
    return [line for line in proc.stderr_text().splitlines() if part in line]


def wait_log(proc, part, count=1, timeout=30):
    return wait_until(lambda: len(log_lines(proc, part)) >= count, timeout,
                      f"{count} log lines with {part!r}; log:\n{proc.stderr_text()[-3000:]}")


def start_source_server(session, source, sim_port, *options):
    """The cockpit server of a simulator source that follows the simulator on 127.0.0.1 and
    `sim_port`; X-Plane's replies come to a port of the system's choosing."""
    extra = ["--reply-port", 0] if source == "xplane" else []
    return session.start_server("--source", source, "--sim", f"127.0.0.1:{sim_port}", *extra,
                                *options)


SIM_PEERS = Path(__file__).resolve().parents[2] / "tools" / "sim-peers"


class ScriptedPeer:
    """A peer of tools/sim-peers (a scripted simulator on the network), driven by commands on
    its stdin; .port is where it serves."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen([sys.executable, str(SIM_PEERS / script), *map(str, args)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        # Its stderr as it comes, so that a peer that stops answering but still runs (a dead
        # serving thread) can be shown.
        self._stderr = []
        threading.Thread(target=self._pump_stderr, daemon=True).start()
        try:
            self.port = wait_listening(self.proc, 20, script)
        except (RuntimeError, TimeoutError) as error:
            self.stop()
            raise RuntimeError(f"{error}; stderr: {''.join(self._stderr)[-3000:]}") from None

    def _pump_stderr(self):
        for line in self.proc.stderr:
            self._stderr.append(line)

    def _line(self, timeout):
        box = []
        reader = threading.Thread(target=lambda: box.append(self.proc.stdout.readline()),
                                  daemon=True)
        reader.start()
        reader.join(timeout)
        if not box or not box[0]:
            state = "running" if self.proc.poll() is None else f"ended ({self.proc.returncode})"
            raise RuntimeError(f"{self.proc.args[1]} said nothing ({state}); stderr: "
                               f"{''.join(self._stderr)[-3000:]}")
        return box[0].strip()

    def command(self, text, timeout=30):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        answer = self._line(timeout)
        assert answer == "ok", f"{text}: {answer}"

    def ask(self, text, timeout=30):
        """A command that prints one line before its "ok": that line."""
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        answer = self._line(timeout)
        assert self._line(timeout) == "ok", text
        return answer

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)


class OlderServer:
    """A cockpit server of before the status request: every request is answered from a table,
    anything it does not know with 0 (a request whose answer is None gets none at all, as from a
    server that stays silent on what it does not know). Records the requests, also by
    connection (connections(): a list of each connection's requests)."""

    def __init__(self, answers):
        self.answers = answers
        self.requests = []
        self.by_connection = []
        self.clients = []
        # What accept() failed with while the listener was open: the loop goes on after it, so
        # that a connection aborted before it was taken does not leave later ones unserved.
        self.accept_errors = []
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                c, _ = self.listener.accept()
            except OSError as error:
                if self.listener.fileno() == -1:  # close() has run
                    return
                with self.lock:
                    self.accept_errors.append(repr(error))
                time.sleep(0.05)
                continue
            with self.lock:
                self.clients.append(c)
                requests = []
                self.by_connection.append(requests)
            threading.Thread(target=self.client, args=(c, requests), daemon=True).start()

    def client(self, c, requests):
        pending = b""
        with c:
            while True:
                try:
                    data = c.recv(256)
                except OSError:
                    return
                if not data:
                    return
                pending += data
                while b"\0" in pending:
                    request, pending = pending.split(b"\0", 1)
                    text = request.decode("latin-1")
                    with self.lock:
                        self.requests.append(text)
                        requests.append(text)
                    answer = self.answers.get(text, "0")
                    if answer is not None:
                        try:
                            c.sendall(answer.encode() + b"\0")
                        except OSError:  # the gauge closed first
                            return

    def seen(self, request):
        with self.lock:
            return self.requests.count(request)

    def connections(self):
        with self.lock:
            return [list(r) for r in self.by_connection]

    def close(self):
        self.listener.close()
        with self.lock:
            for c in self.clients:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
