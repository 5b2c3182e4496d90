"""The bulk transfer length that stream() chooses from the camera's line rate."""
import json
import os
from pathlib import Path

import numpy
import pytest

import kelvane
from kelvane._stream import transfer_length_for, transfer_length_serves

LINE = 4096  # 2048 pixels

# The cases that the tool's rule is held to as well.
CASES = json.loads((Path(__file__).resolve().parents[2] / "tests" / "support" / "transfer_lengths.json").read_text())


@pytest.mark.parametrize("case", CASES["lengths"], ids=lambda c: c["why"])
def test_the_rule(case):
    assert transfer_length_for(case["lines_per_second"], case["line_bytes"]) == case["length"]


@pytest.mark.parametrize("case", CASES["serves"], ids=lambda c: c["why"])
def test_a_length_serves_a_rate(case):
    assert transfer_length_serves(case["length"], case["lines_per_second"], case["line_bytes"]) == case["serves"]


def counter_intact(blocks):
    words = numpy.concatenate([b.ravel() for b in blocks]).view("<u4").astype(numpy.int64)
    return bool((numpy.diff(words) == 1).all())


@pytest.mark.camera
@pytest.mark.linerate
@pytest.mark.parametrize("inttime, blocks", [
    # Under a sanitizer the virtual camera carries a tenth of the USB 2.0 rate or less.
    pytest.param(77, 100, id="13000-lines-per-s", marks=pytest.mark.skipif(
        bool(os.environ.get("KELVANE_SANITIZE")), reason="a sanitizer build's virtual camera cannot carry 53 MB/s")),
    pytest.param(100000, 3, id="10-lines-per-s")])
def test_stream_chooses_a_length_that_carries_the_rate(inttime, blocks):
    rate = 1e6 / inttime
    with kelvane.Camera.open(index=0) as camera:
        camera.set_integration_time(inttime, force=True)  # a line rate past the sensor's shortest time
        lines = camera.stream(2048, lines_per_block=max(1, round(rate / 100)), timeout=10.0)
        assert transfer_length_serves(camera.transfer_length, rate, LINE)
        got = [next(lines) for _ in range(blocks)]
        lines.close()
    assert counter_intact(got)


@pytest.mark.camera
@pytest.mark.linerate
def test_a_length_given_is_kept():
    kelvane.set_packet_length(8192)
    try:
        with kelvane.Camera.open(index=0) as camera:
            camera.set_integration_time(77, force=True)
            camera.stream(2048).close()
            assert camera.transfer_length == 8192
    finally:
        kelvane.initialize()
