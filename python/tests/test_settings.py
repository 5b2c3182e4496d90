"""Lines after a settings change carry the new settings only. The camera streams the spectrum
pattern, whose level follows the integration time: lines taken at 10000 us lie far above those
taken at 2000 us (about a fifth of the light)."""

import os
import time

import numpy
import pytest


pytestmark = [pytest.mark.spectrum, pytest.mark.camera]

PIXELS = int(os.environ.get("KELVANE_TEST_PIXELS", "1024"))
DEADLINE = 120.0


def fill(camera, n_bytes):
    """Waits until the ring buffer holds n_bytes (lines taken with the settings of now)."""
    end = time.monotonic() + DEADLINE
    while camera.available < n_bytes:
        assert time.monotonic() < end, "the stream did not fill the ring buffer"
        camera.wait(timeout=1.0)


def test_no_line_from_before_the_change(camera):
    camera.integration_time = 10000
    bright = camera.lines(20, PIXELS, timeout=10.0).mean(axis=1)
    fill(camera, 1 << 20)                       # a megabyte of lines at 10000 us waiting
    camera.apply_settings(PIXELS, integration_time=2000)
    after = camera.lines(400, PIXELS, timeout=30.0)
    means = after.mean(axis=1)
    threshold = bright.min() / 2
    assert means.max() < threshold, "a line from before the change came through"
    # Whole lines: every line has the shape of the first (the emission lines where they
    # were), so nothing shifted.
    shape = numpy.median(after.astype(float), axis=0)
    assert numpy.abs(after - shape).max() < 200
    assert camera.integration_time == 2000
