#!/usr/bin/python3
"""Lines per second that `kelvane capture` carries with the transfer length it chooses.

    bench/transfer_length.py [--build build] [--seconds 10] [--runs 2]

Runs `kelvane capture --pixels 2048` (no output file) under the virtual camera, whose line
rate follows its integration time (`--line-rate inttime`): 77 µs (12,987 lines per second,
53 MB/s, what USB 2.0 carries) and 100,000 µs (10 lines per second), each with the automatic
length and, for comparison, with `--packet-length 4096`. Prints for each the length used,
the lines per second carried (lines captured / capture seconds) and the lines the camera's
FIFO (8 MiB) lost while the capture read (the runner's --served-out).

Not a test: the figures depend on the machine; they go in bench/README.md.
"""
import argparse
import json
import subprocess
import tempfile
from pathlib import Path

CASES = [(77, []), (77, ["--packet-length", "4096"]), (100000, []), (100000, ["--packet-length", "4096"])]


def run(build, inttime, extra, seconds):
    with tempfile.TemporaryDirectory(dir="/tmp") as tmp:
        served = Path(tmp) / "served.json"
        r = subprocess.run([str(build / "sim" / "kelvane-virtual-camera"), "--line-rate", "inttime",
                            "--integration-time", str(inttime), "--served-out", str(served), "--",
                            str(build / "tools" / "kelvane" / "kelvane"), "capture", "--pixels", "2048",
                            "--seconds", str(seconds), "--json", "--progress", "none", *extra],
                           capture_output=True, text=True, env={"TMPDIR": "/tmp", "PATH": "/usr/bin:/bin"})
        summary = json.loads(r.stdout)
        lost = json.loads(served.read_text())["cameras"][0]["lines_lost"]
    return summary["packet_length"], summary["lines"] / summary["seconds"], lost


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--runs", type=int, default=2)
    a = parser.parse_args()
    build = Path(a.build).resolve()
    print(f"{'camera lines/s':>14} {'length':>8} {'carried lines/s':>16} {'lines lost':>11}")
    for _ in range(a.runs):
        for inttime, extra in CASES:
            length, carried, lost = run(build, inttime, extra, a.seconds)
            print(f"{1e6 / inttime:14.0f} {length:8d} {carried:16.1f} {lost:11d}")


if __name__ == "__main__":
    main()
