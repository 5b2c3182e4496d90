#!/usr/bin/python3
"""kelvane-tango at the camera's full rate: a private deployment (MariaDB, Tango's database
server, one kelvane-tango server) on the virtual camera at 13,000 lines per second of 2048
pixels (integration time 77 µs, one line per integration time, as a real sensor runs); a
client in another process subscribes to Spectrum for SECONDS seconds.

    bench/tango_bench.py [--build DIR] [--seconds S] [--line-rate HZ] [--pixels P]
                         [--event-rate HZ] [--fifo-size BYTES]

Reported: the lines the camera's FIFO lost because the device did not read them in time
(the camera's own count, `--served-out`), the lines the device read per second over the
interval against the camera's rate, the ring buffer's highest fill seen (sampled twice a
second), the events per second the client received, the server's CPU time per second,
and the delay of each event: the client's receive time minus the event's time stamp (same
host clock). The stamp is the device's: the moment it pushed the event, or, where the
device stamps its spectra with their newest block's arrival, that arrival.

It runs itself a second time under the virtual camera runner (`--inner`), which writes the
camera's counts when that run ends.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SERVER = ROOT / "tango" / "kelvane-tango"

CLIENT = r'''
import json, sys, time, tango, numpy
proxy = tango.DeviceProxy(sys.argv[1])
seconds = float(sys.argv[2])
delays = []
def on_event(e):
    if not e.err:
        delays.append(time.time() - e.attr_value.time.totime())
ident = proxy.subscribe_event("Spectrum", tango.EventType.CHANGE_EVENT, on_event)
time.sleep(2.0)  # the stream settles (the device may reopen with its transfer length)
del delays[:]
lines_before, start = proxy.LinesRead, time.time()
fills, fill_error = [], None
while time.time() - start < seconds:
    time.sleep(0.5)  # the sampling period of the ring buffer's fill
    if fill_error is None:
        try:
            fills.append(proxy.RingBufferFill)
        except tango.DevFailed as e:
            fill_error = e.args[0].desc.strip().splitlines()[-1]
events, elapsed, lines_after = len(delays), time.time() - start, proxy.LinesRead
proxy.unsubscribe_event(ident)
d = numpy.array(delays[:events]) * 1000
print(json.dumps({"events_per_second": events / elapsed, "seconds": elapsed,
                  "latency_ms_p50": float(numpy.percentile(d, 50)) if events else None,
                  "latency_ms_p95": float(numpy.percentile(d, 95)) if events else None,
                  "lines_read_per_second": (lines_after - lines_before) / elapsed,
                  "ring_buffer_peak_bytes": max(fills) if fills else None, "ring_buffer_error": fill_error,
                  "device_line_rate": float(proxy.LineRate)}))
'''


def inner(args):
    """Under the runner: the deployment, the server, the client; the client's figures on stdout."""
    sys.path.insert(0, str(ROOT / "tango" / "tests"))
    import deployment
    with tempfile.TemporaryDirectory(prefix="tango-bench-") as folder:
        d = deployment.Deployment(folder).start()
        try:
            d.register("bench/kelvane/1", "kelvane-tango/bench", {"pixels": args.pixels,
                                                                  "event_rate": args.event_rate})
            server = d.start_server([sys.executable, str(SERVER)], "bench")
            import tango
            deployment.wait_until(lambda: tango.DeviceProxy("bench/kelvane/1").state() == tango.DevState.ON,
                                  "the server")
            cpu_before, wall_before = _cpu_seconds(server.pid), time.monotonic()
            out = subprocess.run([sys.executable, "-c", CLIENT, "bench/kelvane/1", str(args.seconds)],
                                 env=d.env, capture_output=True, text=True)
            if out.returncode != 0:
                sys.exit("client failed:\n" + out.stderr + "\nserver log:\n" + d.log("server-bench"))
            result = json.loads(out.stdout)
            result["server_cpu_per_second"] = (_cpu_seconds(server.pid) - cpu_before) / (time.monotonic() - wall_before)
            print(json.dumps(result))
        finally:
            d.stop()


def _cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def outer(args):
    build = Path(args.build)
    integration_us = round(1e6 / args.line_rate)
    env = dict(os.environ, TMPDIR="/tmp",
               PYTHONPATH=os.pathsep.join([str(build / "python"), str(ROOT / "tango")]))
    with tempfile.TemporaryDirectory() as tmp:
        served_file = Path(tmp) / "served.json"
        run = subprocess.run(
            [str(build / "sim" / "kelvane-virtual-camera"), "--pattern", "spectrum", "--pixels", str(args.pixels),
             "--integration-time", str(integration_us), "--line-rate", str(args.line_rate),
             "--fifo-size", str(args.fifo_size), "--served-out", str(served_file), "--",
             sys.executable, __file__, "--inner", "--seconds", str(args.seconds), "--pixels", str(args.pixels),
             "--event-rate", str(args.event_rate)],
            env=env, capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(run.stdout + run.stderr)
        r = json.loads(run.stdout.strip().splitlines()[-1])
        camera = json.loads(served_file.read_text())["cameras"][0]
    line_bytes = 2 * args.pixels
    print(f"camera: {args.line_rate:.0f} lines/s x {args.pixels} pixels ({args.line_rate * line_bytes / 1e6:.1f} MB/s), "
          f"integration time {integration_us} us, FIFO {args.fifo_size / 2**20:.0f} MiB; "
          f"client {r['seconds']:.1f} s, event_rate {args.event_rate:g}")
    print(f"lines lost (the camera's FIFO full while the device read): {camera['lines_lost']} "
          f"of {camera['bytes_served'] // line_bytes} sent")
    print(f"device read {r['lines_read_per_second']:.0f} lines/s over the interval (its LineRate at the end: "
          f"{r['device_line_rate']:.0f})")
    if r["ring_buffer_peak_bytes"] is not None:
        print(f"ring buffer peak {r['ring_buffer_peak_bytes'] / 2**20:.2f} MiB waiting")
    else:
        print(f"ring buffer fill not read: RingBufferFill failed: {r['ring_buffer_error']}")
    latency = ("none" if r["latency_ms_p50"] is None
               else f"p50 {r['latency_ms_p50']:.1f} ms, p95 {r['latency_ms_p95']:.1f} ms")
    print(f"client: {r['events_per_second']:.2f} events/s, time stamp to client {latency}")
    print(f"server CPU {r['server_cpu_per_second']:.2f} s per s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--line-rate", type=float, default=13000)
    parser.add_argument("--pixels", type=int, default=2048)
    parser.add_argument("--event-rate", type=float, default=10)
    parser.add_argument("--fifo-size", type=int, default=8 << 20)
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    (inner if args.inner else outer)(args)


if __name__ == "__main__":
    main()
