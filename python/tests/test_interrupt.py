"""Waits without a time limit after an unplug, when no data come any more: Ctrl-C ends one, and
another thread gets its library calls in while one lasts. Two cameras, KV000001 and KV000002,
each unplugged after KELVANE_TEST_UNPLUG_AFTER bytes of line data, one for each test."""

import os
import select
import signal
import subprocess
import sys
import threading
import time

import pytest

import kelvane


pytestmark = pytest.mark.interrupt

DEADLINE = 120.0  # seconds; generous for the sanitizer builds on two cores

CHILD = r"""
import signal, sys
import kelvane
signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started with SIGINT ignored
camera = kelvane.Camera.open(serial="KV000001")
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


def test_an_unlimited_wait_lets_another_thread_list_the_cameras():
    camera = kelvane.Camera.open(serial="KV000002")
    while camera.read(1 << 20, timeout=2.0):  # until the unplug ends the stream
        pass
    waiting = threading.Event()
    outcome = []

    def waiter():
        waiting.set()
        try:
            camera.wait(timeout=None)
            outcome.append("the wait returned")
        except kelvane.KelvaneError as error:
            outcome.append(error.code)

    def lister():
        outcome.append(kelvane.list_cameras())

    waiting_thread = threading.Thread(target=waiter, daemon=True)
    waiting_thread.start()
    assert waiting.wait(DEADLINE)
    listing_thread = threading.Thread(target=lister, daemon=True)
    listing_thread.start()
    listing_thread.join(DEADLINE)
    assert not listing_thread.is_alive(), "the listing waited for the unlimited wait"
    # The listing closed the camera: the wait ends with that.
    waiting_thread.join(DEADLINE)
    assert not waiting_thread.is_alive()
    listings = [o for o in outcome if isinstance(o, list)]
    assert len(listings) == 1 and outcome.count(kelvane.KQ_ERR_USB_INVALID_HANDLE) == 1
    assert len(outcome) == 2
