"""The bulk transfer length that stream() chooses from the camera's line rate."""
import numpy
import pytest

import kelvane
from kelvane._stream import transfer_length_for, transfer_length_serves

LINE = 4096  # 2048 pixels


@pytest.mark.parametrize("lines_per_second, line_bytes, length", [
    (12987, LINE, 524288),   # 53 MB/s: the longest transfer, 128 whole lines (9.9 ms)
    (1000, LINE, 40960),     # 10 lines, 10 ms
    (100, LINE, 4096),       # one line: the library's default at its default integration time
    (10, LINE, 2048),        # less than a line: whole packets, at least the library's shortest
    (1, LINE, 2048),
    (1000, 512, 5120),       # 10 lines of 256 pixels
    (13000, 2000, 256000),   # whole lines in whole packets: multiples of 64000 bytes
    (1000, 2000, 20480),     # below one such unit: whole packets, rounded up
    (0, LINE, 4096),         # rate unknown: the library's default
])
def test_the_rule(lines_per_second, line_bytes, length):
    assert transfer_length_for(lines_per_second, line_bytes) == length


@pytest.mark.parametrize("length, lines_per_second, serves", [
    (4096, 100, True),       # the rule's own
    (4096, 10, True),        # fills in 100 ms
    (4096, 1, False),        # would take the whole time-out to fill
    (2048, 1, True),         # the rule's own: nothing shorter exists
    (4096, 12987, False),    # 12,987 transfers a second
    (393216, 12987, True),   # 135 a second, 7.4 ms each
    (524288, 10, False),     # 12.8 s to fill
])
def test_a_length_serves_a_rate(length, lines_per_second, serves):
    assert transfer_length_serves(length, lines_per_second, LINE) == serves


def counter_intact(blocks):
    words = numpy.concatenate([b.ravel() for b in blocks]).view("<u4").astype(numpy.int64)
    return bool((numpy.diff(words) == 1).all())


@pytest.mark.camera
@pytest.mark.linerate
@pytest.mark.parametrize("inttime, blocks", [(77, 100), (100000, 3)], ids=["13000-lines-per-s", "10-lines-per-s"])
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
