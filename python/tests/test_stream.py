"""Line data from the virtual camera, whose stream is a running 32-bit little-endian counter."""

import signal
import struct
import threading

import numpy
import pytest

import kelvane


pytestmark = pytest.mark.camera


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


def counter_of(lines):
    """The counter words of lines of 16-bit samples (two samples make one word)."""
    words = numpy.ascontiguousarray(lines).reshape(-1, 2).astype(numpy.uint32)
    return words[:, 0] | (words[:, 1] << 16)


def assert_counts_on(words, first):
    numpy.testing.assert_array_equal(
        words, (first + numpy.arange(words.size, dtype=numpy.uint64)).astype(numpy.uint32))


def test_lines_keep_their_bytes_across_a_time_out(camera):
    pixels = 1024
    line_words = pixels // 2
    start = counter_of(camera.lines(1, pixels, timeout=10.0))[0]
    # More bytes than one ls_getpipe can take (its length is a C int), far more than come
    # within the time-out: read in pieces that fit, then time out holding what came.
    huge = 2**31 // (2 * pixels) + 16
    assert camera.wait(timeout=30.0) > 0       # so that some bytes come before the time-out
    with pytest.raises(TimeoutError, match="they start the next read"):
        camera.lines(huge, pixels, timeout=0.5)
    kept = camera.available
    assert kept > 0
    # The next read starts with the bytes of the timed-out one, on the line boundary, and
    # goes on into the ring buffer without a gap.
    rest = camera.lines(kept // (2 * pixels) + 64, pixels, timeout=30.0)
    assert_counts_on(counter_of(rest), start + line_words)


def test_stream_yields_blocks_without_a_gap_until_left(camera):
    pixels = 512
    blocks = []
    for block in camera.stream(pixels, lines_per_block=8, timeout=10.0):
        assert block.shape == (8, pixels) and block.dtype == numpy.uint16
        blocks.append(block.copy())
        if len(blocks) == 5:
            break
    after = camera.lines(3, pixels, timeout=10.0)  # leaving the loop loses no byte
    words = counter_of(numpy.concatenate(blocks + [after]))
    assert_counts_on(words, words[0])


def test_stream_ends_when_stopped_or_closed(camera):
    stop = threading.Event()
    count = 0
    for _ in camera.stream(256, lines_per_block=4, timeout=10.0, stop=stop):
        count += 1
        if count == 2:
            stop.set()
    assert count == 2
    count = 0
    for _ in camera.stream(256, lines_per_block=4, timeout=10.0):
        count += 1
        camera.close()
    assert count == 1 and camera.closed


def test_discard_stale_keeps_the_line_boundaries(camera):
    pixels = 1000                        # a line (500 counter words) is no power of two
    start = struct.unpack("<I", camera.read(4, timeout=10.0))[0]   # the open's first line
    camera.read(3 * 2 * pixels, timeout=10.0)       # into the fourth line
    dropped = camera.discard_stale(pixels)
    assert dropped >= 2 * pixels
    first = int(counter_of(camera.lines(1, pixels, timeout=10.0))[0])
    # The first line handed out starts on a boundary, a whole number of lines after the
    # open's first, and later than the line that the reads above ended in.
    lines_on = ((first - start) % 2**32) / (pixels // 2)
    assert lines_on == int(lines_on) and lines_on >= 5


def test_reads_in_pieces_stay_byte_exact(camera, monkeypatch):
    # The piece size made small, so that one read crosses many piece boundaries (at full
    # size a piece is 2**31 - 1 bytes: an odd length, as here).
    monkeypatch.setattr(kelvane, "MAX_PIECE", 999)
    assert camera.wait(timeout=30.0) > 0
    data = camera.read(100 * 999 + 7, timeout=30.0)
    assert len(data) == 100 * 999 + 7
    data += camera.lines(40, 1000, timeout=30.0).tobytes()   # goes on where the read ended
    first = struct.unpack_from("<I", data)[0]
    words = len(data) // 4
    assert data[:words * 4] == counter_bytes(first, words)


@pytest.mark.parametrize("settings_changed", [False, True])
def test_ctrl_c_right_after_a_copy_keeps_the_bytes_copied(camera, monkeypatch, settings_changed):
    # Ctrl-C lands the moment a copy out of the ring buffer has returned, before the read has
    # counted the bytes (in a large copy that is most of the read's time). Those bytes stay
    # for the next read: no byte lost, the stream not shifted.
    before = camera.read(4096, timeout=30.0)
    last = struct.unpack_from("<I", before, len(before) - 4)[0]
    dropped = 0
    if settings_changed:
        dropped = camera.discard_stale(1024, settle_lines=0)  # the copies of stale bytes too
        assert dropped % 4 == 0
    real = kelvane.lib.functions["ls_getpipe"]
    copies = []

    def copy_then_ctrl_c(dest, length):
        count = real(dest, length)
        if dest is not None and count > 0 and not copies:
            copies.append(count)
            signal.raise_signal(signal.SIGINT)
        return count

    monkeypatch.setitem(kelvane.lib.functions, "ls_getpipe", copy_then_ctrl_c)
    with pytest.raises(KeyboardInterrupt):
        camera.read(64 * 1024, timeout=30.0)
    assert copies
    monkeypatch.undo()
    after = camera.read(4096, timeout=30.0)
    first = struct.unpack_from("<I", after)[0]
    assert first == last + 1 + dropped // 4   # right after the bytes dropped, if any
    assert after == counter_bytes(first, len(after) // 4)
