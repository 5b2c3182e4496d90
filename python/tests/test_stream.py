"""Line data from the virtual camera, whose stream is a running 32-bit little-endian counter."""

import struct

import numpy
import pytest

import kelvane

from conftest import needs

pytestmark = [pytest.mark.camera, needs("ls_getpipe", "ls_waitforpipe", "ls_getfps")]


def counter_bytes(first, words):
    return struct.pack("<%dI" % words, *range(first, first + words))


def test_read_is_byte_exact(camera):
    data = camera.read(256 * 1024, timeout=10.0)
    assert len(data) == 256 * 1024
    first = struct.unpack_from("<I", data)[0]
    assert data == counter_bytes(first, len(data) // 4)


def test_reads_continue_the_stream_without_a_gap(camera):
    head = camera.read(10, timeout=10.0)     # not a multiple of the 4-byte word
    tail = camera.read(40000 - 10, timeout=10.0)
    data = head + tail
    first = struct.unpack_from("<I", data)[0]
    assert data == counter_bytes(first, len(data) // 4)


def test_read_of_nothing(camera):
    assert camera.read(0) == b""


def test_lines_have_the_shape_and_values_of_the_stream(camera):
    lines = camera.lines(50, 1024, timeout=10.0)
    assert lines.shape == (50, 1024)
    assert lines.dtype == numpy.uint16
    # Two 16-bit samples make one counter word: low half first.
    words = lines.reshape(-1, 2).astype(numpy.uint32)
    counter = words[:, 0] | (words[:, 1] << 16)
    numpy.testing.assert_array_equal(counter, counter[0] + numpy.arange(counter.size, dtype=numpy.uint32))


def test_flush_and_available(camera):
    assert camera.wait(timeout=10.0) > 0
    assert camera.available > 0
    camera.flush()
    data = camera.read(4096, timeout=10.0)
    first = struct.unpack_from("<I", data)[0]
    assert data == counter_bytes(first, 1024)


def test_fps_is_measured_while_streaming(camera):
    fps = 0
    for _ in range(100):  # reads for up to 100 transfers' worth of time-outs
        camera.read(1024 * 1024, timeout=1.0)
        fps = camera.fps
        if fps > 0:
            break
    assert fps > 0


def test_packet_length_is_refused_while_open(camera):
    with pytest.raises(kelvane.KelvaneError) as raised:
        kelvane.set_packet_length(4096)
    assert raised.value.code == kelvane.KQ_ERR_DEVICE_ACTIVE
    assert raised.value.message == "KQ_ERR_DEVICE_ACTIVE"
