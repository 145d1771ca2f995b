"""Runs one libFuzzer target for a fixed number of executions from a fresh corpus and fails on
anything it finds.

    run_fuzz.py TARGET RUNS WORK_DIR [--max-len N] [--seeds SCRIPT] [-- extra libFuzzer flags]

WORK_DIR/<target> is emptied first. SCRIPT, when given, is a Python file that writes the
starting inputs into the folder named by its first argument; SCRIPT:SUBFOLDER takes the inputs
from that subfolder of it (a script that writes the inputs of several targets). The run uses a fixed random seed,
so the same tree gives the same inputs. Crash inputs stay in WORK_DIR/<target>/artifacts.
A target that needs files of its own makes them under $TAVRO_FUZZ_TMPDIR, a folder made for the
run (on /dev/shm where it can: memory is quicker for the many small writes) and removed after it.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("target")
    parser.add_argument("runs", type=int)
    parser.add_argument("work_dir")
    parser.add_argument("--max-len", type=int, default=4096)
    parser.add_argument("--seeds")
    parser.add_argument("extra", nargs="*")
    args = parser.parse_args()

    target = Path(args.target).resolve()
    work = Path(args.work_dir) / target.name
    shutil.rmtree(work, ignore_errors=True)
    corpus, seeds, artifacts = work / "corpus", work / "seeds", work / "artifacts"
    for folder in (corpus, seeds, artifacts):
        folder.mkdir(parents=True)
    if args.seeds:
        script, _, subfolder = args.seeds.partition(":")
        subprocess.run([sys.executable, script, str(seeds)], check=True)
        seeds = seeds / subfolder

    argv = [str(target), f"-runs={args.runs}", f"-max_len={args.max_len}", "-seed=1",
            f"-artifact_prefix={artifacts}/", "-print_final_stats=1", *args.extra,
            str(corpus), str(seeds)]
    memory = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    scratch = tempfile.mkdtemp(prefix="tavro-fuzz-", dir=memory)
    try:
        start = time.monotonic()
        result = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, errors="replace",
                                env=dict(os.environ, TAVRO_FUZZ_TMPDIR=scratch))
        elapsed = time.monotonic() - start
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    done = re.findall(r"Done (\d+) runs", result.stdout)
    if result.returncode != 0 or not done:
        print(result.stdout[-20000:])
        print(f"{target.name}: FAILED (status {result.returncode}); inputs in {artifacts}")
        return 1
    print(f"{target.name}: {done[-1]} runs in {elapsed:.1f} s, nothing found")
    return 0


if __name__ == "__main__":
    sys.exit(main())
