"""The cockpit server's HTTP side against hostile and careless peers, with plain sockets on
127.0.0.1: only the page's own files are served (the traversal table on both targets, where
Windows adds its own separators and drive letters), nothing can be written, a slow request, an
endless header and an oversized WebSocket message end their connection, the WebSocket carries
the query protocol as a byte stream, and a flood of upgrade requests leaves a native client its
rate."""

import gzip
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


def connect(port, source="127.0.0.1") -> socket.socket:
    sock = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def read_until_closed(sock, limit=1 << 26) -> bytes:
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

ws_handshake = harness.websocket_handshake
ws_open = harness.open_websocket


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
        def after_first_attempt():
            # Until the source's first attempt to open the link has failed, the status says
            # it is opening it.
            reply = get(port, "/status.json")
            assert status_code(reply) == 200
            document = json.loads(reply.split(b"\r\n\r\n", 1)[1])
            return None if document["source"]["link"] == "no link; opening it" else document
        document = harness.wait_until(after_first_attempt, timeout=30,
                                      what="the sim source's first attempt to fail")
        source = document["source"]
        assert (source["name"], source["state"], source["connected"]) == \
            ("sim", "no values", False), document
        assert "no simulator window" in source["link"], document
        assert source["newest_value_age_seconds"] is None
        assert document["gauges"] == [] and document["items"] == []
    finally:
        proc.stop()


def body_of(reply: bytes) -> bytes:
    return reply.split(b"\r\n\r\n", 1)[1]


def header_of(reply: bytes, name: str):
    for line in reply.split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name.lower().encode():
            return value.strip().decode("latin-1")
    return None


# the request's head (with {port}), status
REQUEST_RULES = [
    ("GET / HTTP/1.1\r\n", 400),                                       # no Host
    ("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n", 400),  # two
    ("GET / HTTP/1.1\r\nHost: a b\r\n", 400),                          # not an authority
    ("GET / HTTP/1.1\r\nHost: x/y\r\n", 400),
    ("GET / HTTP/1.0\r\n", 200),                                       # none needed before 1.1
    ("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n", 200),
    ("GET http://127.0.0.1:{port}/index.html HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n", 200),
    ("GET HTTP://Other.Example/?from=tablet HTTP/1.1\r\nHost: 127.0.0.1\r\n", 200),
    ("GET http://127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1\r\n", 200),
    ("GET http:///index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n", 400),  # no authority
    ("GET ftp://127.0.0.1/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n", 400),
    ("GET http://127.0.0.1/a/../index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n", 400),
]

# Accept-Encoding (None: no such field), whether the gzip form comes
ENCODINGS = [
    (None, False),
    ("gzip", True),
    ("gzip, deflate, br", True),
    ("GZIP;Q=1", True),
    ("x-gzip", True),
    ("*", True),
    ("gzip;q=0, identity", False),
    ("gzip;q=0", False),
    ("*;q=0, identity", False),
    ("identity;q=0.5, gzip;q=0.8", True),
    ("gzip;q=0.5", False),        # the uncompressed form keeps its weight of 1
    ("identity", False),
    ("", False),
    ("br", False),
]


def test_host_rules_target_forms_and_encodings(session, target, site):
    """The request rules of HTTP/1.1, and the compressed form exactly where a browser takes it;
    the uncompressed data file comes from its gzip copy alone."""
    raw = (site / "TavroAltimeter.data").read_bytes()
    (site / "TavroAltimeter.data").unlink()
    proc, port = serve(session, site, target)
    try:
        for head, expected in REQUEST_RULES:
            reply = raw_request(port, (head.format(port=port) + "Connection: close\r\n\r\n").encode())
            line = reply.split(b"\r\n", 1)[0]
            assert int(line.split()[1]) == expected, (head, reply[:300])
            if expected == 200:
                assert b"<canvas" in reply, head
        for accept, gzipped in ENCODINGS:
            field = "" if accept is None else f"Accept-Encoding: {accept}\r\n"
            reply = get(port, "/TavroAltimeter.data", headers=field)
            assert status_code(reply) == 200, accept
            assert (header_of(reply, "Content-Encoding") == "gzip") == gzipped, accept
            body = body_of(reply)
            assert (gzip.decompress(body) if gzipped else body) == raw, accept
        head = get(port, "/TavroAltimeter.data", method="HEAD")
        assert int(header_of(head, "Content-Length")) == len(raw) and body_of(head) == b""
    finally:
        proc.stop()


def test_a_known_version_is_answered_304_and_a_missing_page_links_the_gauge(session, target, site):
    proc, port = serve(session, site, target)
    try:
        first = get(port, "/TavroAltimeter.js", headers="Accept-Encoding: gzip\r\n")
        tag = header_of(first, "ETag")
        plain_tag = header_of(get(port, "/TavroAltimeter.js"), "ETag")
        assert tag and plain_tag and tag != plain_tag, (tag, plain_tag)
        # If-None-Match, Accept-Encoding, status
        cases = [
            (tag, "gzip", 304),
            ("W/" + tag, "gzip", 304),
            (f'"other", {tag}', "gzip", 304),
            ("*", "gzip", 304),
            ('"other"', "gzip", 200),
            (tag, "identity", 200),   # the tag of the other form
            (plain_tag, "identity", 304),
        ]
        for match, accept, expected in cases:
            reply = get(port, "/TavroAltimeter.js",
                        headers=f"If-None-Match: {match}\r\nAccept-Encoding: {accept}\r\n")
            assert status_code(reply) == expected, (match, accept, reply[:300])
            if expected == 304:
                assert body_of(reply) == b"" and header_of(reply, "ETag") in (tag, plain_tag)
        missing = get(port, "/no-such-page")
        assert status_code(missing) == 404
        assert header_of(missing, "Content-Type").startswith("text/html")
        assert b'<a href="/">' in body_of(missing)
    finally:
        proc.stop()


def test_links_in_the_page_folder_are_not_served(session, site):
    secret = site.parent / "secret.txt"
    (site / "passwd.txt").symlink_to("/etc/passwd")
    (site / "secret-link.txt").symlink_to(secret)
    (site / "folder-link").symlink_to(site.parent)
    (site / "index-link.html").symlink_to(site / "index.html")
    proc, port = serve(session, site, "linux")
    try:
        for name in ("passwd.txt", "secret-link.txt", "folder-link", "index-link.html",
                     "folder-link/secret.txt"):
            reply = get(port, "/" + name)
            assert status_code(reply) in (400, 404), (name, reply[:200])
            assert b"SECRET" not in reply and b"root:" not in reply, name
        assert status_code(get(port, "/")) == 200
        log = proc.stderr_text()
        for name in ("passwd.txt", "secret-link.txt", "folder-link", "index-link.html"):
            assert name in log, (name, log)
    finally:
        proc.stop()


def test_a_broken_gzip_copy_ends_only_its_download(session, site):
    good = gzip.compress(b"var x = 1;\n" * 50000)
    (site / "cut.js.gz").write_bytes(good[:len(good) // 2] + good[-8:])  # its size kept
    (site / "junk.js.gz").write_bytes(b"\x1f\x8b\x08\x00" + bytes(range(256)) * 16)
    proc, port = serve(session, site, "linux")
    try:
        for name in ("cut.js", "junk.js"):
            reply = get(port, "/" + name)
            if reply:
                assert status_code(reply) == 200, reply[:200]
                assert len(body_of(reply)) < int(header_of(reply, "Content-Length")), name
            # The compressed copy goes as it is to a browser that takes it.
            assert status_code(get(port, "/" + name, headers="Accept-Encoding: gzip\r\n")) == 200
        assert status_code(get(port, "/")) == 200
    finally:
        proc.stop()


def padded_request(total: int, lines: int = 1) -> bytes:
    """A request whose line and header (its blank line included) are `total` bytes, with
    `lines` padding fields."""
    start = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
    fields = [b"X: "] * lines
    room = total - len(start) - 2 - sum(len(f) + 2 for f in fields)
    assert room >= 0
    fields = [f + b"a" * (room // lines + (1 if i < room % lines else 0))
              for i, f in enumerate(fields)]
    request = start + b"".join(f + b"\r\n" for f in fields) + b"\r\n"
    assert len(request) == total
    return request


def test_the_header_bound_is_exact_however_the_bytes_come(session, target, site):
    proc, port = serve(session, site, target)
    try:
        # size, padding lines, status
        for total, lines, expected in [(8192, 1, 200), (8193, 1, 431), (8192, 200, 200),
                                       (8193, 200, 431), (12646, 2100, 431)]:
            request = padded_request(total, lines)
            for split in (None, 100, 6000):
                with connect(port) as sock:
                    if split is None:
                        sock.sendall(request)
                    else:
                        # The first piece is read before the HTTP side takes the connection.
                        sock.sendall(request[:split])
                        sock.sendall(request[split:])
                    reply = read_until_closed(sock)
                assert status_code(reply) == expected, (total, lines, split, reply[:200])
    finally:
        proc.stop()


@pytest.mark.parametrize("answered_first", [False, True],
                         ids=["method-dripped", "second-keep-alive-request"])
def test_a_request_has_its_arrival_bound_from_its_first_byte(session, target, site, answered_first):
    """A request dripped a byte a second ends its connection about 10 s after its first byte:
    the first of a connection from its method on, and the next one of a keep-alive
    connection."""
    proc, port = serve(session, site, target)
    try:
        with connect(port) as sock:
            if answered_first:
                sock.sendall(b"GET /gauge.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                head = b""
                while b"\r\n\r\n" not in head:
                    head += sock.recv(4096)
            drip = iter(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X" * 100)
            sock.sendall(bytes([next(drip)]))
            started = time.monotonic()
            sock.settimeout(1.0)
            closed = False
            while time.monotonic() - started < 40 and not closed:
                try:
                    chunk = sock.recv(65536)
                    closed = chunk == b""
                except socket.timeout:
                    try:
                        sock.sendall(bytes([next(drip)]))
                    except (BrokenPipeError, ConnectionResetError):
                        closed = True
                except ConnectionResetError:
                    closed = True
            waited = time.monotonic() - started
        assert closed and 8 < waited < 20, waited
    finally:
        proc.stop()


# Origin, whether the WebSocket opens
ORIGINS = [
    (None, True),
    ("http://127.0.0.1:{port}", True),
    ("HTTP://127.0.0.1:{port}", True),
    ("http://evil.example", False),
    ("http://127.0.0.1", False),          # another port is another site
    ("https://127.0.0.1:{port}", False),
    ("null", False),
]


def test_only_the_servers_own_page_opens_the_websocket(session, target, site):
    proc, port = serve(session, site, target)
    try:
        for origin, opens in ORIGINS:
            extra = "" if origin is None else f"Origin: {origin.format(port=port)}\r\n"
            sock, head = ws_handshake(port, extra)
            with sock:
                status = int(head.split()[1])
                assert status == (101 if opens else 403), (origin, head)
                if opens:
                    ws_send(sock, b"13092,4,1\0")
                    assert ws_read_stream(sock, 6) == b"12345\0"
        harness.wait_until(lambda: "evil.example" in proc.stderr_text(), 30,
                           "the refused origin in the log")
    finally:
        proc.stop()


def test_idle_limit_counts_requests_on_the_websocket(session, target, site):
    proc, port = serve(session, site, target, "--idle-limit", "2")
    try:
        with ws_open(port) as asking, ws_open(port) as chattering:
            chattering.settimeout(0.3)
            started = time.monotonic()
            closed_after = None
            while time.monotonic() - started < 8:
                ws_send(asking, b"13092,4,1\0")
                assert ws_read_stream(asking, 6) == b"12345\0"
                if closed_after is None:
                    try:
                        # Empty frames, pings and a request never finished: none is a request.
                        ws_send(chattering, b"")
                        ws_send(chattering, b"", opcode=9)
                        ws_send(chattering, b"1")
                        while True:
                            opcode, _ = ws_receive(chattering)
                            assert opcode == 10, opcode  # the pongs
                    except socket.timeout:
                        pass
                    except (ConnectionError, ConnectionResetError, BrokenPipeError):
                        closed_after = time.monotonic() - started
                else:
                    time.sleep(0.3)  # the asking gauge's pace once the other is gone
            assert closed_after is not None and 1.5 < closed_after < 6, closed_after
        harness.wait_until(lambda: "no request for 2 s" in proc.stderr_text(), 30,
                           "the idle close in the log")
    finally:
        proc.stop()


def test_browser_peers_log_under_their_own_addresses_limits(session, target, site):
    """One browser peer that makes the server log a line per message cannot silence the lines
    about another."""
    def oversized(source):
        with ws_open(port, source=source) as ws:
            ws_send(ws, b"1" * 5000)
            try:
                while ws_receive(ws)[0] != 8:
                    pass
            except (ConnectionError, ConnectionResetError):
                pass

    proc, port = serve(session, site, target)
    try:
        for _ in range(40):
            oversized("127.0.0.2")
        oversized("127.0.0.3")
        harness.wait_until(
            lambda: any("(127.0.0.3:" in line and "more than 4096 bytes" in line
                        for line in proc.stderr_text().splitlines()), 30,
            "the second peer's line in the log")
        harness.wait_until(lambda: "left out" in proc.stderr_text(), 30, "the limits' summary")
        first_peer = [line for line in proc.stderr_text().splitlines() if "(127.0.0.2:" in line]
        assert 10 <= len(first_peer) <= 31, first_peer
    finally:
        proc.stop()
