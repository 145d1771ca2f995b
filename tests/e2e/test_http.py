"""The cockpit server's HTTP side against hostile and careless peers, with plain sockets on
127.0.0.1: only the page's own files are served (the traversal table on both targets, where
Windows adds its own separators and drive letters), nothing can be written, a slow request, an
endless header and an oversized WebSocket message end their connection, the WebSocket carries
the query protocol as a byte stream, and a flood of upgrade requests leaves a native client its
rate."""

import base64
import json
import os
import shutil
import socket
import struct
import threading
import time
from pathlib import Path

import pytest

import browser
import harness
from harness import ask

ALTITUDE, PRESSURE = 12345, 16212


@pytest.fixture
def site(tmp_path):
    """A copy of the page with a file beside it and one in a folder inside it, neither of which
    is the page's."""
    web = tmp_path / "site" / "web"
    shutil.copytree(browser.web_page_dir(), web)
    (tmp_path / "site" / "secret.txt").write_text("SECRET-BESIDE")
    (web / "sub").mkdir()
    (web / "sub" / "inner.txt").write_text("SECRET-INSIDE")
    return web


def serve(session, site, target, *extra):
    web = str(site)
    if target == "windows":
        web = "Z:" + web.replace("/", "\\")
    return session.start_server("--web", web, "--altitude", str(ALTITUDE),
                                "--pressure", str(PRESSURE), *extra, target=target)


def connect(port) -> socket.socket:
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def read_until_closed(sock, limit=1 << 22) -> bytes:
    data = b""
    while len(data) < limit:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


def raw_request(port, text: bytes) -> bytes:
    """One request on a connection of its own; everything the server sends until it closes."""
    with connect(port) as sock:
        sock.sendall(text)
        return read_until_closed(sock)


def status_code(reply: bytes) -> int:
    line = reply.split(b"\r\n", 1)[0]
    assert line.startswith(b"HTTP/1.1 "), reply[:200]
    return int(line.split()[1])


def get(port, target: str, method="GET", headers="") -> bytes:
    return raw_request(port, f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             f"Connection: close\r\n{headers}\r\n".encode("latin-1"))


# target, status
TRAVERSALS = [
    ("/../secret.txt", 400),
    ("/%2e%2e/secret.txt", 400),
    ("/%2E%2E%2Fsecret.txt", 400),
    ("/.%2e/secret.txt", 400),
    ("/..%5csecret.txt", 400),
    ("/..\\secret.txt", 400),
    ("//etc/passwd", 400),
    ("/C:/Windows/win.ini", 400),
    ("/C:\\Windows\\win.ini", 400),
    ("/index.html%00.txt", 400),
    ("http://127.0.0.1/../secret.txt", 400),
    ("*", 400),
    ("/sub/inner.txt", 404),
    ("/sub", 404),
    ("/secret.txt", 404),
    ("/" + "a" * 2000, 414),
]


def test_only_the_pages_own_files_are_served(session, target, site):
    proc, port = serve(session, site, target)
    try:
        for path, expected in TRAVERSALS:
            reply = get(port, path)
            assert status_code(reply) == expected, (path, reply[:300])
            assert b"SECRET" not in reply, path
        # The page itself, by its names, and compressed where the browser takes it.
        page = get(port, "/?from=tablet")
        assert status_code(page) == 200 and b"<canvas" in page
        data = get(port, "/TavroAltimeter.data", headers="Accept-Encoding: gzip, deflate\r\n")
        assert status_code(data) == 200 and b"Content-Encoding: gzip" in data
        assert len(data) < 1_000_000
        head = get(port, "/TavroAltimeter.wasm", method="HEAD")
        assert status_code(head) == 200 and head.endswith(b"\r\n\r\n")
    finally:
        proc.stop()


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "PATCH", "OPTIONS"])
def test_nothing_can_be_written(session, site, method):
    proc, port = serve(session, site, "linux")
    try:
        before = sorted(p.name for p in site.iterdir())
        reply = raw_request(port, (f"{method} /written.txt HTTP/1.1\r\nHost: x\r\n"
                                   "Content-Length: 5\r\nConnection: close\r\n\r\nhello").encode())
        assert status_code(reply) == 405, reply[:200]
        assert sorted(p.name for p in site.iterdir()) == before
        assert status_code(get(port, "/written.txt")) == 404
    finally:
        proc.stop()


def test_slow_request_and_endless_header_end_their_connection(session, site):
    proc, port = serve(session, site, "linux")
    try:
        # A request line that never ends: closed once the request's time is up.
        with connect(port) as slow:
            slow.sendall(b"GET / HT")
            start = time.monotonic()
            assert read_until_closed(slow) == b""
            waited = time.monotonic() - start
            assert 5 < waited < 30, waited
        # A header without end: refused once it passes its bound, then closed.
        with connect(port) as endless:
            endless.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Long: ")
            reply = b""
            try:
                for _ in range(1000):
                    endless.sendall(b"a" * 1024)
            except (BrokenPipeError, ConnectionResetError):
                pass
            reply = read_until_closed(endless)
            assert reply == b"" or status_code(reply) == 431, reply[:200]
        # The server serves on.
        assert status_code(get(port, "/")) == 200
    finally:
        proc.stop()


# -- a minimal WebSocket client (RFC 6455 framing, client frames masked) --------------------

def ws_open(port) -> socket.socket:
    sock = connect(port)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /query HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            raise ConnectionError("closed during the handshake: " + head.decode("latin-1"))
        head += chunk
    assert head.startswith(b"HTTP/1.1 101"), head
    return sock


def ws_send(sock, payload: bytes, opcode=2):
    mask = os.urandom(4)
    length = len(payload)
    if length < 126:
        header = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
    elif length < 65536:
        header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
    else:
        header = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    sock.sendall(header + mask + masked)


def _exact(sock, count) -> bytes:
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def ws_receive(sock):
    """(opcode, payload) of the next frame."""
    first, second = _exact(sock, 2)
    length = second & 0x7F
    if length == 126:
        length = struct.unpack("!H", _exact(sock, 2))[0]
    elif length == 127:
        length = struct.unpack("!Q", _exact(sock, 8))[0]
    return first & 0x0F, _exact(sock, length)


def ws_read_stream(sock, count) -> bytes:
    """The bytes of binary messages until `count` of them have come."""
    data = b""
    while len(data) < count:
        opcode, payload = ws_receive(sock)
        assert opcode == 2, (opcode, payload)
        data += payload
    return data


def test_websocket_carries_the_query_protocol_as_a_byte_stream(session, target, site):
    proc, port = serve(session, site, target)
    try:
        with ws_open(port) as ws:
            ws_send(ws, b"13092,4,1\0")
            assert ws_read_stream(ws, 6) == b"12345\0"
            # A request cut across messages, and two requests in one message.
            ws_send(ws, b"13092,")
            ws_send(ws, b"4,1\0816,2,6\0")
            assert ws_read_stream(ws, 12) == b"12345\x0016212\0"
            ws_send(ws, b"junk\0")
            assert ws_read_stream(ws, 2) == b"0\0"
    finally:
        proc.stop()


def test_websocket_message_over_the_bound_ends_it(session, site):
    proc, port = serve(session, site, "linux")
    try:
        with ws_open(port) as ws:
            ws_send(ws, b"1" * 5000)
            frames = []
            try:
                while True:
                    frames.append(ws_receive(ws))
            except (ConnectionError, ConnectionResetError):
                pass
            assert all(opcode == 8 for opcode, _ in frames), frames
            if frames:
                assert struct.unpack("!H", frames[0][1][:2])[0] == 1009
        harness.wait_until(lambda: "more than 4096 bytes" in proc.stderr_text(), 30,
                           "the server to log the oversized message")
        # A request without its zero byte past the query bound ends it as on TCP.
        with ws_open(port) as ws:
            ws_send(ws, b"7" * 300)
            opcode, payload = ws_receive(ws)
            assert opcode == 8 and struct.unpack("!H", payload[:2])[0] == 1008
    finally:
        proc.stop()


def test_a_flood_of_upgrades_leaves_native_clients_their_rate(session, site):
    proc, port = serve(session, site, "linux")
    flood_sockets = []
    try:
        with connect(port) as native:
            def rate(seconds):
                count, end = 0, time.monotonic() + seconds
                while time.monotonic() < end:
                    assert ask(native, b"13092,4,1\0") == b"12345\0"
                    count += 1
                return count / seconds

            stop = threading.Event()

            def flood():
                while not stop.is_set() and len(flood_sockets) < 400:
                    try:
                        flood_sockets.append(ws_open(port))
                    except OSError:
                        pass
            baseline = rate(1.0)
            flooder = threading.Thread(target=flood)
            flooder.start()
            try:
                during = rate(1.0)
            finally:
                stop.set()
                flooder.join()
            again = rate(1.0)
        assert during >= 0.25 * min(baseline, again), (baseline, during, again)
        assert len(flood_sockets) > 20
    finally:
        for sock in flood_sockets:
            sock.close()
        proc.stop()


def test_status_tells_a_source_without_values(session, site):
    # The simulator link with no simulator host on this desktop: the source has nothing to give.
    proc, port = session.start_server("--web", str(site), "--source", "sim",
                                      extra_env={"TAVRO_SIM_SESSION": f"no-host-{os.getpid()}"})
    try:
        reply = get(port, "/status.json")
        assert status_code(reply) == 200
        document = json.loads(reply.split(b"\r\n\r\n", 1)[1])
        source = document["source"]
        assert (source["name"], source["state"], source["connected"]) == \
            ("sim", "no values", False), document
        assert "no simulator window" in source["link"], document
        assert source["newest_value_age_seconds"] is None
        assert document["gauges"] == [] and document["items"] == []
    finally:
        proc.stop()
