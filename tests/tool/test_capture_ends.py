"""How a capture ends and what it leaves: a whole number of lines at the end of --seconds,
Ctrl-C, SIGTERM and an unplug (also of HDF5 files), a full disk or a write error that fails
its outputs alone, a full standard output or a reader that goes away, and files that a
capture that cannot start leaves as they were."""
import json
import os
import signal
import stat
import subprocess
from pathlib import Path

import pytest

from capture_support import LINE_BYTES, PIXELS, capture
from conftest import (TOOL, VIRTUAL_CAMERA, children_of, counter_bytes, environment, kelvane, mounted_tmpfs, png_size,
                      shell_under_camera, wait_for)


def csv_rows(data):
    """The CSV file of data (bytes of the counter pattern), as the tool writes it: the header
    row, then one row per line."""
    rows = [",".join(f"pixel_{i}" for i in range(PIXELS)) + "\n"]
    for start in range(0, len(data) - LINE_BYTES + 1, LINE_BYTES):
        line = data[start:start + LINE_BYTES]
        rows.append(",".join(str(line[2 * i] | line[2 * i + 1] << 8) for i in range(PIXELS)) + "\n")
    return "".join(rows)


@pytest.fixture
def small_disk():
    """A 64 KiB tmpfs, mounted for the test and unmounted after it."""
    with mounted_tmpfs("64k") as mount_point:
        yield mount_point


def fill(disk):
    """Fills a small disk to its last byte."""
    with open(disk / "filler", "wb", buffering=0) as f:
        with pytest.raises(OSError):
            while True:
                f.write(bytes(4096))


def test_capture_for_seconds_ends_on_a_whole_line(tmp_path):
    r, summary = capture(tmp_path, "--seconds", "0.5", "-o", "s.raw", "-o", "s.png")
    assert r.returncode == 0, r.stderr
    size = (tmp_path / "s.raw").stat().st_size
    assert size > 0 and size % LINE_BYTES == 0
    assert summary["bytes"] == size
    assert png_size(tmp_path / "s.png") == (PIXELS, size // LINE_BYTES)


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
def test_a_cut_capture_leaves_a_valid_hdf5_file_with_every_line(tmp_path, cut, number, reason, args, h5py):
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


def test_a_full_disk_fails_its_outputs_alone_and_says_why(tmp_path, small_disk):
    lines = 2000  # 1 MB of data, far more than the small disk holds as CSV
    full_csv, full_profile = small_disk / "a.csv", small_disk / "profile.png"
    r, summary = capture(tmp_path, "--lines", lines, "-o", full_csv, "-o", "ok.raw", "-o", "ok.png",
                         "--profile", full_profile)
    assert r.returncode == 1, r.stderr
    assert f"writing {full_csv} failed: No space left on device" in r.stderr
    assert "Success" not in r.stderr
    # The healthy outputs hold the whole capture.
    assert summary["ended"] == "complete" and summary["lines"] == lines
    assert (tmp_path / "ok.raw").read_bytes() == counter_bytes(lines * LINE_BYTES)
    assert png_size(tmp_path / "ok.png") == (PIXELS, lines)
    files = {f["path"]: f for f in summary["files"]}
    assert files["ok.raw"]["state"] == "written" and files["ok.png"]["state"] == "written"
    # The CSV stopped at the full disk with correct rows so far; the profile, which
    # finds the disk full, is not reported as written.
    assert files[str(full_csv)]["state"] == "failed"
    assert "No space left on device" in files[str(full_csv)]["reason"]
    assert files[str(full_profile)]["state"] == "failed"
    assert "No space left on device" in files[str(full_profile)]["reason"]
    assert not full_profile.exists()  # no broken plot left behind
    written = full_csv.read_text()
    assert 0 < len(written) < len(csv_rows(counter_bytes(lines * LINE_BYTES)))
    assert csv_rows(counter_bytes(lines * LINE_BYTES)).startswith(written)


def test_a_write_error_is_reported_while_the_capture_runs(tmp_path, small_disk):
    log = tmp_path / "stderr.txt"
    with open(log, "w") as stderr:
        runner = subprocess.Popen([VIRTUAL_CAMERA, "--", TOOL, "capture", "--pixels", str(PIXELS), "--seconds", "120",
                                   "--progress", "none", "-o", str(small_disk / "a.raw"), "-o", "ok.raw"],
                                  cwd=tmp_path, env=environment(), stdout=subprocess.DEVNULL, stderr=stderr)
        try:
            wait_for(lambda: "No space left on device" in log.read_text(), what="the write error on stderr")
            assert runner.poll() is None  # reported during the capture, not at its end
            ok = tmp_path / "ok.raw"
            grown = ok.stat().st_size
            wait_for(lambda: ok.stat().st_size > grown, what="the healthy output growing on")
            tool = children_of(runner.pid)
            assert len(tool) == 1
            os.kill(tool[0], signal.SIGINT)
            runner.wait(timeout=60)
        finally:
            if runner.poll() is None:
                runner.kill()
    assert runner.returncode == 1, log.read_text()  # interrupted, but an output failed
    text = log.read_text()
    assert f"writing {small_disk / 'a.raw'} failed: No space left on device; this output stops" in text
    size = (tmp_path / "ok.raw").stat().st_size
    assert (tmp_path / "ok.raw").read_bytes() == counter_bytes(size)


@pytest.mark.parametrize("args", [[], ["--compress"]], ids=["plain", "gzip"])
def test_a_full_disk_fails_the_hdf5_file_alone_and_says_why(tmp_path, small_disk, args):
    full = small_disk / "f.h5"
    r = kelvane("capture", "--pixels", PIXELS, "--lines", 2000, "-o", full, "-o", "ok.raw", "--json",
                "--progress", "none", *args, cwd=tmp_path)
    assert r.returncode == 1, r.stderr  # a failure, not a crash while HDF5 shuts down
    assert f"writing {full} failed: No space left on device" in r.stderr
    files = {f["path"]: f for f in json.loads(r.stdout)["files"]}
    assert files[str(full)]["state"] == "failed" and "No space left on device" in files[str(full)]["reason"]
    assert files["ok.raw"]["state"] == "written"
    assert (tmp_path / "ok.raw").read_bytes() == counter_bytes(2000 * LINE_BYTES)


def test_a_failed_image_removes_no_node_and_no_link(tmp_path, small_disk):
    # A node of the device that is always full, as an image target: the failed waterfall
    # must leave the node, as it must leave /dev/full.
    device = tmp_path / "full.png"
    try:
        os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 7))
    except OSError as error:
        pytest.skip(f"cannot make a device node: {error}")
    # A profile through a symbolic link onto a full disk: the link stays, the half-written
    # plot behind it is emptied.
    plot = small_disk / "plot.svg"
    plot.write_bytes(b"")
    fill(small_disk)
    link = tmp_path / "link.svg"
    link.symlink_to(plot)
    r, summary = capture(tmp_path, "--lines", 200, "-o", device, "-o", "ok.raw", "--profile", link)
    assert r.returncode == 1, r.stderr
    files = {f["path"]: f for f in summary["files"]}
    assert files[str(device)]["state"] == "failed" and files[str(link)]["state"] == "failed"
    assert stat.S_ISCHR(device.lstat().st_mode)
    assert link.is_symlink() and plot.stat().st_size == 0
    assert (tmp_path / "ok.raw").read_bytes() == counter_bytes(200 * LINE_BYTES)


@pytest.mark.parametrize("existed", [False, True], ids=["new", "existing"])
def test_a_sidecar_that_cannot_be_written_is_removed_if_the_capture_made_it(tmp_path, small_disk, existed):
    # Room for the 10 lines of raw data (two pages of the tmpfs) and none for its sidecar;
    # an (empty) sidecar kept from an earlier capture is not the tool's to remove.
    sidecar = small_disk / "a.raw.json"
    if existed:
        sidecar.write_bytes(b"")
    fill(small_disk)
    filler = small_disk / "filler"
    os.truncate(filler, filler.stat().st_size - 8192)
    data = small_disk / "a.raw"
    r, summary = capture(tmp_path, "--lines", 10, "-o", data)
    assert r.returncode == 1, r.stderr
    assert f"writing {sidecar} failed: No space left on device" in r.stderr
    assert summary["files"][0]["state"] == "failed"
    assert data.read_bytes() == counter_bytes(10 * LINE_BYTES)
    assert sidecar.exists() == existed


@pytest.mark.parametrize("args", [
    ["capture", "--pixels", str(PIXELS), "--lines", "10", "--json", "--progress", "none", "-o", "ok.raw"],
    ["list"],
    ["--help"],
    ["capture", "--help"],
    ["--version"],
])
def test_a_report_lost_on_a_full_standard_output_fails(tmp_path, args):
    if not os.path.exists("/dev/full") or not stat.S_ISCHR(os.stat("/dev/full").st_mode):
        pytest.skip("no /dev/full")
    with open("/dev/full", "w") as full:
        r = subprocess.run([VIRTUAL_CAMERA, "--", TOOL, *args], stdout=full, stderr=subprocess.PIPE, text=True,
                           cwd=tmp_path, env=environment(), timeout=120)
    assert r.returncode == 1, r.stderr
    assert "writing standard output failed: No space left on device" in r.stderr


def test_a_reader_that_goes_away_fails_standard_output_only(tmp_path):
    lines = 20000
    script = (f'("$K" capture --pixels {PIXELS} --lines {lines} -o - -o {tmp_path}/kept.raw --progress none;'
              f' echo $? > {tmp_path}/status) | head -c 1000 > /dev/null')
    r = shell_under_camera(script)
    assert "writing standard output failed: Broken pipe" in r.stderr
    assert (tmp_path / "status").read_text().strip() == "1"
    assert (tmp_path / "kept.raw").read_bytes() == counter_bytes(lines * LINE_BYTES)


@pytest.mark.parametrize("failing, camera", [
    (["-o", "/nonexistent/dir/x.raw"], ()),       # an output that cannot be created
    (["--index", "3"], ()),                       # a camera that is not there
])
def test_existing_files_are_kept_when_the_capture_cannot_start(tmp_path, failing, camera):
    precious = tmp_path / "precious.raw"
    precious.write_bytes(b"measured last week")
    r, _ = capture(tmp_path, "--lines", 10, "-o", "precious.raw", "-o", "new.csv", *failing, camera=camera)
    assert r.returncode == 1, r.stdout + r.stderr
    assert precious.read_bytes() == b"measured last week"
    assert not (tmp_path / "new.csv").exists()  # created by the attempt, removed again


@pytest.mark.parametrize("existed", [False, True], ids=["new", "existing-empty"])
def test_an_hdf5_file_that_cannot_be_made_fails_the_start_and_leaves_no_file(tmp_path, small_disk, existed):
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
