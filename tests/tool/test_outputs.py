"""What kelvane capture writes: raw, CSV, PNG waterfalls (8 and 16 bits), profile plots, HDF5
files read back with h5py, the JSON sidecars, the --json summary and standard output."""
import json
import os
import re
import struct
import zlib
from datetime import datetime, timezone
from pathlib import Path

import numpy as np
import pytest

from capture_support import LINE_BYTES, PIXELS, SPECTRUM, capture, plain, run_capture
from conftest import counter_bytes, kelvane, png_size, shell_under_camera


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


def test_an_existing_file_is_replaced_by_a_capture_that_runs(tmp_path):
    target = tmp_path / "old.raw"
    target.write_bytes(b"x" * 100000)
    r, _ = capture(tmp_path, "--lines", 10, "-o", "old.raw")
    assert r.returncode == 0, r.stderr
    assert target.read_bytes() == counter_bytes(10 * LINE_BYTES)


def test_raw_bytes_to_standard_output_through_a_pipe(tmp_path):
    lines = 3000
    script = f'"$K" capture --pixels {PIXELS} --lines {lines} --json -o - | cat > {tmp_path}/piped.raw'
    r = shell_under_camera(script)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "piped.raw").read_bytes() == counter_bytes(lines * LINE_BYTES)
    # The summary went to stderr, beside the progress.
    summary = json.loads(r.stderr[r.stderr.index("{"):r.stderr.rindex("}") + 1])
    assert summary["bytes"] == lines * LINE_BYTES and summary["files"][0]["path"] == "-"


def test_16_bit_waterfall_holds_the_sample_values(tmp_path):
    lines = 40
    r = run_capture(tmp_path, "--lines", lines, "-o", "w.raw", "-o", "w16.png", "--png-depth", "16", camera=SPECTRUM)
    assert r.returncode == 0, r.stderr
    r8 = run_capture(tmp_path, "--lines", lines, "-o", "w8.png", camera=SPECTRUM)
    assert r8.returncode == 0, r8.stderr
    raw = (tmp_path / "w.raw").read_bytes()
    depth, rows = read_gray_png(tmp_path / "w16.png")
    assert depth == 16
    assert rows == [list(struct.unpack(f"<{PIXELS}H", raw[i:i + LINE_BYTES])) for i in range(0, len(raw), LINE_BYTES)]
    depth, rows = read_gray_png(tmp_path / "w8.png")
    assert depth == 8 and min(map(min, rows)) == 0 and max(map(max, rows)) == 255


@pytest.mark.parametrize("pixels, lines", [(1_048_576, 3), (1, 1_000_001)])
def test_waterfall_beyond_a_million_pixels_or_lines(tmp_path, pixels, lines):
    r = kelvane("capture", "--pixels", pixels, "--lines", lines, "--progress", "none", "-o", "w.png",
                cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert png_size(tmp_path / "w.png") == (pixels, lines)


@pytest.mark.parametrize("name, magic", [("p.png", b"\x89PNG"), ("p.svg", b"<?xml"), ("p.PDF", b"%PDF")])
def test_profile_format_follows_the_extension(tmp_path, name, magic):
    r = run_capture(tmp_path, "--lines", 50, "--profile", name, "--json", camera=SPECTRUM)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / name).read_bytes().startswith(magic)
    assert json.loads(r.stdout)["files"][0]["state"] == "written"


# ---- HDF5, the sidecars and the summary of one capture ----

LINES = 3000  # more than one chunk of lines (1024 at 256 pixels) and a partial one


# Settings made with `kelvane set` before the capture, and where the capture must show them.
SETTINGS = "--gain 10,20,30 --offset 5,6,7 --mode 2 --state 1 --inttime 20000"


EXPECTED = {
    "camera.serial": "KV000001",
    "camera.vendor": "Kelvane",
    "camera.product": "Kelvane Line-Scan Camera",
    "camera.mcu1_version": 0x0105,
    "sensor.type": 0x1004,
    "catalogue.sensor_name": "TCD1304",
    "cpu2.version": 0x0201,
    "cpu2.inttime": 20000,
    "cpu2.mode": 2,
    "cpu2.state": 1,
    "adc.config": 0x58,
    "adc.mux": 0xC0,
    "adc.gain_red": 10, "adc.gain_green": 20, "adc.gain_blue": 30,
    "adc.offset_red": 5, "adc.offset_green": 6, "adc.offset_blue": 7,
    "capture.pixels": PIXELS,
    "capture.packet_length": 8192,
    "capture.ring_buffer_size": 2097152,
    "capture.library_version": "1.3",
}


# The root attributes that NeXus asks for, beside the camera's and the capture's metadata.
NEXUS_ROOT = {"NX_class", "default", "file_name", "file_time", "creator", "HDF5_Version"}


def flatten(tree, prefix=""):
    """{"cpu2": {"mode": 1}} -> {"cpu2.mode": 1}, as the tool names HDF5 attributes."""
    flat = {}
    for key, value in tree.items():
        name = f"{prefix}{key}"
        if isinstance(value, dict):
            flat.update(flatten(value, name + "."))
        elif value is not None:
            flat[name] = value
    return flat


def project_version():
    text = (Path(os.environ["KELVANE_SOURCE_DIR"]) / "CMakeLists.txt").read_text()
    return re.search(r"project\(kelvane VERSION ([0-9.]+)", text).group(1)


def continues_the_counter(data):
    """True when data is the counter pattern from its first word on. Each open of the camera
    goes on where the stream of the previous one stopped, so a capture after `kelvane set`
    starts on a later word."""
    start = int.from_bytes(data[:4], "little")
    return data == counter_bytes(4 * start + len(data))[4 * start:]


def utc(text):
    return datetime.fromisoformat(text.replace("Z", "+00:00"))


@pytest.fixture(scope="module")
def run(tmp_path_factory, h5py):
    """One capture after a settings change, into HDF5, raw and CSV, with info beside it."""
    d = tmp_path_factory.mktemp("capture")
    before = datetime.now(timezone.utc)
    r = shell_under_camera(
        f"cd {d} && $K set {SETTINGS} >/dev/null && $K info --json > info.json && "
        f"$K capture --pixels {PIXELS} --lines {LINES} --packet-length 8192 --fifo-size 2097152 "
        f"-o c.h5 -o c.raw -o c.csv --progress none --json > summary.json",
        camera=["--sensor-type", "0x1004"])
    after = datetime.now(timezone.utc)
    assert r.returncode == 0, r.stdout + r.stderr
    with h5py.File(d / "c.h5", "r") as f:
        lines = f["lines"][...]
        blocks = f["blocks"][...]
        attrs = {k: plain(v) for k, v in f.attrs.items() if k not in NEXUS_ROOT}
        nexus_root = {k: plain(f.attrs[k]) for k in NEXUS_ROOT}
        layout = (f["lines"].dtype, f["lines"].maxshape, f["lines"].chunks, f["lines"].compression)
    return {"dir": d, "before": before, "after": after, "lines": lines, "blocks": blocks, "attrs": attrs,
            "layout": layout, "nexus_root": nexus_root, "info": json.loads((d / "info.json").read_text()),
            "summary": json.loads((d / "summary.json").read_text())}


def test_hdf5_lines_are_the_counter_pattern_byte_exact(run):
    lines = run["lines"]
    assert lines.shape == (LINES, PIXELS)
    dtype, maxshape, chunks, compression = run["layout"]
    assert dtype == np.dtype("<u2") and maxshape == (None, PIXELS)
    assert chunks[1] == PIXELS and chunks[0] < LINES and compression is None
    assert continues_the_counter(lines.astype("<u2").tobytes())
    assert (run["dir"] / "c.raw").read_bytes() == lines.astype("<u2").tobytes()


def test_hdf5_blocks_index_the_lines_in_order(run):
    blocks = run["blocks"]
    assert blocks.dtype.names == ("first_line", "host_time")
    first = blocks["first_line"]
    assert len(blocks) > 1 and first[0] == 0
    assert np.all(np.diff(first.astype(np.int64)) > 0) and first[-1] < LINES
    times = blocks["host_time"]
    assert np.all(np.diff(times) >= 0)
    assert run["before"].timestamp() - 1 <= times[0] and times[-1] <= run["after"].timestamp() + 1


def test_hdf5_attributes_hold_the_camera_and_the_capture(run):
    attrs = run["attrs"]
    for name, value in EXPECTED.items():
        assert attrs.get(name) == value, name
    assert attrs["capture.tool_version"] == project_version()
    start = utc(attrs["capture.start_time"])
    assert run["before"].replace(microsecond=0) <= start <= run["after"]
    # Every value that `kelvane info` reads is there, with the value info read; nothing else
    # but the capture's own settings.
    # (The camera file is the host's, not the camera's: a capture of counts does not carry it.)
    info = flatten({k: v for k, v in run["info"].items() if k != "camera_file"})
    assert {k: attrs.get(k) for k in info} == info
    assert list(attrs)[:len(info)] == list(info)  # in the order info gives them
    assert set(attrs) - set(info) == {k for k in attrs if k.startswith("capture.")}
    assert not any(k.startswith("errors.") for k in attrs)
    assert run["nexus_root"]["default"] == "entry" and run["nexus_root"]["file_time"] == attrs["capture.start_time"]


@pytest.mark.parametrize("name, fmt, contents", [
    ("c.raw", "raw", {"sample_type": "uint16 little-endian", "pixels": PIXELS, "lines": LINES,
                      "bytes": LINES * LINE_BYTES}),
    ("c.csv", "csv", {"header_rows": 1, "pixels": PIXELS, "lines": LINES}),
])
def test_sidecar_describes_the_file_with_the_hdf5_metadata(run, name, fmt, contents):
    sidecar = json.loads((run["dir"] / f"{name}.json").read_text())
    assert sidecar["file"] == name and sidecar["format"] == fmt
    assert {k: sidecar.get(k) for k in contents} == contents
    assert flatten(sidecar["metadata"]) == run["attrs"]


def test_csv_has_a_header_row_then_the_lines(run):
    header, *rows = (run["dir"] / "c.csv").read_text().splitlines()
    assert header == ",".join(f"pixel_{i}" for i in range(PIXELS))
    assert len(rows) == LINES
    assert [int(v) for v in rows[-1].split(",")] == run["lines"][-1].tolist()


def test_json_summary_lists_each_file_and_the_metadata(run):
    summary = run["summary"]
    d = run["dir"]
    entries = {f["path"]: f for f in summary["files"]}
    expected = {"c.h5": ("hdf5", LINES * LINE_BYTES), "c.raw": ("raw", (d / "c.raw").stat().st_size),
                "c.csv": ("csv", (d / "c.csv").stat().st_size)}
    assert set(entries) == set(expected)
    for path, (fmt, size) in expected.items():
        e = entries[path]
        assert (e["format"], e["state"], e["bytes"], e["lines"]) == (fmt, "written", size, LINES), path
    assert flatten(summary["metadata"]) == run["attrs"]


@pytest.mark.parametrize("args, name, compression", [
    (["--compress"], "z.h5", "gzip"),
    (["--format", "hdf5"], "z.data", None),
])
def test_hdf5_compression_and_format_option(tmp_path, args, name, compression, h5py):
    r = kelvane("capture", "--pixels", PIXELS, "--lines", LINES, "-o", name, "--progress", "none", *args,
                cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    with h5py.File(tmp_path / name, "r") as f:
        assert f["lines"].compression == compression
        assert f["lines"].shuffle == (compression is not None)
        assert f["lines"][...].astype("<u2").tobytes() == counter_bytes(LINES * LINE_BYTES)


def test_hdf5_refuses_standard_output(tmp_path):
    r = kelvane("capture", "--pixels", PIXELS, "--lines", 10, "--format", "hdf5", "-o", "-", cwd=tmp_path)
    assert r.returncode == 2
    assert "HDF5" in r.stderr and "standard output" in r.stderr
