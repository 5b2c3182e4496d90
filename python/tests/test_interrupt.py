"""Ctrl-C ends a wait without a time limit. A child process opens the camera, reads until the
camera is unplugged (after KELVANE_TEST_UNPLUG_AFTER bytes), then waits for data without a
limit, which never come; SIGINT must end that wait with KeyboardInterrupt."""

import os
import select
import signal
import subprocess
import sys
import time

import pytest

from conftest import needs

pytestmark = [pytest.mark.interrupt, needs("ls_getpipe", "ls_waitforpipe")]

DEADLINE = 120.0  # seconds; generous for the sanitizer builds on two cores

CHILD = r"""
import signal, sys
import kelvane
signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started with SIGINT ignored
camera = kelvane.Camera.open(index=0)
while camera.read(1 << 20, timeout=2.0):  # until the unplug ends the stream
    pass
try:
    print("waiting", flush=True)
    camera.wait(timeout=None)
except KeyboardInterrupt:
    camera.close()
    print("interrupted", flush=True)
    sys.exit(3)
print("the wait returned", flush=True)
"""


def read_line(stream, deadline):
    """One line of the child's output, or None when the deadline passes first."""
    ready, _, _ = select.select([stream], [], [], max(0.0, deadline - time.monotonic()))
    return stream.readline() if ready else None


def test_ctrl_c_ends_an_unlimited_wait_after_an_unplug():
    child = subprocess.Popen([sys.executable, "-B", "-c", CHILD], stdout=subprocess.PIPE,
                             text=True, env=dict(os.environ))
    try:
        line = read_line(child.stdout, time.monotonic() + DEADLINE)
        assert line == "waiting\n"
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=DEADLINE)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert out == "interrupted\n"
    assert child.returncode == 3
