#!/usr/bin/python3
"""kelvanesrc at the full USB 2.0 rate: lines lost and CPU time.

    bench/gst_source.py [--build build] [--seconds 30] [--rate 13000] [--pixels 2048] [--lines 256]
                        [--packet-length 0]

The virtual camera streams the counter pattern at --rate lines per second of --pixels pixels,
and three programs read it in turn for --seconds each:

- fakesink: `gst-launch-1.0 kelvanesrc line-rate=RATE num-buffers=N ! fakesink`. Lines lost:
  the lines the camera sent (its count of bulk bytes, `--served-out`) against the lines the
  element delivered and those left in the ring buffer when it closed the camera (its
  GST_DEBUG=kelvanesrc:4 line at stop). CPU: gst-launch-1.0's user + system time (its rusage,
  all threads) per second.
- capture: the same for `kelvane capture --seconds S --packet-length L` with no output file
  (the tool's own reading of the stream, the same transfer length and ring buffer), for
  reference.
- appsink: an application that pulls every frame from an appsink (python3-gst-1.0) and checks
  the counter of every word: lines lost are the gaps in the pattern.

Ring-buffer peak: the most bytes a read found waiting, over the ring buffer's size (the
element's line at stop; the tool's --json summary): a full ring buffer holds the camera up,
which a real camera's small FIFO turns into lost lines (the virtual camera keeps them).
CPU time includes the umockdev preload's share of every USB request (libusb spins on the
emulated node while a transfer waits), which a real camera does not cost; compare the rows.
Not a test: the figures depend on the machine; they go in bench/README.md.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

# Runs as the virtual camera's command: the program, then its rusage as the last line.
MEASURE = """
import os, resource, subprocess, sys
r = subprocess.run(sys.argv[1:], stdout=open(os.environ['KELVANE_BENCH_OUT'], 'w'),
                   stderr=open(os.environ['KELVANE_BENCH_LOG'], 'w'))
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print(r.returncode, u.ru_utime, u.ru_stime, u.ru_maxrss)
"""

# The application of the appsink row: pulls every frame and checks every word of it.
CHECK = """
import sys
import gi
gi.require_version("Gst", "1.0")
gi.require_version("GstApp", "1.0")
from gi.repository import Gst, GstApp
import numpy as np
frames, description = int(sys.argv[1]), sys.argv[2]
Gst.init(None)
pipeline = Gst.parse_launch(description)
sink = pipeline.get_by_name("sink")
pipeline.set_state(Gst.State.PLAYING)
expected, lost_words, pulled, ramp = None, 0, 0, None
while pulled < frames:
    sample = sink.try_pull_sample(10 * Gst.SECOND)
    if sample is None:
        break
    buffer = sample.get_buffer()
    ok, info = buffer.map(Gst.MapFlags.READ)
    words = np.frombuffer(info.data, dtype="<u4")
    if ramp is None:
        ramp = np.arange(words.size, dtype=np.uint32)
    first = int(words[0])
    if expected is not None:
        lost_words += (first - expected) % 2**32
    if not np.array_equal(words - np.uint32(first), ramp):  # a gap inside the frame: count it
        gaps = np.diff(words.astype(np.int64))
        if np.any(gaps < 1):
            raise SystemExit("the counter goes backwards: the data are corrupt")
        lost_words += int(np.sum(gaps - 1))
    expected = (int(words[-1]) + 1) % 2**32
    buffer.unmap(info)
    pulled += 1
pipeline.set_state(Gst.State.NULL)
print("frames", pulled, "lost_words", lost_words)
"""


def run(args, work, name, command):
    served = work / f"{name}.served.json"
    log = work / f"{name}.log"
    out = work / f"{name}.out"
    runner = [str(args.camera), "--line-rate", str(args.rate), "--pixels", str(args.pixels),
              "--served-out", str(served), "--", sys.executable, "-c", MEASURE, *command]
    env = dict(os.environ, TMPDIR="/tmp", KELVANE_BENCH_LOG=str(log), KELVANE_BENCH_OUT=str(out), GST_DEBUG="kelvanesrc:4",
               GST_PLUGIN_PATH=str(args.build / "gst"), GST_REGISTRY=str(work / "registry.bin"))
    r = subprocess.run(runner, capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise SystemExit(f"{name}: runner failed: {r.stderr}\n{log.read_text()}")
    rc, user, system, maxrss = r.stdout.split()[-4:]
    if rc != "0":
        raise SystemExit(f"{name}: exit status {rc}: {log.read_text()}")
    sent = json.loads(served.read_text())["cameras"][0]["bytes_served"] // (2 * args.pixels)
    return {"sent": sent, "user": float(user), "system": float(system), "maxrss_mb": int(maxrss) / 1024,
            "log": log.read_text(), "out": out.read_text()}


def transfer_length(log):
    return int(re.search(r", (\d+)-byte transfers,", log).group(1))


def stop_figures(log, pixels):
    """Lines delivered, lines left in the ring buffer and its peak fill, from the element's
    line at stop."""
    stop = re.search(r"stopping after (\d+) lines; (\d+) bytes left in the ring buffer; "
                     r"ring buffer peak fill ([\d.]+) %", log)
    return int(stop.group(1)), int(stop.group(2)) // (2 * pixels), f"{stop.group(3)} %"


def row(name, result, read, lost, peak, seconds):
    cpu = (result["user"] + result["system"]) / seconds
    print(f"| {name} | {result['sent']:,} | {read:,} | {lost} | {peak} | {cpu:.3f} ({result['user']:.1f} + "
          f"{result['system']:.1f} s) | {result['maxrss_mb']:.0f} MB |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=Path("build"))
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--rate", type=int, default=13000)
    parser.add_argument("--pixels", type=int, default=2048)
    parser.add_argument("--lines", type=int, default=256, help="lines per frame")
    parser.add_argument("--packet-length", type=int, default=0, help="the element's; 0: automatic")
    args = parser.parse_args()
    args.build = args.build.resolve()
    args.camera = args.build / "sim" / "kelvane-virtual-camera"
    frames = int(args.seconds * args.rate / args.lines)
    element = (f"kelvanesrc line-rate={args.rate} pixels={args.pixels} lines-per-frame={args.lines} "
               f"num-buffers={frames} packet-length={args.packet_length}")
    print(f"{args.rate} lines/s of {args.pixels} pixels, {frames} frames of {args.lines} lines "
          f"({frames * args.lines / args.rate:.1f} s)")
    print("| Reader | lines sent | lines read | lost | ring-buffer peak | CPU s per s (user + sys) | max RSS |")
    print("|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(prefix="gstb") as tmp:
        work = Path(tmp)
        seconds = frames * args.lines / args.rate

        fake = run(args, work, "fakesink", ["gst-launch-1.0", "-q", *element.split(), "!", "fakesink"])
        read, left, peak = stop_figures(fake["log"], args.pixels)
        row(f"kelvanesrc ! fakesink ({transfer_length(fake['log'])}-byte transfers)", fake, read,
            f"{fake['sent'] - read - left} ({left} left in the ring buffer)", peak, seconds)

        length = transfer_length(fake["log"])
        capture = run(args, work, "capture", [str(args.build / "tools" / "kelvane" / "kelvane"), "capture",
                                              "--pixels", str(args.pixels), "--seconds", str(seconds),
                                              "--packet-length", str(length), "--fifo-size", str(32 << 20),
                                              "--progress", "none", "--json"])
        lines = json.loads(capture["out"])["lines"]
        peak = f"{json.loads(capture['out'])['ring_buffer_peak_fill'] * 100:.1f} %"
        row(f"kelvane capture, no output ({length}-byte transfers; reference)", capture, lines, "n/a", peak,
            seconds)

        check = run(args, work, "appsink", [sys.executable, "-c", CHECK, str(frames),
                                            f"{element} name=src ! appsink name=sink sync=false max-buffers=16"])
        read, left, peak = stop_figures(check["log"], args.pixels)
        words = int(re.search(r"lost_words (\d+)", check["out"]).group(1))
        row("kelvanesrc ! appsink, every word checked", check, read,
            f"{words * 4 // (2 * args.pixels)} (gaps in the pattern)", peak, seconds)


if __name__ == "__main__":
    main()
