"""What the scripted simulators of this folder share: their command line and their control loop.

Each peer takes --port (0: one of the system's choosing), --no-commands and its own starting
values, prints "listening on 127.0.0.1:PORT" once it serves, and then takes one command a line on
stdin, answering each with "ok" once it is in force; "quit" answers and ends.
"""
import argparse
import sys
import threading


def parse_args(doc, values, more=None):
    """The command line of a peer whose module docstring is `doc`; `values` maps each starting
    value's option name to its default; more(parser), when given, adds the peer's own options.
    Every peer can descend: --descend FTPS makes the altitude fall at that rate."""
    ap = argparse.ArgumentParser(description=doc.split("\n")[0])
    ap.add_argument("--port", type=int, default=0)
    for name, default in values.items():
        ap.add_argument("--" + name, type=float, default=default)
    ap.add_argument("--descend", type=float, default=0.0, metavar="FTPS",
                    help="the altitude falls at this rate")
    if more:
        more(ap)
    ap.add_argument("--no-commands", action="store_true",
                    help="take no commands: serve until ended (stdin may be closed)")
    return ap.parse_args()


def run_commands(args, port, handle, serving=None):
    """Announces the port, calls serving() when given (what the peer starts once it serves),
    then feeds every non-blank stdin line, split into words, to handle(line, words) and answers
    "ok"; without commands (--no-commands) serves until ended."""
    print("listening on 127.0.0.1:%d" % port, flush=True)
    if serving:
        serving()
    if args.no_commands:
        threading.Event().wait()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            print("ok", flush=True)
            return
        handle(line, words)
        print("ok", flush=True)
