#!/usr/bin/python3
"""kelvane view at the full USB 2.0 high-speed rate with one page open in headless Chromium.

The virtual camera streams the spectrum pattern at 13,000 lines a second of 2048 pixels
(53.2 MB/s) into `kelvane view --packet-length 65536`; one headless Chromium page draws
the frames for SECONDS seconds. Reported: lines the camera sent against lines the view read
(lines lost), the ring buffer's peak fill, the frames per second the page drew, and the time
from a line's arrival at the server to the frame that shows it on the page (drawn), and the
view's CPU time over the interval. With --processing every step of the processing chain is on
(a dark and a reference taken first, then absorbance, the mean of 100 lines, boxcar 5 and 10
peaks in every frame).

Usage: bench/view_bench.py [--build DIR] [--seconds S] [--line-rate HZ] [--pixels P]
                           [--packet-length B] [--fifo-size B] [--processing]
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

ROOT = Path(__file__).resolve().parent.parent


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def status(base, token):
    with urllib.request.urlopen(f"{base}/api/status?token={token}") as response:
        return json.loads(response.read())


def post(base, token, path, body):
    request = urllib.request.Request(f"{base}{path}?token={token}", data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request) as response:
        return json.loads(response.read())


def wait_for(base, token, condition):
    deadline = time.monotonic() + 60
    while not condition(status(base, token)):
        if time.monotonic() > deadline:
            raise SystemExit("the view did not get there in 60 s")
        time.sleep(0.1)


def every_step_on(base, token):
    """A dark and a reference, then absorbance with averaging, boxcar and peaks."""
    for what in ("dark", "reference"):
        post(base, token, f"/api/{what}", {"lines": 100})
        wait_for(base, token, lambda s, w=what: s["processing"][w] is not None)
    post(base, token, "/api/processing", {"quantity": "absorbance", "average": 100, "boxcar": 5, "peaks": 10})


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--line-rate", type=float, default=13000)
    parser.add_argument("--pixels", type=int, default=2048)
    parser.add_argument("--packet-length", type=int, default=65536)
    parser.add_argument("--fifo-size", type=int, default=32 << 20)
    parser.add_argument("--processing", action="store_true", help="every step of the processing chain on")
    a = parser.parse_args()
    build = Path(a.build)
    line_bytes = 2 * a.pixels
    env = dict(os.environ, TMPDIR="/tmp")
    with tempfile.TemporaryDirectory() as tmp:
        served_file = Path(tmp) / "served.json"
        runner = subprocess.Popen(
            [str(build / "sim" / "kelvane-virtual-camera"), "--pattern", "spectrum", "--pixels", str(a.pixels),
             "--line-rate", str(a.line_rate), "--served-out", str(served_file), "--",
             str(build / "tools" / "kelvane" / "kelvane"), "view", "--pixels", str(a.pixels), "--port", "0",
             "--packet-length", str(a.packet_length), "--fifo-size", str(a.fifo_size)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
        url = runner.stdout.readline().split(" ", 1)[1].strip()
        base, token = url.split("/?token=")
        options = webdriver.ChromeOptions()
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1500,1300"):
            options.add_argument(argument)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        view_pid = int(Path(f"/proc/{runner.pid}/task/{runner.pid}/children").read_text().split()[0])
        try:
            if a.processing:
                every_step_on(base, token)
            driver.get(url)
            deadline = time.monotonic() + 60
            while not driver.execute_script("return kv.framesDrawn > 0") and time.monotonic() < deadline:
                time.sleep(0.1)
            start_frames = driver.execute_script("kv.latencies = []; return kv.framesDrawn")
            start = time.monotonic()
            cpu_start = cpu_seconds(view_pid)
            time.sleep(a.seconds)  # the measured interval itself, not a synchronisation
            elapsed = time.monotonic() - start
            cpu = cpu_seconds(view_pid) - cpu_start
            frames = driver.execute_script("return kv.framesDrawn") - start_frames
            latencies = driver.execute_script("return kv.latencies")
            final = status(base, token)
        finally:
            driver.quit()
            os.kill(view_pid, signal.SIGTERM)
            _, err = runner.communicate(timeout=120)
        closed = [line for line in err.splitlines() if line.startswith("view: camera closed")][-1]
        fields = dict(part.strip().rsplit(" ", 1) for part in closed.split(";", 1)[1].split(","))
        bytes_read = int(fields["bytes"])
        bytes_left = int(fields["bytes left in the ring buffer"])
        served = json.loads(served_file.read_text())["cameras"][0]["bytes_served"]
    lines_sent = served // line_bytes
    lines_read = bytes_read // line_bytes
    print(f"line rate {a.line_rate:.0f}/s x {a.pixels} pixels ({a.line_rate * line_bytes / 1e6:.1f} MB/s), "
          f"transfers of {a.packet_length} bytes, {elapsed:.1f} s with one page, "
          f"{'every processing step on (absorbance, mean of 100, boxcar 5, 10 peaks)' if a.processing else 'counts'}")
    print(f"lines sent by the camera {lines_sent}, read by the view {lines_read}, "
          f"left in the ring buffer at the close {bytes_left // line_bytes}, "
          f"lost {lines_sent - lines_read - bytes_left // line_bytes}")
    print(f"view's rate at the end: {final['lines_per_second']:.0f} lines/s, "
          f"{final['bytes_per_second'] / 1e6:.1f} MB/s (library: {final['library_bytes_per_second'] / 1e6:.1f} MB/s)")
    print(f"ring buffer peak fill {final['ring_buffer_peak_fill'] * 100:.1f} % of {a.fifo_size / 2**20:.0f} MiB")
    print(f"page: {frames} frames drawn, {frames / elapsed:.1f} frames/s; "
          f"view's CPU {cpu / elapsed * 100:.0f} % of one core")
    print(f"arrival to drawn frame: p50 {statistics.median(latencies):.1f} ms, "
          f"p95 {percentile(latencies, 95):.1f} ms, p99 {percentile(latencies, 99):.1f} ms, "
          f"max {max(latencies):.1f} ms over {len(latencies)} frames")


if __name__ == "__main__":
    main()
