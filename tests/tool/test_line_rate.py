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
FIFO_LINES = 128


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


@pytest.mark.parametrize("pause, loses", [(0, False), (0.5, True)], ids=["keeps-up", "falls-behind"])
def test_the_camera_fifo_overflows_only_when_the_host_falls_behind(tmp_path, pause, loses):
    # 1000 lines per second into a FIFO of 128 lines (room for the host's scheduling
    # hiccups); the capture runs for 3 s.
    runner = subprocess.Popen([VIRTUAL_CAMERA, "--line-rate", "1000", "--pixels", str(PIXELS), "--fifo-size",
                               str(FIFO_LINES * LINE_BYTES), "--served-out", "served.json", "--", TOOL, "capture",
                               "--pixels", str(PIXELS), "--seconds", "3", "-o", "t.raw", "--progress", "none"],
                              cwd=tmp_path, env=environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    try:
        raw = tmp_path / "t.raw"
        wait_for(lambda: raw.exists() and raw.stat().st_size > 100 * LINE_BYTES, what="captured data")
        if pause:
            # The host falls behind: the tool is stopped while the camera makes 500 lines (for
            # less than the transfer time-out, so the library keeps the transfer under way).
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
    assert gap == lost, "the file's gap is the camera's count"
    assert (lost > 0) == loses
    if loses:
        # All but those the FIFO and the transfer under way (4096 bytes) took.
        assert lost >= 500 - FIFO_LINES - 4096 // LINE_BYTES
