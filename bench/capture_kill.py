#!/usr/bin/python3
"""Kill HDF5 captures with SIGKILL at random moments and count the lines each file kept
against the lines the camera sent.

    bench/capture_kill.py [--build build] [--runs 8] [--rate 13000] [--pixels 2048] [--latest 20]
                          [--compress] [--fifo-size BYTES] [--flush-interval S] [--seed 1]

Each run captures from the virtual camera paced at --rate lines per second (counter pattern,
65536-byte transfers, the tool's 4 MiB ring buffer unless --fifo-size) into an HDF5 file, kills the tool with SIGKILL at a
random moment between 1 s and --latest s after the start, opens the file as a reader would
(h5py, swmr=True), checks that its lines are the counter pattern from the first word on, and
prints the lines it holds against the lines the camera sent (the runner's --served-out). The
goal: all but at most one second's lines (--rate) kept.

Not a test: the figures depend on the machine; they go in bench/README.md.
"""
import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import h5py
import numpy as np


def counter_intact(lines):
    """True when the lines are the counter pattern's 32-bit words 0, 1, 2, ... in order."""
    step = 16384
    expected = 0
    for start in range(0, lines.shape[0], step):
        words = lines[start:start + step].astype("<u2").view("<u4").ravel()
        if not np.array_equal(words, np.arange(expected, expected + words.size, dtype=np.uint32)):
            return False
        expected += words.size
    return True


def run_once(args, work, delay):
    target = work / "k.h5"
    served = work / "served.json"
    capture = [str(args.tool), "capture", "--pixels", str(args.pixels), "--seconds", "600", "--packet-length",
               "65536", "--fifo-size", str(args.fifo_size), "--progress", "none", "-o", str(target), *args.extra]
    runner = subprocess.Popen([str(args.camera), "--line-rate", str(args.rate), "--pixels", str(args.pixels),
                               "--served-out", str(served), "--", *capture],
                              env={"TMPDIR": "/tmp", "PATH": "/usr/bin:/bin"}, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    while not Path(f"/proc/{runner.pid}/task/{runner.pid}/children").read_text().split():
        time.sleep(0.01)
    tool = int(Path(f"/proc/{runner.pid}/task/{runner.pid}/children").read_text().split()[0])
    time.sleep(delay)
    os.kill(tool, signal.SIGKILL)
    runner.wait()
    sent = json.loads(served.read_text())["cameras"][0]["bytes_served"] // (2 * args.pixels)
    with h5py.File(target, "r", swmr=True) as f:
        lines = f["lines"]
        kept = lines.shape[0]
        intact = counter_intact(lines)
        end_time = f["entry/end_time"][()]
    target.unlink()
    return {"delay": delay, "sent": sent, "kept": kept, "lost": sent - kept, "intact": intact,
            "killed": end_time == b""}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build", type=Path)
    p.add_argument("--runs", default=8, type=int)
    p.add_argument("--rate", default=13000, type=int)
    p.add_argument("--pixels", default=2048, type=int)
    p.add_argument("--latest", default=20.0, type=float, help="latest moment of the kill, in s")
    p.add_argument("--compress", action="store_true")
    p.add_argument("--fifo-size", default=4194304, type=int)
    p.add_argument("--flush-interval", default=None, type=float, help="the tool's hidden --hdf5-flush-interval")
    p.add_argument("--seed", default=1, type=int)
    p.add_argument("--work", default=None, type=Path, help="directory for the files (default: a temporary one)")
    args = p.parse_args()
    args.tool = (args.build / "tools/kelvane/kelvane").resolve()
    args.camera = (args.build / "sim/kelvane-virtual-camera").resolve()
    args.extra = ["--compress"] if args.compress else []
    if args.flush_interval is not None:
        args.extra += ["--hdf5-flush-interval", str(args.flush_interval)]
    rng = random.Random(args.seed)
    print(f"{args.rate} lines/s of {args.pixels} pixels{', --compress' if args.compress else ''}, "
          f"ring buffer {args.fifo_size} bytes, flush every {args.flush_interval or 1:g} s; SIGKILL at a random moment from 1 to {args.latest:g} s")
    print("| Run | Killed after | Lines sent | Lines kept | Lost | Lost (s of lines) | Counter intact | end_time empty |")
    print("|---|---|---|---|---|---|---|---|")
    worst = 0
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        for run in range(1, args.runs + 1):
            r = run_once(args, Path(work), rng.uniform(1, args.latest))
            worst = max(worst, r["lost"])
            print(f"| {run} | {r['delay']:.2f} s | {r['sent']:,} | {r['kept']:,} | {r['lost']:,} | "
                  f"{r['lost'] / args.rate:.2f} | {'yes' if r['intact'] else 'NO'} | "
                  f"{'yes' if r['killed'] else 'no'} |", flush=True)
    print(f"most lost: {worst:,} lines ({worst / args.rate:.2f} s); goal at most {args.rate:,}")
    return 0 if worst <= args.rate else 1


if __name__ == "__main__":
    sys.exit(main())
