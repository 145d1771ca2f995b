"""FlightGear's own altimeter over a connection of the caller's own, for lag measurements (the
real-FlightGear test and bench/simlag).

    AltitudeLine()             a time line of altitudes: add(t, feet); crossed(feet, t), the
                               moment nearest to t at which the line passed that altitude;
                               stalled(t), whether the simulator sent nothing just before t
    Subscription(port, clock)  an AltitudeLine filled by a thread: it subscribes to
                               /instrumentation/altimeter/indicated-altitude-ft on FlightGear's
                               property server and stamps every push with clock() on arrival;
                               stop() ends it
"""

import bisect
import socket
import threading

ALT = "/instrumentation/altimeter/indicated-altitude-ft"


class AltitudeLine:
    def __init__(self):
        self.times, self.values = [], []

    def add(self, t, feet):
        self.times.append(t)
        self.values.append(feet)

    def crossed(self, feet, t):
        """The moment nearest to t (within 3 s before and 1 s after) at which the line passed
        the altitude, linear between its points, or None. An answer in whole feet stands for
        values within +-0.5 ft of it, so a fresh answer can come a little before the line
        passes it: its lag is then negative."""
        lo = bisect.bisect_left(self.times, t - 3.0)
        hi = bisect.bisect_right(self.times, t + 1.0)
        best = None
        for i in range(max(lo, 1), hi):
            a, b = self.values[i - 1], self.values[i]
            if not (a >= feet >= b or a <= feet <= b):
                continue
            at = self.times[i] if a == b else \
                self.times[i - 1] + (a - feet) / (a - b) * (self.times[i] - self.times[i - 1])
            if best is None or abs(at - t) < abs(best - t):
                best = at
        return best


    def stalled(self, t, gap=0.25):
        """No point within `gap` seconds before t: the simulator stalled (a long frame), so an
        answer then cannot trail it, and its lag is not measured."""
        i = bisect.bisect_right(self.times, t) - 1
        return i < 0 or t - self.times[i] > gap


class Subscription(AltitudeLine):
    def __init__(self, port, clock):
        super().__init__()
        self.clock = clock
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.sendall(("subscribe %s\r\n" % ALT).encode())
        self.stopped = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        buf, prefix = b"", (ALT + "=").encode()
        while not self.stopped:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            now = self.clock()
            buf += data
            *lines, buf = buf.split(b"\n")
            for line in lines:
                line = line.strip()
                while line.startswith(b"/>"):  # prompts
                    line = line[2:].strip()
                if line.startswith(prefix):
                    try:
                        self.add(now, float(line[len(prefix):]))
                    except ValueError:
                        pass

    def stop(self):
        self.stopped = True
        self.sock.close()
