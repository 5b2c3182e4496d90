"""A camera that makes lines at its own rate: its FIFO overflows when the host falls behind,
and the transfer length the tool chooses carries the rate without losing a line."""
import json
import os
import signal
import subprocess
import time

import numpy
import pytest

from conftest import TOOL, VIRTUAL_CAMERA, environment, children_of, wait_for

PIXELS = 256
LINE_BYTES = 2 * PIXELS


def counter_gap_lines(raw, line_bytes):
    """Lines missing from a file of the counter pattern: every jump of the counter, which
    must be whole lines (the camera loses lines, never parts of them)."""
    words = numpy.frombuffer(raw[: len(raw) // 4 * 4], dtype="<u4").astype(numpy.int64)
    steps = numpy.diff(words)
    assert (steps >= 1).all(), "the counter never goes back"
    missing = steps[steps > 1] - 1
    assert (missing % (line_bytes // 4) == 0).all(), "lines are lost whole"
    return int(missing.sum()) // (line_bytes // 4)


def served(path):
    return json.loads(path.read_text())["cameras"][0]


RATE = 500            # lines per second
FIFO_LINES = 1024     # 2 s of lines: room for any scheduling hiccup of a loaded host
TRANSFER_LINES = 4096 // LINE_BYTES  # the capture's transfer length at this rate


@pytest.mark.parametrize("pause, loses", [(0, False), (3.0, True)], ids=["keeps-up", "falls-behind"])
def test_the_camera_fifo_overflows_only_when_the_host_falls_behind(tmp_path, pause, loses):
    runner = subprocess.Popen([VIRTUAL_CAMERA, "--line-rate", str(RATE), "--pixels", str(PIXELS), "--fifo-size",
                               str(FIFO_LINES * LINE_BYTES), "--served-out", "served.json", "--", TOOL, "capture",
                               "--pixels", str(PIXELS), "--seconds", "6", "-o", "t.raw", "--progress", "none"],
                              cwd=tmp_path, env=environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    try:
        raw = tmp_path / "t.raw"
        wait_for(lambda: raw.exists() and raw.stat().st_size > 100 * LINE_BYTES, what="captured data")
        if pause:
            # The host falls behind: the tool is stopped while the camera makes 1500 lines.
            tool = children_of(runner.pid)
            os.kill(tool[0], signal.SIGSTOP)
            time.sleep(pause)
            os.kill(tool[0], signal.SIGCONT)
        out, err = runner.communicate(timeout=60)
    finally:
        if runner.poll() is None:
            runner.kill()
    assert runner.returncode == 0, err
    lost = served(tmp_path / "served.json")["lines_lost"]
    gap = counter_gap_lines(raw.read_bytes(), LINE_BYTES)
    assert (lost > 0) == loses
    # The file misses the lines the camera lost and, after a pause longer than the library's
    # transfer time-out, the transfer that was under way (sent, and dropped by the library).
    assert gap - lost in (0, TRANSFER_LINES) if loses else gap == 0
    if loses:
        # All but those the FIFO and the transfer under way took.
        assert lost >= RATE * pause - FIFO_LINES - TRANSFER_LINES


# A camera whose line period is its integration time: 77 µs is 12,987 lines per second of
# 2048 pixels, near what USB 2.0 carries (53 MB/s); 100 ms is 10 lines per second, where a
# long transfer would not fill within the library's time-out.
# Under a sanitizer the virtual camera carries a tenth of the USB 2.0 rate or less (about
# 5 MB/s under ThreadSanitizer), whatever the transfer length: the full rate is the normal
# build's to check.
FULL_RATE = pytest.param(77, 1, 524288, id="13000-lines-per-s", marks=pytest.mark.skipif(
    bool(os.environ.get("KELVANE_SANITIZE")), reason="a sanitizer build's virtual camera cannot carry 53 MB/s"))


@pytest.mark.parametrize("inttime, seconds, length", [FULL_RATE, pytest.param(100000, 3, None, id="10-lines-per-s")])
def test_a_capture_without_packet_length_carries_the_camera_rate(tmp_path, inttime, seconds, length):
    pixels = 2048
    r = subprocess.run([VIRTUAL_CAMERA, "--line-rate", "inttime", "--integration-time", str(inttime),
                        "--served-out", "served.json", "--", TOOL, "capture", "--pixels", str(pixels),
                        "--seconds", str(seconds), "-o", "t.raw", "--json", "--progress", "none"],
                       cwd=tmp_path, env=environment(), capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    summary = json.loads(r.stdout)
    rate = 1e6 / inttime
    # The camera's FIFO never overflowed, and the file holds an unbroken counter.
    assert served(tmp_path / "served.json")["lines_lost"] == 0
    raw = (tmp_path / "t.raw").read_bytes()
    assert counter_gap_lines(raw, 2 * pixels) == 0
    assert summary["lines"] > 0
    # The rule's length (tests/support/transfer_lengths.json), or the library's default where
    # that serves as well, and the summary says what it was chosen for.
    assert summary["packet_length"] in ((length,) if length else (2048, 4096))
    assert f"{rate:.0f} lines/s" in summary["packet_length_choice"]
    assert f"integration time {inttime} " in summary["packet_length_choice"]
