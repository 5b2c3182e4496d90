"""kelvane capture: settings applied before recording, standard output, 16-bit waterfalls,
profile formats, progress and packet-length notes."""
import json
import struct
import zlib
from pathlib import Path

import pytest

from conftest import TOOL, counter_bytes, kelvane, shell_under_camera

PIXELS = 256
LINE_BYTES = 2 * PIXELS
SPECTRUM = ["--pattern", "spectrum", "--pixels", str(PIXELS)]


def line_means(data):
    """The mean sample of each whole line of data (16-bit little-endian samples)."""
    return [sum(struct.unpack(f"<{PIXELS}H", data[i:i + LINE_BYTES])) / PIXELS
            for i in range(0, len(data) - LINE_BYTES + 1, LINE_BYTES)]


def read_gray_png(path):
    """(depth, rows) of a non-interlaced grayscale PNG, rows as lists of sample values."""
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert color == 0 and interlace == 0
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    step = depth // 8
    stride = width * step
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b = previous[i]
            c = previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        previous = line
        rows.append(list(struct.unpack(f">{width}H", line)) if depth == 16 else list(line))
    return depth, rows


def capture(tmp_path, *args, camera=()):
    return kelvane("capture", "--pixels", PIXELS, "--progress", "none", *args, camera=camera, cwd=tmp_path)


# ---- Settings before recording ----

def test_settings_take_effect_before_the_first_recorded_line(tmp_path):
    lines = 100
    r = capture(tmp_path, "--lines", lines, "-o", "before.raw", camera=SPECTRUM)
    assert r.returncode == 0, r.stderr
    before = line_means((tmp_path / "before.raw").read_bytes())
    # The virtual camera's level follows the integration time and the gain; its dark
    # level the offset (4 counts per step).
    cases = [(["--inttime", "20000"], lambda m: 2 * m - 256),
             (["--gain", "64"], lambda m: 2 * m - 256),
             (["--offset", "100"], lambda m: m + 400)]
    for args, expected in cases:
        r = capture(tmp_path, "--lines", lines, "-o", "after.raw", *args, camera=SPECTRUM)
        assert r.returncode == 0, r.stderr
        assert "lines from before were dropped" in r.stderr
        after = line_means((tmp_path / "after.raw").read_bytes())
        assert len(after) == lines
        target = expected(sum(before) / len(before))
        # Every line, the first included, has the new level (the noise moves a line's
        # mean by less than one count).
        assert all(abs(m - target) < 20 for m in after), (args, after[:5], target)


def test_mode_is_sent_before_recording(tmp_path):
    r = capture(tmp_path, "--lines", 5, "--mode", "2", "-o", "m.raw",
                camera=["--trace", str(tmp_path / "trace.jsonl")])
    assert r.returncode == 0, r.stderr
    sent = [json.loads(line) for line in (tmp_path / "trace.jsonl").read_text().splitlines()]
    assert any(t["bRequest"] == 32 and t["bmRequestType"] == 0x40 and bytes.fromhex(t["data"]) == b"s1:2\r"
               for t in sent)
    # Dropped in whole lines: the file still starts on a line of the counter pattern.
    data = (tmp_path / "m.raw").read_bytes()
    first_word = struct.unpack("<I", data[:4])[0]
    assert first_word * 4 % LINE_BYTES == 0
    assert data == counter_bytes(first_word * 4 + len(data))[first_word * 4:]


def test_a_setting_the_camera_refuses_leaves_the_files_alone(tmp_path):
    (tmp_path / "old.raw").write_bytes(b"keep")
    # The virtual camera takes integration times from 1 up: 0 is refused by CPU2.
    r = capture(tmp_path, "--lines", 5, "--force", "--inttime", "0", "-o", "old.raw")
    assert r.returncode == 1, r.stderr
    assert "setting the integration time before the capture" in r.stderr
    assert (tmp_path / "old.raw").read_bytes() == b"keep"


@pytest.mark.parametrize("inttime", [5, 2100000001], ids=["below", "above"])
def test_capture_refuses_an_integration_time_outside_the_sensor_limits_as_set_does(tmp_path, inttime):
    # The same check and message as `kelvane set`, before anything is sent or recorded.
    (tmp_path / "old.raw").write_bytes(b"keep")
    script = (f'cd {tmp_path}; for c in "set" "capture --pixels {PIXELS} --lines 5 -o old.raw -o new.raw"; do '
              f'"$K" $c --inttime {inttime}; echo "status $?"; done; "$K" info --json')
    r = shell_under_camera(script, camera=["--integration-time", "1000"])
    assert r.stdout.count("status 2") == 2, r.stdout + r.stderr
    message = (f"kelvane: integration time {inttime} is outside the limits of sensor ILX554B (0x1000): "
               "1053 to 2100000000")
    assert r.stderr.count(message) == 2, r.stderr
    info = json.loads(r.stdout[r.stdout.index("{"):])
    assert info["cpu2"]["inttime"] == 1000, "nothing was sent"
    assert (tmp_path / "old.raw").read_bytes() == b"keep"
    assert not (tmp_path / "new.raw").exists()


# ---- Standard output ----

def test_raw_bytes_to_standard_output_through_a_pipe(tmp_path):
    lines = 3000
    script = f'"$K" capture --pixels {PIXELS} --lines {lines} --json -o - | cat > {tmp_path}/piped.raw'
    r = shell_under_camera(script)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "piped.raw").read_bytes() == counter_bytes(lines * LINE_BYTES)
    # The summary went to stderr, beside the progress.
    summary = json.loads(r.stderr[r.stderr.index("{"):r.stderr.rindex("}") + 1])
    assert summary["bytes"] == lines * LINE_BYTES and summary["files"][0]["path"] == "-"


def test_a_reader_that_goes_away_fails_standard_output_only(tmp_path):
    lines = 20000
    script = (f'("$K" capture --pixels {PIXELS} --lines {lines} -o - -o {tmp_path}/kept.raw --progress none;'
              f' echo $? > {tmp_path}/status) | head -c 1000 > /dev/null')
    r = shell_under_camera(script)
    assert "writing standard output failed: Broken pipe" in r.stderr
    assert (tmp_path / "status").read_text().strip() == "1"
    assert (tmp_path / "kept.raw").read_bytes() == counter_bytes(lines * LINE_BYTES)


# ---- Waterfall depth and profile formats ----

def test_16_bit_waterfall_holds_the_sample_values(tmp_path):
    lines = 40
    r = capture(tmp_path, "--lines", lines, "-o", "w.raw", "-o", "w16.png", "--png-depth", "16", camera=SPECTRUM)
    assert r.returncode == 0, r.stderr
    r8 = capture(tmp_path, "--lines", lines, "-o", "w8.png", camera=SPECTRUM)
    assert r8.returncode == 0, r8.stderr
    raw = (tmp_path / "w.raw").read_bytes()
    depth, rows = read_gray_png(tmp_path / "w16.png")
    assert depth == 16
    assert rows == [list(struct.unpack(f"<{PIXELS}H", raw[i:i + LINE_BYTES])) for i in range(0, len(raw), LINE_BYTES)]
    depth, rows = read_gray_png(tmp_path / "w8.png")
    assert depth == 8 and min(map(min, rows)) == 0 and max(map(max, rows)) == 255


@pytest.mark.parametrize("name, magic", [("p.png", b"\x89PNG"), ("p.svg", b"<?xml"), ("p.PDF", b"%PDF")])
def test_profile_format_follows_the_extension(tmp_path, name, magic):
    r = capture(tmp_path, "--lines", 50, "--profile", name, "--json", camera=SPECTRUM)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / name).read_bytes().startswith(magic)
    assert json.loads(r.stdout)["files"][0]["state"] == "written"


# ---- Progress and packet length ----

def test_progress_shows_line_rate_and_waits_without_a_time_left(tmp_path):
    r = kelvane("capture", "--pixels", PIXELS, "--seconds", "1.5", "--progress", "lines", cwd=tmp_path)
    progress = [line for line in r.stderr.splitlines() if "elapsed" in line]
    assert progress and all("lines/s" in line and "B/s" in line for line in progress), r.stderr
    assert any("s left" in line for line in progress), r.stderr
    r = kelvane("capture", "--pixels", PIXELS, "--lines", 10, "--progress", "lines", "--stall-timeout", "2.5",
                camera=["--never-answer-bulk"], cwd=tmp_path)
    assert r.returncode == 1
    progress = [line for line in r.stderr.splitlines() if "elapsed" in line]
    assert progress and all("waiting for data" in line and "left" not in line for line in progress), r.stderr


@pytest.mark.parametrize("length, warned", [(3000, True), (4096, False), (65536, False), (2560, False)])
def test_packet_length_off_the_bulk_packet_size_is_noted_before_opening(tmp_path, length, warned):
    # --index 5 names no camera: the note must come before the camera is opened.
    r = capture(tmp_path, "--lines", 5, "--packet-length", length, "--index", "5")
    assert r.returncode == 1
    note = "is not a multiple of the bulk endpoint's packet size (512 bytes)"
    assert (note in r.stderr) == warned, r.stderr
    if warned:  # before the failure to open the camera
        assert note in r.stderr.splitlines()[0] and len(r.stderr.splitlines()) > 1
