"""Prints how long a turn of the knob takes on the real Linux gauge in simulator-link mode, at
[DISPLAY] FPS=60: from a key press (keypad +, an X event sent to the gauge's window) to the
stand-in simulator's new pressure setting (tools/sim-host --stamp), and to the changed readout
read back from the window's pixels; median and p95 over the rounds. Goal: both within two frames
(34 ms).

The baseline, in alternating rounds against the same stand-in, is the true limit of that road:
a bare SDL2 program (bare_knob) that for each key does one link exchange (the write and its
read-back) and one clear and buffer swap, and otherwise waits for events.
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))
import harness  # noqa: E402

INI = ("[LAN]\r\nUSELAN=N\r\n[WINDOW]\r\nX=20\r\nY=20\r\n[WINSIZE]\r\nWIDTH=400\r\nHEIGHT=400\r\n"
       "[WINBORDER]\r\nACTIVE=N\r\n[DISPLAY]\r\nFPS=60\r\n")


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def summary(name, values):
    if not values:
        return f"{name:44s} no samples"
    ms = [v / 1000 for v in values]
    return (f"{name:44s} median {statistics.median(ms):6.1f} ms  p95 {percentile(ms, 0.95):6.1f} ms"
            f"  ({len(ms)} rounds)")


def stamps(host):
    return [int(t) for t in re.findall(r"^write 0x0330 2 \d+ at (\d+)$", host.stdout_text(),
                                       re.MULTILINE)]


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    build = Path(os.environ["TAVRO_LINUX_BUILD"]).resolve()
    clock = build / "bench" / "knob" / "key_clock"
    bare = build / "bench" / "knob" / "bare_knob"
    host_exe = build / "tools" / "sim-host" / "sim-host"
    with harness.Session() as session, tempfile.TemporaryDirectory() as tmp:
        host = session.start_program("linux", [host_exe, "--fixed", "1500", "16208", "--stamp"])
        harness.wait_until(lambda: "ready class" in host.stdout_text(), 30, "sim-host")
        gauge = session.start_gauge("linux", session.make_run_dir(Path(tmp), "linux", INI))
        gauge_window = gauge.wait_window(60)
        baseline = session.start_program("linux", [bare])
        bare_window = harness.wait_until(lambda: (session.find_windows("bare knob") or [None])[0],
                                         60, "the bare program's window")
        clocks = {}
        for name, wid in (("gauge", gauge_window), ("bare", bare_window)):
            clocks[name] = subprocess.Popen([str(clock), str(wid), "KP_Add"], env=session.env,
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            text=True, bufsize=1)
        results = {name: {"simulator": [], "pixels": []} for name in clocks}
        try:
            time.sleep(2)  # the gauge's first frames, the bare program's first swap
            for _ in range(rounds):
                for name in ("gauge", "bare"):
                    before = len(stamps(host))
                    clocks[name].stdin.write("press\n")
                    clocks[name].stdin.flush()
                    fields = clocks[name].stdout.readline().split()
                    sent, changed = int(fields[1]), int(fields[3])
                    harness.wait_until(lambda: len(stamps(host)) > before, 10,
                                       f"the {name}'s write at the stand-in")
                    written = stamps(host)[before]
                    results[name]["simulator"].append(written - sent)
                    if changed >= 0:
                        results[name]["pixels"].append(changed - sent)
                    time.sleep(0.3)  # both windows at rest before the next round
        finally:
            for proc in clocks.values():
                proc.stdin.close()
                proc.wait(10)
            baseline.stop()
            gauge.stop()
            host.stop()
        load = os.getloadavg()
        print(f"knob: {rounds} rounds each, alternating; load average {load[0]:.1f} "
              f"{load[1]:.1f} {load[2]:.1f} on {os.cpu_count()} processors")
        for kind, what in (("simulator", "key -> stand-in's new value"),
                           ("pixels", "key -> changed readout pixels")):
            print(summary(f"gauge (FPS=60)  {what}", results["gauge"][kind]))
            print(summary(f"bare baseline   {what}", results["bare"][kind]))


if __name__ == "__main__":
    main()
