#!/usr/bin/env python3
"""Lists the processes that a run of ./test left running, ends them, and fails naming them.

    scripts/leftovers.py MARK BUILD-DIR

A process is the run's when its environment holds TAVRO_TEST_RUN=MARK (every process that the
run started carries it: its test programs, X servers, window managers, browsers and Wine's
processes, which take the Unix environment along), when it is in the process group of the run
(where ./test leads its group), or when its WINEPREFIX is a prefix under BUILD-DIR (a wineserver
or a Windows program of this tree's prefixes). This process and the ones it runs under (./test
itself) are left out. Processes of other trees and users are never touched."""

import os
import signal
import sys
import time


def ancestors() -> set[int]:
    found = set()
    pid = os.getpid()
    while pid > 1:
        found.add(pid)
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            break
        pid = int(stat.rsplit(")", 1)[1].split()[1])
    return found


def environment(pid: int) -> dict[str, str]:
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            raw = f.read()
    except OSError:
        return {}
    env = {}
    for item in raw.split(b"\0"):
        key, sep, value = item.partition(b"=")
        if sep:
            env[key.decode(errors="replace")] = value.decode(errors="replace")
    return env


def command(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            text = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"
    if text:
        return text
    try:
        with open(f"/proc/{pid}/comm") as f:
            return "[" + f.read().strip() + "]"
    except OSError:
        return "?"


def stat(pid: int) -> tuple[str, int, int]:
    """The process's state, parent and process group ("?" where it is gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], int(fields[1]), int(fields[2])
    except (OSError, IndexError, ValueError):
        return "?", -1, -1


def leftovers(mark: str, build: str, run_group: int, beside: int,
              skip: set[int]) -> dict[int, str]:
    build = os.path.realpath(build) + os.sep
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        if pid in skip:
            continue
        state, parent, group = stat(pid)
        if state in ("Z", "?"):
            continue  # ended; its parent has yet to collect it
        env = environment(pid)
        prefix = env.get("WINEPREFIX", "")
        why = None
        if env.get("TAVRO_TEST_RUN") == mark:
            why = "started by the run"
        elif run_group > 1 and group == run_group and parent != beside:
            why = "in the run's process group"
        elif prefix and os.path.realpath(prefix).startswith(build):
            why = f"Wine prefix {prefix}"
        if why:
            found[pid] = f"{command(pid)} ({why})"
    return found


def main() -> int:
    mark, build = sys.argv[1], sys.argv[2]
    skip = ancestors()
    # The run's process group: that of ./test where ./test leads it (its mark holds its pid).
    # The commands of a pipeline that ./test is part of (./test | tee) share the group: they
    # are the children of ./test's parent, and not the run's.
    run_pid = int(mark.split()[-2])
    run_group = run_pid if os.getpgid(0) == run_pid else 0
    found = leftovers(mark, build, run_group, stat(run_pid)[1], skip)
    if not found:
        return 0
    print(f"test: {len(found)} process(es) of this run were left running; ending them:")
    for pid, what in sorted(found.items()):
        print(f"test: left running: {pid} {what}")
    for pid in found:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        alive = [pid for pid in found if stat(pid)[0] not in ("Z", "?")]
        if not alive:
            break
        time.sleep(0.2)
    else:
        print(f"test: still alive after SIGKILL: {' '.join(map(str, alive))}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
