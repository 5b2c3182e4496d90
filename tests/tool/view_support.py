"""Running `kelvane view` under the virtual camera for the tests: the process, its address and
token, the runner's control FIFO (unplug, plug), HTTP helpers and a headless Chromium."""
import http.client
import json
import os
import re
import select
import signal
import subprocess
import time
import urllib.parse
from pathlib import Path

import pytest

from conftest import TOOL, VIRTUAL_CAMERA, children_of, environment

PIXELS = 2048
LINE_RATE = 400
# The virtual camera's spectrum: emission lines at 35 %, 62 % and 80 % of the line.
PEAK_PIXELS = [round(f * PIXELS - 0.5) for f in (0.35, 0.62, 0.80)]
DARK_LEVEL = 256


class View:
    """A `kelvane view` process (a child of the virtual camera runner)."""

    def __init__(self, tmp_path, camera=(), view_args=(), pattern="spectrum", pixels=PIXELS):
        Path(tmp_path).mkdir(parents=True, exist_ok=True)
        self.fifo = Path(tmp_path) / "control"
        self.served = Path(tmp_path) / "served.json"
        command = [VIRTUAL_CAMERA, "--pattern", pattern, "--line-rate", str(LINE_RATE),
                   "--control", str(self.fifo), "--served-out", str(self.served), *camera, "--",
                   TOOL, "view", *(["--pixels", str(pixels)] if pixels else []), "--port", "0", *view_args]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=environment())
        self.first_line = self._read_first_line(timeout=120)
        assert self.first_line.startswith(("view: http://", "view: https://")), self.first_line
        self.url = self.first_line.split(" ", 1)[1]
        parts = urllib.parse.urlsplit(self.url)
        self.host, self.port = parts.hostname, parts.port
        self.token = urllib.parse.parse_qs(parts.query)["token"][0]
        self.base = f"{parts.scheme}://{self.host}:{self.port}"
        self.stderr = ""

    def _read_first_line(self, timeout):
        deadline = time.monotonic() + timeout
        data = b""
        fd = self.process.stdout.fileno()
        while b"\n" not in data:
            left = deadline - time.monotonic()
            chunk = b"-"
            if left > 0 and select.select([fd], [], [], min(left, 1.0))[0]:
                chunk = os.read(fd, 4096)
                data += chunk
            if left <= 0 or not chunk:
                self.process.kill()
                pytest.fail(f"no address from kelvane view: {data!r} {self.process.stderr.read()!r}")
        return data.split(b"\n", 1)[0].decode()

    # ---- HTTP ----

    def request(self, method, path, body=None, token=True, headers=None):
        """(status, parsed JSON or text) of one request."""
        if token:
            path += ("&" if "?" in path else "?") + "token=" + self.token
        connection = http.client.HTTPConnection(self.host, self.port, timeout=60)
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        data = response.read().decode()
        connection.close()
        if response.getheader("Content-Type", "").startswith("application/json"):
            return response.status, json.loads(data)
        return response.status, data

    def status(self):
        code, body = self.request("GET", "/api/status")
        assert code == 200, body
        return body

    def post(self, path, value):
        return self.request("POST", path, body=value if isinstance(value, str) else json.dumps(value),
                            headers={"Content-Type": "application/json"})

    def wait_status(self, condition, what, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            s = self.status()
            if condition(s):
                return s
            time.sleep(0.05)
        pytest.fail(f"timed out waiting for {what}; last status {s}")

    # ---- the camera ----

    def control(self, command):
        with open(self.fifo, "w") as f:
            f.write(command + "\n")

    def view_pid(self):
        children = children_of(self.process.pid)
        assert len(children) == 1, children
        return children[0]

    def stop(self, sig=signal.SIGTERM, timeout=120):
        """Signals the view (not the runner) and waits for both to end; returns the exit status."""
        if self.process.poll() is None:
            os.kill(self.view_pid(), sig)
        try:
            _, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, err = self.process.communicate()
        self.stderr = err.decode()
        return self.process.returncode


@pytest.fixture
def view(tmp_path):
    v = View(tmp_path)
    yield v
    # Ends cleanly: a sanitizer report would change the exit status.
    assert v.stop() == 0, v.stderr


def chromium(*arguments):
    """A headless Chromium driven by chromedriver (Debian's chromium and chromium-driver), with
    arguments added to its command line."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1500,1000", "--force-device-scale-factor=1", *arguments):
        options.add_argument(argument)
    options.binary_location = "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_script_timeout(60)
    return driver


def wait_page(driver, script, what, timeout=90):
    """Waits until the JavaScript expression script is truthy on the page; returns its value."""
    deadline = time.monotonic() + timeout
    value = None
    while time.monotonic() < deadline:
        value = driver.execute_script("return " + script)
        if value:
            return value
        time.sleep(0.05)
    pytest.fail(f"timed out waiting for {what} on the page ({script})")


METRIC_NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"'
VALUE = r"[+-]?(?:Inf|NaN|[0-9]*\.?[0-9]+(?:[eE][+-]?[0-9]+)?)"
SAMPLE_LINE = re.compile(rf"(?P<name>{METRIC_NAME})(?:\{{(?P<labels>{LABEL}(?:,{LABEL})*)?\}})? (?P<value>{VALUE})")
COMMENT_LINE = re.compile(rf"# (?:HELP {METRIC_NAME} [^\n]*|TYPE {METRIC_NAME} (?:counter|gauge))")


def unescape_label(value):
    return re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1), value)


def parse_prometheus(text):
    """{(name, labels): value} from the Prometheus text format, read strictly (label values
    unescaped); fails on a malformed line."""
    assert text.endswith("\n"), text[-80:]
    samples = {}
    for line in text[:-1].split("\n"):
        if line.startswith("#"):
            assert COMMENT_LINE.fullmatch(line), line
            continue
        match = SAMPLE_LINE.fullmatch(line)
        assert match, line
        pairs = re.findall(LABEL, match["labels"] or "")
        samples[(match["name"], tuple((key, unescape_label(value)) for key, value in pairs))] = float(match["value"])
    return samples


def metric(samples, name):
    values = [v for (n, _), v in samples.items() if n == name]
    assert len(values) == 1, (name, samples)
    return values[0]
