#!/usr/bin/env python3
"""A scripted FlightGear property server (the text interface of fgfs --props / --telnet), for tests.

It answers the commands a client of the property server uses: "data" (data mode: replies are
bare values), "prompt" (interactive mode, the default: "path = 'value' (double)" and a "/> "
prompt), "get PATH" / "show PATH", "subscribe PATH" (the command echoed; then "PATH=VALUE"
whenever the value changes; a tied property, as setting-hpa is in FlightGear, answers
"Error:Tied properties cannot register listeners"), "set PATH VALUE" (the property takes the
value; in interactive mode answered as a get is, in data mode not at all; every set a client
makes is kept for the "sets" command), and "quit". Lines end with CR LF. Several clients are
served at once. /sim/fdm-initialized reads "true" unless set otherwise.

With --descend FTPS the altitude falls at that rate in steps of --rate frames a second, from
--altitude at the wall-clock time printed after the listening line ("descent since T", T in
seconds since the epoch): the simulator's own value at any moment, for lag measurements.

It prints "listening on 127.0.0.1:PORT" once it accepts connections, then takes commands on
stdin, one a line, to change what it serves or to misbehave:

  set PATH VALUE    the property's value (any text)
  alt FEET          /instrumentation/altimeter/indicated-altitude-ft
  hpa HPA           /instrumentation/altimeter/setting-hpa
  stall on|off      read requests but answer none and push nothing
  line TEXT         send TEXT and a line end to every client now, unasked
  endless on|off    send every client bytes without a line end, without pause
  junk N            answer the next N requests with a line that is not a number
  close             close every connection now
  restart SECONDS   close everything, stop listening, listen again on the same port later
  sets              print the sets that clients made, "PATH=VALUE" joined by blanks ("none")
  counts            print "connections=N alerts=M": the connections accepted so far, and the
                    alerts sent for subscriptions to tied properties (FlightGear prints each on
                    its console)
  quit              end
Every command is answered on stdout with "ok" once it is in force.
"""
import selectors
import socket
import threading
import time

import peer_common

ALT = "/instrumentation/altimeter/indicated-altitude-ft"
HPA = "/instrumentation/altimeter/setting-hpa"
RUNNING = "/sim/fdm-initialized"
TIED = {HPA}


class Peer:
    def __init__(self, host, port, altitude, hpa):
        self.lock = threading.Lock()
        self.values = {ALT: repr(float(altitude)), HPA: repr(float(hpa)), RUNNING: "true"}
        self.stall = False
        self.endless = False
        self.junk = 0
        self.host = host
        self.port = port
        self.listener = None
        self.clients = {}  # socket -> [buffer, data mode, subscribed paths]
        self.sel = selectors.DefaultSelector()
        self.wake_r, self.wake_w = socket.socketpair()
        self.sel.register(self.wake_r, selectors.EVENT_READ, "wake")
        self.pending = []  # actions for the serving thread
        self.gets = 0
        self.accepted = 0
        self.alerts = 0
        self.sets = []  # (path, value) of the clients' set commands, in order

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
        if c not in self.clients:  # closed already, in this same pass
            return
        self.sel.unregister(c)
        c.close()
        del self.clients[c]

    def send(self, c, data):
        try:
            c.sendall(data)
        except OSError:
            self.drop(c)

    def set_value(self, path, value):
        """On the serving thread: the new value, pushed to its subscribers."""
        with self.lock:
            changed = self.values.get(path) != value
            self.values[path] = value
        if not changed or self.stall:
            return
        for c, state in list(self.clients.items()):
            if path in state[2]:
                self.send(c, ("%s=%s\r\n" % (path, value)).encode())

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
        if cmd == "subscribe" and len(words) == 2:
            if self.stall:
                return b""
            reply = ("subscribe %s\r\n" % words[1]).encode()
            if words[1] in TIED:
                self.alerts += 1
                reply += b"Error:Tied properties cannot register listeners\r\n"
            else:
                state[2].add(words[1])
            return reply + (b"" if state[1] else b"/> ")
        if cmd == "set" and len(words) >= 3:
            value = " ".join(words[2:])
            self.sets.append((words[1], value))
            self.set_value(words[1], value)
            if state[1]:
                return b""
            return ("%s = '%s' (double)\r\n/> " % (words[1], value)).encode()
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
            events = self.sel.select(0 if self.endless else None)
            if self.endless:
                for c in list(self.clients):
                    try:
                        c.send(b"7" * 4096, socket.MSG_DONTWAIT)
                    except BlockingIOError:
                        pass
                    except OSError:
                        self.drop(c)
            for key, _ in events:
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
                    self.accepted += 1
                    self.clients[c] = [b"", False, set()]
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
                        self.send(c, out)

    def descend(self, altitude, rate, frames, since):
        """The simulator's frames: the altitude at frame k is altitude - rate * k / frames."""
        k = 0
        while True:
            k += 1
            at = since + k / frames
            pause = at - time.time()
            if pause > 0:
                time.sleep(pause)
            value = repr(round(altitude - rate * k / frames, 6))
            self.call(lambda v=value: self.set_value(ALT, v))


def main():
    args = peer_common.parse_args(
        __doc__, {"altitude": 5000.0, "hpa": 1013.25},
        lambda ap: ap.add_argument("--rate", type=float, default=30.0, metavar="HZ",
                                   help="frames a second of the descent (default 30)"))
    peer = Peer("127.0.0.1", args.port, args.altitude, args.hpa)
    peer.listen()
    threading.Thread(target=peer.serve, daemon=True).start()

    def serving():
        if args.descend:
            since = time.time()
            threading.Thread(target=peer.descend, daemon=True,
                             args=(args.altitude, args.descend, args.rate, since)).start()
            print("descent since %.6f" % since, flush=True)

    def handle(line, words):
        cmd = words[0]
        if cmd == "set" and len(words) >= 3:
            peer.call(lambda p=words[1], v=" ".join(words[2:]): peer.set_value(p, v))
        elif cmd == "alt":
            peer.call(lambda v=words[1]: peer.set_value(ALT, v))
        elif cmd == "hpa":
            peer.call(lambda v=words[1]: peer.set_value(HPA, v))
        elif cmd == "line":
            text = line.split(None, 1)[1].rstrip("\n") if len(words) > 1 else ""
            peer.call(lambda t=text: [peer.send(c, (t + "\r\n").encode())
                                      for c in list(peer.clients)])
        elif cmd == "endless":
            peer.call(lambda on=(words[1] == "on"): setattr(peer, "endless", on))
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
        elif cmd == "counts":
            done = []
            peer.call(lambda: done.append("connections=%d alerts=%d" % (peer.accepted,
                                                                        peer.alerts)))
            print(done[0], flush=True)
        elif cmd == "sets":
            done = []
            peer.call(lambda: done.append(" ".join("%s=%s" % s for s in peer.sets) or "none"))
            print(done[0], flush=True)
    peer_common.run_commands(args, peer.port, handle, serving)


if __name__ == "__main__":
    main()
