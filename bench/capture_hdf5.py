#!/usr/bin/python3
"""Capture to HDF5 at a full-rate stream from the virtual camera and report what it costs.

    bench/capture_hdf5.py [--build build] [--seconds 60] [--rate 13000] [--pixels 2048] [--flush | --processing]

For each case (no output file, HDF5, HDF5 with --compress, and HDF5 with --compress of the
spectrum pattern, which compresses like camera data rather than like a counter) it runs
`kelvane capture` under the virtual camera, paced at --rate lines per second, and prints:
lines captured, lines lost (gaps in the counter pattern, read back from the file), the ring
buffer's peak fill, the tool's CPU time (user + system, from its rusage) per second of
capture, and the file's size. The tool's CPU time includes the umockdev preload's share of
every USB request, which a real camera does not cost.

With --flush it compares instead the HDF5 cases with the once-a-second flush (the default)
and without it (the hidden option --hdf5-flush-interval 0: the file is flushed at its end only).

With --processing it compares a capture of the continuum behind an absorber to HDF5 without
processing and with every step of the chain on (a dark and a reference taken first with
`kelvane spectrum`, absorbance, boxcar 5, 8 peaks, an average of 4 lines): the processed
spectra are made in the capture and written beside the lines. Lines lost are those the virtual
camera's FIFO dropped because the host fell behind (its --served-out count).

Not a test: the figures depend on the machine; they go in bench/README.md.
"""
import argparse
import json
import subprocess
import sys
import tempfile
from datetime import datetime
from pathlib import Path

import h5py
import numpy as np

# Runs as the virtual camera's command: the capture, then its rusage as the last line.
MEASURE = """
import os, resource, subprocess, sys
rc = subprocess.run(sys.argv[1:], stdout=open(os.environ['KELVANE_BENCH_SUMMARY'], 'w')).returncode
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(rc, r.ru_utime, r.ru_stime, r.ru_maxrss)
"""


def lost_lines(path, line_bytes):
    """Lines missing from a counter-pattern capture: the gaps between consecutive words."""
    lost_words = 0
    previous = None
    with h5py.File(path, "r") as f:
        lines = f["lines"]
        step = 16384
        for start in range(0, lines.shape[0], step):
            words = lines[start:start + step].astype("<u2").view("<u4").ravel().astype(np.int64)
            if previous is not None:
                words = np.concatenate(([previous], words))
            gaps = np.diff(words)
            if np.any(gaps < 1):
                raise SystemExit(f"{path}: the counter goes backwards: the data are corrupt")
            lost_words += int(np.sum(gaps - 1))
            previous = words[-1]
    return lost_words * 4 / line_bytes


def max_lag(path, rate):
    """The most lines the camera had made that had not yet been read, over the capture: from
    each block's first line and host time, against the start time (taken right after the
    open, when the camera starts making lines at its rate). Up to a ring buffer's worth is
    only waiting on the host; more means the camera was held up, which a camera with a small
    FIFO turns into lost lines."""
    with h5py.File(path, "r") as f:
        start = datetime.fromisoformat(f.attrs["capture.start_time"].replace("Z", "+00:00")).timestamp()
        blocks = f["blocks"][...]
    return float(np.max(rate * (blocks["host_time"] - start) - blocks["first_line"]))


def make_dark_and_reference(args, work):
    """A dark (shutter closed) and a reference of the continuum, as kelvane spectrum saves them."""
    files = {}
    for name, scene, extra in (("dark", ["--shutter-closed"], []), ("reference", [], ["--dark", str(work / "dark.csv")])):
        files[name] = work / f"{name}.csv"
        r = subprocess.run([str(args.camera), "--pixels", str(args.pixels), "--pattern", "continuum", *scene, "--",
                            str(args.tool), "spectrum", "--pixels", str(args.pixels), "--average", "50", *extra,
                            "-o", str(files[name])], capture_output=True, text=True, env={"TMPDIR": "/tmp"})
        if r.returncode != 0:
            raise SystemExit(f"{name}: {r.stderr}")
    return files


def run_case(args, work, name, extra, pattern, scene=()):
    target = work / f"{name}.h5"
    outputs = ["-o", str(target)] if name != "none" else []
    capture = [str(args.tool), "capture", "--pixels", str(args.pixels), "--seconds", str(args.seconds),
               "--packet-length", str(args.packet_length), "--fifo-size", str(args.fifo_size), "--progress", "none", "--json", *outputs, *extra]
    served = work / f"{name}.served.json"
    runner = [str(args.camera), "--line-rate", str(args.rate), "--pixels", str(args.pixels),
              "--pattern", pattern, *scene, "--served-out", str(served), "--", sys.executable, "-c", MEASURE, *capture]
    env = {"TMPDIR": "/tmp", "PATH": "/usr/bin:/bin", "KELVANE_BENCH_SUMMARY": str(work / f"{name}.json")}
    r = subprocess.run(runner, capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise SystemExit(f"{name}: runner failed: {r.stderr}")
    rc, user, system, maxrss = r.stdout.split()[-4:]
    summary = json.loads((work / f"{name}.json").read_text())
    line_bytes = 2 * args.pixels
    lost = lost_lines(target, line_bytes) if outputs and pattern == "counter" else None
    fifo_lost = sum(c["lines_lost"] for c in json.loads(served.read_text())["cameras"])
    spectra = 0
    if outputs:
        with h5py.File(target, "r") as f:
            spectra = f["entry/spectra/data"].shape[0] if "entry/spectra" in f else 0
    lag = max_lag(target, args.rate) if outputs else None
    size = target.stat().st_size if outputs else 0
    if outputs:
        target.unlink()
    return {"case": name + (" (spectrum)" if pattern == "spectrum" else ""), "exit": int(rc),
            "lines": summary["lines"], "seconds": summary["seconds"], "lost": lost, "lag": lag,
            "fifo_lost": fifo_lost, "spectra": spectra,
            "peak_fill": summary["ring_buffer_peak_fill"],
            "cpu_per_s": (float(user) + float(system)) / summary["seconds"],
            "user": float(user), "system": float(system), "max_rss_mb": int(maxrss) / 1024,
            "file_mb": size / 1e6, "ratio": size / (summary["lines"] * line_bytes) if size else None}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build", type=Path)
    p.add_argument("--seconds", default=60, type=float)
    p.add_argument("--rate", default=13000, type=int)
    p.add_argument("--pixels", default=2048, type=int)
    p.add_argument("--packet-length", default=65536, type=int)
    p.add_argument("--fifo-size", default=4194304, type=int)
    p.add_argument("--flush", action="store_true", help="compare HDF5 with and without the flush once a second")
    p.add_argument("--processing", action="store_true",
                   help="compare HDF5 of the continuum without processing and with every step of the chain")
    p.add_argument("--work", default=None, type=Path, help="directory for the files (default: a temporary one)")
    args = p.parse_args()
    args.tool = (args.build / "tools/kelvane/kelvane").resolve()
    args.camera = (args.build / "sim/kelvane-virtual-camera").resolve()
    cases = [("none", [], "counter"), ("hdf5", [], "counter"), ("hdf5-gzip", ["--compress"], "counter"),
             ("hdf5-gzip", ["--compress"], "spectrum")]
    if args.flush:
        never = ["--hdf5-flush-interval", "0"]
        cases = [("hdf5", [], "counter"), ("hdf5-noflush", never, "counter"),
                 ("hdf5-gzip", ["--compress"], "spectrum"), ("hdf5-gzip-noflush", ["--compress", *never], "spectrum")]
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        if args.processing:
            return compare_processing(args, Path(work))
        print(f"{args.rate} lines/s of {args.pixels} pixels, {args.packet_length}-byte transfers, "
              f"{args.seconds:g} s per case")
        ring_lines = args.fifo_size / (2 * args.pixels)
        print(f"(the ring buffer holds {ring_lines:g} lines)")
        print("| Case | Lines | Lost | Max lag (lines) | Ring-buffer peak | CPU s per s (user + sys) | Max RSS | File "
              "| Size ratio |")
        print("|---|---|---|---|---|---|---|---|---|")
        for name, extra, pattern in cases:
            c = run_case(args, Path(work), name, extra, pattern)
            lost = "n/a" if c["lost"] is None else f"{c['lost']:g}"
            ratio = "" if c["ratio"] is None else f"{c['ratio']:.3f}"
            lag = "" if c["lag"] is None else f"{c['lag']:.0f}"
            print(f"| {c['case']} | {c['lines']:,} | {lost} | {lag} | {100 * c['peak_fill']:.1f} % | "
                  f"{c['cpu_per_s']:.3f} ({c['user']:.1f} + {c['system']:.1f} s) | {c['max_rss_mb']:.0f} MB | "
                  f"{c['file_mb']:.0f} MB | {ratio} |", flush=True)


def compare_processing(args, work):
    files = make_dark_and_reference(args, work)
    every_step = ["--average", "4", "--dark", str(files["dark"]), "--reference", str(files["reference"]),
                  "--quantity", "absorbance", "--boxcar", "5", "--peaks", "8"]
    scene = ["--absorber", "550,40,0.5"]
    print(f"{args.rate} lines/s of {args.pixels} pixels of the continuum behind an absorber, "
          f"{args.packet_length}-byte transfers, {args.seconds:g} s per case")
    print("| Case | Lines | Lost (camera FIFO) | Spectra | Ring-buffer peak | CPU s per s (user + sys) | Max RSS "
          "| File |")
    print("|---|---|---|---|---|---|---|---|")
    for name, extra in (("hdf5", []), ("hdf5, every step", every_step)):
        c = run_case(args, work, name.replace(", ", "-").replace(" ", "-"), extra, "continuum", scene)
        print(f"| {name} | {c['lines']:,} | {c['fifo_lost']:,} | {c['spectra']:,} | {100 * c['peak_fill']:.1f} % | "
              f"{c['cpu_per_s']:.3f} ({c['user']:.1f} + {c['system']:.1f} s) | {c['max_rss_mb']:.0f} MB | "
              f"{c['file_mb']:.0f} MB |", flush=True)


if __name__ == "__main__":
    main()
