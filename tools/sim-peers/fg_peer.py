#!/usr/bin/env python3
"""A scripted FlightGear property server (the text interface of fgfs --telnet=PORT), for tests.

It answers the commands a client of the property server uses: "data" (data mode: replies are
bare values), "prompt" (interactive mode: "path = 'value' (double)" and a "/> " prompt),
"get PATH" / "show PATH", and "quit". Lines end with CR LF. Several clients are served at once.

It prints "listening on 127.0.0.1:PORT" once it accepts connections, then takes commands on
stdin, one a line, to change what it serves or to misbehave:

  set PATH VALUE    the property's value (any text)
  alt FEET          /instrumentation/altimeter/indicated-altitude-ft
  hpa HPA           /instrumentation/altimeter/setting-hpa
  stall on|off      read requests but answer none
  junk N            answer the next N requests with a line that is not a number
  close             close every connection now
  restart SECONDS   close everything, stop listening, listen again on the same port later
  quit              end
Every command is answered on stdout with "ok" once it is in force.
"""
import argparse
import selectors
import socket
import sys
import threading
import time

ALT = "/instrumentation/altimeter/indicated-altitude-ft"
HPA = "/instrumentation/altimeter/setting-hpa"


class Peer:
    def __init__(self, host, port, altitude, hpa):
        self.lock = threading.Lock()
        self.values = {ALT: repr(float(altitude)), HPA: repr(float(hpa))}
        self.stall = False
        self.junk = 0
        self.host = host
        self.port = port
        self.listener = None
        self.clients = {}  # socket -> [buffer, data mode]
        self.sel = selectors.DefaultSelector()
        self.wake_r, self.wake_w = socket.socketpair()
        self.sel.register(self.wake_r, selectors.EVENT_READ, "wake")
        self.pending = []  # actions for the serving thread
        self.gets = 0

    def listen(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, self.port))
        s.listen(16)
        self.port = s.getsockname()[1]
        self.listener = s
        self.sel.register(s, selectors.EVENT_READ, "listen")

    def stop_listening(self):
        if self.listener:
            self.sel.unregister(self.listener)
            self.listener.close()
            self.listener = None

    def close_all(self):
        for c in list(self.clients):
            self.drop(c)

    def drop(self, c):
        """Forgets a client; one that an action of this round dropped already is left be."""
        if self.clients.pop(c, None) is None:
            return
        self.sel.unregister(c)
        c.close()

    def call(self, action):
        """Runs action on the serving thread and waits for it."""
        done = threading.Event()
        with self.lock:
            self.pending.append((action, done))
        self.wake_w.send(b"x")
        done.wait()

    def answer(self, c, line):
        state = self.clients[c]
        words = line.split()
        if not words:
            return b""
        cmd = words[0]
        if cmd == "data":
            state[1] = True
            return b""
        if cmd == "prompt":
            state[1] = False
            return b"/> "
        if cmd == "quit":
            return None
        if cmd in ("get", "show") and len(words) == 2:
            self.gets += 1
            if self.stall:
                return b""
            if self.junk > 0:
                self.junk -= 1
                return b"-ERR this is not a number\r\n"
            with self.lock:
                value = self.values.get(words[1], "")
            if state[1]:
                return (value + "\r\n").encode()
            return ("%s = '%s' (double)\r\n/> " % (words[1], value)).encode()
        return b"" if state[1] else b"Unknown command\r\n/> "

    def serve(self):
        while True:
            for key, _ in self.sel.select():
                # One round can bring the wake-up byte and the sockets that its actions close
                # (close_all, restart): what was closed in this round is skipped.
                if key.data == "client" and key.fileobj not in self.clients:
                    continue
                if key.data == "listen" and key.fileobj is not self.listener:
                    continue
                if key.data == "wake":
                    self.wake_r.recv(64)
                    with self.lock:
                        actions, self.pending = self.pending, []
                    for action, done in actions:
                        action()
                        done.set()
                elif key.data == "listen":
                    try:
                        c, _ = self.listener.accept()
                    except OSError:
                        continue
                    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    self.clients[c] = [b"", False]
                    self.sel.register(c, selectors.EVENT_READ, "client")
                else:
                    c = key.fileobj
                    try:
                        data = c.recv(4096)
                    except OSError:
                        data = b""
                    if not data:
                        self.drop(c)
                        continue
                    state = self.clients[c]
                    state[0] += data
                    out = b""
                    while b"\n" in state[0]:
                        line, state[0] = state[0].split(b"\n", 1)
                        reply = self.answer(c, line.decode("latin-1").strip())
                        if reply is None:
                            out = None
                            break
                        out += reply
                    if out is None:
                        self.drop(c)
                    elif out:
                        try:
                            c.sendall(out)
                        except OSError:
                            self.drop(c)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--altitude", type=float, default=5000.0)
    ap.add_argument("--hpa", type=float, default=1013.25)
    ap.add_argument("--no-commands", action="store_true",
                    help="take no commands: serve until ended (stdin may be closed)")
    args = ap.parse_args()
    peer = Peer("127.0.0.1", args.port, args.altitude, args.hpa)
    peer.listen()
    threading.Thread(target=peer.serve, daemon=True).start()
    print("listening on 127.0.0.1:%d" % peer.port, flush=True)
    if args.no_commands:
        threading.Event().wait()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd = words[0]
        if cmd == "set" and len(words) >= 3:
            with peer.lock:
                peer.values[words[1]] = " ".join(words[2:])
        elif cmd == "alt":
            with peer.lock:
                peer.values[ALT] = words[1]
        elif cmd == "hpa":
            with peer.lock:
                peer.values[HPA] = words[1]
        elif cmd == "stall":
            peer.call(lambda on=(words[1] == "on"): setattr(peer, "stall", on))
        elif cmd == "junk":
            peer.call(lambda n=int(words[1]): setattr(peer, "junk", n))
        elif cmd == "close":
            peer.call(peer.close_all)
        elif cmd == "restart":
            def down():
                peer.close_all()
                peer.stop_listening()
            peer.call(down)
            time.sleep(float(words[1]))
            peer.call(peer.listen)
        elif cmd == "quit":
            print("ok", flush=True)
            return
        print("ok", flush=True)


if __name__ == "__main__":
    main()
