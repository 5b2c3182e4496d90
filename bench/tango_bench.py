"""kelvane-tango at the camera's full rate: a private deployment (MariaDB, Tango's database
server, one kelvane-tango server) on the virtual camera at 13,000 lines per second of 2048
pixels; a client in another process subscribes to Spectrum and counts the events per second
and the time from a spectrum's making (the device's LinesRead moment, see below) to the
client's event; the server's LinesRead against the lines the camera served gives the loss.

    build/sim/kelvane-virtual-camera --pattern spectrum --pixels 2048 --line-rate 13000 \\
        --served-out /tmp/served.json -- \\
        env PYTHONPATH=build/python:tango:tango/tests python3 bench/tango_bench.py --seconds 30

Latency: each event carries the attribute's time stamp, set by the device when it pushed
the spectrum (its last line had just been read); the client's receive time minus that stamp
is the delay through Tango (same host clock).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import deployment

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "tango", "kelvane-tango")

CLIENT = r'''
import json, sys, time, tango, numpy
proxy = tango.DeviceProxy(sys.argv[1])
seconds = float(sys.argv[2])
delays = []
def on_event(e):
    if not e.err:
        delays.append(time.time() - e.attr_value.time.totime())
ident = proxy.subscribe_event("Spectrum", tango.EventType.CHANGE_EVENT, on_event)
time.sleep(1.0)
delays.clear()
start = time.time()
time.sleep(seconds)
proxy.unsubscribe_event(ident)
elapsed = time.time() - start
d = numpy.array(delays) * 1000
print(json.dumps({"events_per_second": len(delays) / elapsed,
                  "latency_ms_p50": float(numpy.percentile(d, 50)) if len(d) else None,
                  "latency_ms_p95": float(numpy.percentile(d, 95)) if len(d) else None,
                  "lines_read": int(proxy.LinesRead), "line_rate": float(proxy.LineRate)}))
'''


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--pixels", type=int, default=2048)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tango-bench-") as folder:
        d = deployment.Deployment(folder).start()
        try:
            d.register("bench/kelvane/1", "kelvane-tango/bench", {"pixels": args.pixels})
            server = d.start_server([sys.executable, SERVER], "bench")
            import tango
            deployment.wait_until(lambda: tango.DeviceProxy("bench/kelvane/1").state() == tango.DevState.ON,
                                  "the server")
            cpu_before = _cpu_seconds(server.pid)
            out = subprocess.run([sys.executable, "-c", CLIENT, "bench/kelvane/1", str(args.seconds)],
                                 env=d.env, capture_output=True, text=True, check=True)
            result = json.loads(out.stdout)
            result["server_cpu_per_second"] = (_cpu_seconds(server.pid) - cpu_before) / (args.seconds + 1)
            print(json.dumps(result, indent=2))
        finally:
            d.stop()


def _cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


if __name__ == "__main__":
    main()
