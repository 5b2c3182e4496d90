"""kelvane capture: file sizes, image dimensions, byte-exact data, Ctrl-C and unplug."""
import json
import signal
import subprocess
from pathlib import Path

from conftest import (TOOL, VIRTUAL_CAMERA, children_of, counter_bytes, environment, kelvane, png_size,
                      wait_for)

PIXELS = 256
LINE_BYTES = 2 * PIXELS


def capture(tmp_path, *args, camera=()):
    r = kelvane("capture", "--pixels", PIXELS, "--json", *args, camera=camera, cwd=tmp_path)
    summary = json.loads(r.stdout) if r.stdout.strip().startswith("{") else None
    return r, summary


def test_capture_writes_files_of_the_right_size(tmp_path):
    lines = 300
    r, summary = capture(tmp_path, "--lines", lines, "-o", "a.raw", "-o", "a.csv", "-o", "a.png",
                         "--profile", "profile.png")
    assert r.returncode == 0, r.stderr
    assert summary["ended"] == "complete"
    assert summary["lines"] == lines and summary["bytes"] == lines * LINE_BYTES
    assert (tmp_path / "a.raw").stat().st_size == lines * LINE_BYTES
    header, *rows = (tmp_path / "a.csv").read_text().splitlines()
    assert header.split(",") == [f"pixel_{i}" for i in range(PIXELS)]
    assert len(rows) == lines
    assert all(len(row.split(",")) == PIXELS for row in rows)
    assert png_size(tmp_path / "a.png") == (PIXELS, lines)
    assert png_size(tmp_path / "profile.png") == (1000, 600)
    assert {f["path"] for f in summary["files"]} == {"a.raw", "a.csv", "a.png", "profile.png"}


def test_counter_pattern_capture_is_byte_exact(tmp_path):
    lines = 2000
    r, _ = capture(tmp_path, "--lines", lines, "-o", "c.raw", "-o", "c.csv")
    assert r.returncode == 0, r.stderr
    raw = (tmp_path / "c.raw").read_bytes()
    assert raw == counter_bytes(lines * LINE_BYTES)
    # The CSV holds the same bytes read as 16-bit little-endian samples (after its header row).
    first = [int(v) for v in (tmp_path / "c.csv").read_text().splitlines()[2].split(",")]
    second_line = raw[LINE_BYTES:2 * LINE_BYTES]
    assert first == [second_line[2 * i] | second_line[2 * i + 1] << 8 for i in range(PIXELS)]


def test_format_option_overrides_the_extension(tmp_path):
    r, _ = capture(tmp_path, "--lines", 5, "--format", "csv", "-o", "data.txt")
    assert r.returncode == 0, r.stderr
    assert len((tmp_path / "data.txt").read_text().splitlines()) == 1 + 5


def test_capture_for_seconds_ends_on_a_whole_line(tmp_path):
    r, summary = capture(tmp_path, "--seconds", "0.5", "-o", "s.raw", "-o", "s.png")
    assert r.returncode == 0, r.stderr
    size = (tmp_path / "s.raw").stat().st_size
    assert size > 0 and size % LINE_BYTES == 0
    assert summary["bytes"] == size
    assert png_size(tmp_path / "s.png") == (PIXELS, size // LINE_BYTES)


def test_progress_lines_when_stderr_is_not_a_terminal(tmp_path):
    r = kelvane("capture", "--pixels", PIXELS, "--seconds", "1.5", "--progress", "lines", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    progress = [line for line in r.stderr.splitlines() if "lines," in line and "elapsed" in line]
    assert progress, r.stderr
    assert "capture complete" in r.stdout and "ls_getfps" in r.stdout


def test_unplug_during_capture_keeps_what_arrived(tmp_path):
    limit = 1_000_000
    r, summary = capture(tmp_path, "--lines", 100000, "-o", "u.raw", "-o", "u.csv",
                         camera=["--unplug-after-bytes", str(limit)])
    assert r.returncode == 1, r.stdout + r.stderr
    assert "kelvane: the camera stopped answering during the capture" in r.stderr
    assert "the files hold what arrived" in r.stderr
    raw = (tmp_path / "u.raw").read_bytes()
    assert 0 < len(raw) <= limit
    assert raw == counter_bytes(len(raw))
    assert summary["ended"] == "camera lost" and summary["bytes"] == len(raw)
    assert len((tmp_path / "u.csv").read_text().splitlines()) == 1 + len(raw) // LINE_BYTES


def test_ctrl_c_stops_cleanly_and_keeps_the_data(tmp_path):
    runner = subprocess.Popen([VIRTUAL_CAMERA, "--", TOOL, "capture", "--pixels", str(PIXELS), "--seconds",
                               "120", "-o", "i.raw", "-o", "i.png", "--json"],
                              cwd=tmp_path, env=environment(), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        raw = Path(tmp_path / "i.raw")
        wait_for(lambda: raw.exists() and raw.stat().st_size > 100 * LINE_BYTES, what="captured data")
        tool = children_of(runner.pid)
        assert len(tool) == 1
        import os
        os.kill(tool[0], signal.SIGINT)
        out, err = runner.communicate(timeout=60)
    finally:
        if runner.poll() is None:
            runner.kill()
    assert runner.returncode == 130, err
    assert "capture interrupted" in err
    summary = json.loads(out)
    assert summary["ended"] == "interrupted"
    size = raw.stat().st_size
    assert size == summary["bytes"] and raw.read_bytes() == counter_bytes(size)
    assert png_size(tmp_path / "i.png") == (PIXELS, size // LINE_BYTES)
