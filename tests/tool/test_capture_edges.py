"""kelvane capture at its edges: a full disk, arguments past the limits, existing files."""
import json
import os
import signal
import stat
import subprocess

import pytest

from conftest import (TOOL, VIRTUAL_CAMERA, children_of, counter_bytes, environment, kelvane, mounted_tmpfs, png_size,
                      wait_for)

PIXELS = 256
LINE_BYTES = 2 * PIXELS


def capture(tmp_path, *args, camera=()):
    r = kelvane("capture", "--pixels", PIXELS, "--json", "--progress", "none", *args, camera=camera, cwd=tmp_path)
    summary = json.loads(r.stdout) if r.stdout.strip().startswith("{") else None
    return r, summary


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


def fill(disk):
    """Fills a small disk to its last byte."""
    with open(disk / "filler", "wb", buffering=0) as f:
        with pytest.raises(OSError):
            while True:
                f.write(bytes(4096))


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


@pytest.mark.parametrize("args, words", [
    (["--lines", "9223372036854775808"], "more bytes than a 64-bit count holds"),
    (["--lines", "18446744073709551616"], "whole number of lines"),
    (["--lines", "0"], "whole number of lines"),
    (["--seconds", "nan"], "positive, finite number of seconds"),
    (["--seconds", "inf"], "positive, finite number of seconds"),
    (["--seconds", "-2"], "positive, finite number of seconds"),
    (["--lines", "5", "--stall-timeout", "nan"], "positive, finite number of seconds"),
    (["--lines", "3000000000", "-o", "w.png"], "a PNG waterfall holds at most 2147483647 lines"),
    (["--lines", "5", "--profile", "plot.jpg"], ".png, .svg or .pdf"),
    (["--lines", "5", "--profile", "plot"], ".png, .svg or .pdf"),
    (["--lines", "5", "-o", "data.xyz"], "from its extension"),
])
def test_arguments_past_the_limits_are_refused_before_the_capture(tmp_path, args, words):
    r, _ = capture(tmp_path, "-o", "made.raw", *args)
    assert r.returncode == 2, r.stdout + r.stderr
    assert words in r.stderr
    assert not (tmp_path / "made.raw").exists()


@pytest.mark.parametrize("pixels, lines", [(1_048_576, 3), (1, 1_000_001)])
def test_waterfall_beyond_a_million_pixels_or_lines(tmp_path, pixels, lines):
    r = kelvane("capture", "--pixels", pixels, "--lines", lines, "--progress", "none", "-o", "w.png",
                cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert png_size(tmp_path / "w.png") == (pixels, lines)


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


def test_an_existing_file_is_replaced_by_a_capture_that_runs(tmp_path):
    target = tmp_path / "old.raw"
    target.write_bytes(b"x" * 100000)
    r, _ = capture(tmp_path, "--lines", 10, "-o", "old.raw")
    assert r.returncode == 0, r.stderr
    assert target.read_bytes() == counter_bytes(10 * LINE_BYTES)
