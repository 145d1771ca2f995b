"""An X display in front of a session's Xvfb whose server reads the requests of a program's later
connections late, as a starved X server on a loaded machine may.

A program's first connection goes through as it is; what the program writes on each connection
it opens after that reaches the server `lag` seconds later, in order. So a request that such a
connection sent before the first connection's requests is carried out after them. Replies and
events come back at once.

    with LaggingXProxy(session.display, lag=0.3) as proxy:
        gauge = session.start_gauge("linux", run_dir, {"DISPLAY": proxy.display})

The proxy listens on 127.0.0.1, port 6000 + N for its display "127.0.0.1:N" (X over TCP), and
forwards to the server's Unix socket: its abstract one, as X's own clients on Linux do, and the
socket file only where there is no abstract one. Abstract sockets belong to a network namespace,
the socket file to every namespace that shares /tmp: an X server of the same display number in
another namespace (another test run) takes the file over when it starts and removes it when it
ends, and a proxy that went by the file would carry the program to that server.
"""

from __future__ import annotations

import socket
import threading
import time
from collections import deque


class LaggingXProxy:
    def __init__(self, display: str, lag: float):
        path = f"/tmp/.X11-unix/X{display.lstrip(':').split('.')[0]}"
        self.server_addresses = ["\0" + path, path]
        self.lag = lag
        self.display = None
        self.connections = 0
        self._listener = None
        self._sockets: list[socket.socket] = []
        self._lock = threading.Lock()
        self._closed = False

    def __enter__(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        for number in range(150, 1000):
            try:
                listener.bind(("127.0.0.1", 6000 + number))
                break
            except OSError:
                continue
        else:
            listener.close()
            raise RuntimeError("no free X display port on 127.0.0.1")
        listener.listen(16)
        self._listener = listener
        self.display = f"127.0.0.1:{number}"
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        with self._lock:
            self._closed = True
            sockets = self._sockets + ([self._listener] if self._listener else [])
            self._sockets = []
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            server = self._connect_server()
            if server is None:
                client.close()
                continue
            with self._lock:
                if self._closed:
                    client.close()
                    server.close()
                    return
                self._sockets += [client, server]
                self.connections += 1
                lag = 0.0 if self.connections == 1 else self.lag
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._pump, args=(server, client, 0.0), daemon=True).start()
            threading.Thread(target=self._pump, args=(client, server, lag), daemon=True).start()

    def _connect_server(self) -> socket.socket | None:
        for address in self.server_addresses:
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                server.connect(address)
                return server
            except OSError:
                server.close()
        return None

    @staticmethod
    def _pump(source: socket.socket, sink: socket.socket, lag: float):
        """Copies source to sink; each chunk `lag` seconds after it was read, in order."""
        pending: deque[tuple[float, bytes]] = deque()
        ready = threading.Condition()
        done = []

        def deliver():
            while True:
                with ready:
                    while not pending and not done:
                        ready.wait()
                    if not pending:
                        break
                    due, chunk = pending.popleft()
                delay = due - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                try:
                    sink.sendall(chunk)
                except OSError:
                    return
            try:
                sink.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        sender = threading.Thread(target=deliver, daemon=True)
        sender.start()
        while True:
            try:
                chunk = source.recv(65536)
            except OSError:
                chunk = b""
            with ready:
                if chunk:
                    pending.append((time.monotonic() + lag, chunk))
                else:
                    done.append(True)
                ready.notify()
            if not chunk:
                return
