"""kelvane capture with its metadata: HDF5 files read back with h5py, the JSON sidecars of raw
and CSV files, the --json summary, and HDF5 files cut short by SIGTERM and by an unplug."""
import json
import os
import re
import signal
import subprocess
from datetime import datetime, timezone
from pathlib import Path

import h5py
import numpy as np
import pytest

from conftest import (TOOL, VIRTUAL_CAMERA, children_of, counter_bytes, environment, kelvane,
                      shell_under_camera, wait_for)
from test_capture_edges import fill, small_disk  # noqa: F401 (small_disk: a fixture, a 64 KiB tmpfs)

PIXELS = 256
LINE_BYTES = 2 * PIXELS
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


def plain(value):
    """An h5py attribute value as JSON would hold it."""
    if isinstance(value, np.ndarray):
        return [plain(v) for v in value]
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, bytes):
        return value.decode()
    return value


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
def run(tmp_path_factory):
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
    info = flatten(run["info"])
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
def test_hdf5_compression_and_format_option(tmp_path, args, name, compression):
    r = kelvane("capture", "--pixels", PIXELS, "--lines", LINES, "-o", name, "--progress", "none", *args,
                cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    with h5py.File(tmp_path / name, "r") as f:
        assert f["lines"].compression == compression
        assert f["lines"].shuffle == (compression is not None)
        assert f["lines"][...].astype("<u2").tobytes() == counter_bytes(LINES * LINE_BYTES)


def test_hdf5_attributes_hold_the_settings_made_by_the_capture(tmp_path):
    r = kelvane("capture", "--pixels", PIXELS, "--lines", 100, "-o", "s.h5", "--progress", "none",
                "--inttime", 30000, "--gain", "7,8,9", "--offset", 3, "--mode", 1, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    with h5py.File(tmp_path / "s.h5", "r") as f:
        got = {k: plain(f.attrs[k]) for k in ("cpu2.inttime", "adc.gain_red", "adc.gain_green", "adc.gain_blue",
                                               "adc.offset_red", "adc.offset_blue", "cpu2.mode")}
        assert f["lines"].shape == (100, PIXELS)
    assert got == {"cpu2.inttime": 30000, "adc.gain_red": 7, "adc.gain_green": 8, "adc.gain_blue": 9,
                   "adc.offset_red": 3, "adc.offset_blue": 3, "cpu2.mode": 1}


@pytest.mark.parametrize("args", [[], ["--compress"]], ids=["plain", "gzip"])
def test_a_full_disk_fails_the_hdf5_file_alone_and_says_why(tmp_path, small_disk, args):  # noqa: F811
    full = small_disk / "f.h5"
    r = kelvane("capture", "--pixels", PIXELS, "--lines", 2000, "-o", full, "-o", "ok.raw", "--json",
                "--progress", "none", *args, cwd=tmp_path)
    assert r.returncode == 1, r.stderr  # a failure, not a crash while HDF5 shuts down
    assert f"writing {full} failed: No space left on device" in r.stderr
    files = {f["path"]: f for f in json.loads(r.stdout)["files"]}
    assert files[str(full)]["state"] == "failed" and "No space left on device" in files[str(full)]["reason"]
    assert files["ok.raw"]["state"] == "written"
    assert (tmp_path / "ok.raw").read_bytes() == counter_bytes(2000 * LINE_BYTES)


@pytest.mark.parametrize("existed", [False, True], ids=["new", "existing-empty"])
def test_an_hdf5_file_that_cannot_be_made_fails_the_start_and_leaves_no_file(tmp_path, small_disk, existed):  # noqa: F811
    # On a disk that is already full even HDF5's first bytes do not fit. An empty file that
    # was there before frees no space when it is emptied, and must stay.
    full = small_disk / "f.h5"
    if existed:
        full.write_bytes(b"")
    fill(small_disk)
    precious = tmp_path / "precious.raw"
    precious.write_bytes(b"measured last week")
    r = kelvane("capture", "--pixels", PIXELS, "--lines", 100, "-o", "precious.raw", "-o", "new.raw",
                "-o", "new.csv", "-o", full, "--progress", "none", cwd=tmp_path)
    assert r.returncode == 1, r.stderr
    assert f"cannot create {full}: No space left on device" in r.stderr
    assert full.exists() == existed
    assert precious.read_bytes() == b"measured last week"
    assert not (tmp_path / "new.raw").exists() and not (tmp_path / "new.csv").exists()


def test_hdf5_refuses_standard_output(tmp_path):
    r = kelvane("capture", "--pixels", PIXELS, "--lines", 10, "--format", "hdf5", "-o", "-", cwd=tmp_path)
    assert r.returncode == 2
    assert "HDF5" in r.stderr and "standard output" in r.stderr


def cut_by_signal(tmp_path, args, number):
    runner = subprocess.Popen([VIRTUAL_CAMERA, "--line-rate", "2000", "--", TOOL, "capture", "--pixels",
                               str(PIXELS), "--seconds", "120", "-o", "t.h5", "-o", "t.raw", "--json", *args],
                              cwd=tmp_path, env=environment(), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        raw = tmp_path / "t.raw"
        wait_for(lambda: raw.exists() and raw.stat().st_size > 1500 * LINE_BYTES, what="captured data")
        tool = children_of(runner.pid)
        assert len(tool) == 1
        os.kill(tool[0], number)
        out, err = runner.communicate(timeout=60)
    finally:
        if runner.poll() is None:
            runner.kill()
    assert runner.returncode == {signal.SIGINT: 130, signal.SIGTERM: 143}[number], err
    return json.loads(out)


def cut_by_unplug(tmp_path, args, _=None):
    r = kelvane("capture", "--pixels", PIXELS, "--lines", 100000, "-o", "t.h5", "-o", "t.raw", "--json", *args,
                camera=["--unplug-after-bytes", "1000000"], cwd=tmp_path)
    assert r.returncode == 1, r.stderr
    return json.loads(r.stdout)


@pytest.mark.parametrize("args", [[], ["--compress"]], ids=["plain", "gzip"])
@pytest.mark.parametrize("cut, number, reason", [(cut_by_signal, signal.SIGINT, "interrupted"),
                                                 (cut_by_signal, signal.SIGTERM, "terminated"),
                                                 (cut_by_unplug, None, "camera lost")], ids=["ctrl-c", "sigterm", "unplug"])
def test_a_cut_capture_leaves_a_valid_hdf5_file_with_every_line(tmp_path, cut, number, reason, args):
    summary = cut(tmp_path, args, number)
    assert summary["ended"] == reason
    raw = (tmp_path / "t.raw").read_bytes()
    lines = len(raw) // LINE_BYTES
    assert lines > 0 and summary["lines"] == lines
    with h5py.File(tmp_path / "t.h5", "r") as f:
        data = f["lines"][...]
        assert f.attrs["capture.pixels"] == PIXELS
        assert f["blocks"]["first_line"][-1] < lines
        assert f["entry/end_reason"][()].decode() == reason and f["entry/lines_received"][()] == lines
    assert data.shape == (lines, PIXELS)
    assert data.astype("<u2").tobytes() == counter_bytes(lines * LINE_BYTES)
