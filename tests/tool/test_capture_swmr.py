"""HDF5 captures that survive their end: a live reader with SWMR, a SIGKILL at a table of
moments and a kill of the process group, a full disk; the NeXus layout as silx reads it,
and the end reason of every way a capture ends."""
import os
import shutil
import signal
import subprocess

import h5py
import pytest

from conftest import TOOL, VIRTUAL_CAMERA, children_of, counter_bytes, environment, kelvane, mounted_tmpfs, wait_for

PIXELS = 256
LINE_BYTES = 2 * PIXELS


def start(tmp_path, *args, rate=2000, session=False):
    """A long capture into t.h5 from a camera paced at rate lines of 2048 pixels a second;
    returns the runner and the tool's process id."""
    runner = subprocess.Popen([VIRTUAL_CAMERA, "--line-rate", str(rate), "--", TOOL, "capture", "--pixels",
                               str(PIXELS), "--seconds", "120", "-o", "t.h5", "--progress", "none", *args],
                              cwd=tmp_path, env=environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, start_new_session=session)
    found = []
    wait_for(lambda: found.extend(children_of(runner.pid)) or found, what="the tool")
    return runner, found[0]


def swmr_lines(path):
    """The lines a SWMR reader finds in the file now, or None while it cannot open it."""
    try:
        with h5py.File(path, "r", swmr=True) as f:
            return f["lines"].shape[0]
    except OSError:
        return None


def wait_for_lines(path, count):
    """Waits until a SWMR reader finds at least count lines; returns how many it found."""
    seen = []
    wait_for(lambda: seen.append(swmr_lines(path) or 0) or seen[-1] >= count, what=f"{count} lines in {path}")
    return seen[-1]


def kept(path, at_least):
    """Opens a cut file as a reader would (SWMR), checks the counter pattern from its first
    line and that it holds at least at_least lines; returns the file's entry fields."""
    with h5py.File(path, "r", swmr=True) as f:
        data = f["lines"][...]
        entry = {name: f["entry"][name][()] for name in ("end_time", "end_reason", "lines_received")}
        entry["axis"] = f["entry/data/line"].shape[0]
    assert data.shape[0] >= at_least
    assert data.astype("<u2").tobytes() == counter_bytes(data.shape[0] * LINE_BYTES)
    entry["lines"] = data.shape[0]
    return entry


def end_in_flush(tool):
    """Stops the tool inside a flush, between two of the writes it makes, and kills it there."""
    gdb = shutil.which("gdb")
    if gdb is None:
        pytest.skip("gdb is not installed (it stops the tool inside a flush)")
    r = subprocess.run([gdb, "-p", str(tool), "-batch", "-nx", "-ex", "break H5Fflush", "-ex", "continue",
                        "-ex", "break pwrite64", "-ex", "continue", "-ex", "continue", "-ex", "bt", "-ex", "kill"],
                       capture_output=True, text=True, timeout=60)
    if "ptrace" in r.stderr and "not permitted" in r.stderr:
        pytest.skip(f"gdb cannot attach here: {r.stderr.strip()}")
    # Killed at its second write, with H5Fflush still on the stack.
    assert r.stdout.count("hit Breakpoint 2") == 2, r.stdout + r.stderr
    assert "in H5Fflush" in r.stdout.rsplit("hit Breakpoint 2", 1)[1], r.stdout


# When the kill comes, and how many lines the file must hold after it: "first second" kills
# before the first flush (the file holds its structure, maybe no line), "mid-capture" after a
# reader has seen lines, "in a flush" inside H5Fflush itself.
MOMENTS = ["first second", "mid-capture", "in a flush"]


@pytest.mark.parametrize("args", [[], ["--compress"]], ids=["plain", "gzip"])
@pytest.mark.parametrize("moment", MOMENTS)
def test_a_killed_capture_keeps_every_flushed_line(tmp_path, moment, args):
    runner, tool = start(tmp_path, *args)
    path = tmp_path / "t.h5"
    try:
        seen = 0
        if moment == "first second":
            wait_for(lambda: swmr_lines(path) is not None, what="a file in SWMR mode")
            os.kill(tool, signal.SIGKILL)
        elif moment == "mid-capture":
            seen = wait_for_lines(path, 3000)
            os.kill(tool, signal.SIGKILL)
        else:
            seen = wait_for_lines(path, 1)
            end_in_flush(tool)
        runner.communicate(timeout=60)
    finally:
        if runner.poll() is None:
            runner.kill()
    entry = kept(path, seen)
    assert entry["end_time"] == b"" and entry["end_reason"] == b""  # killed: no end
    assert entry["lines_received"] <= entry["lines"]
    # Any reader opens it once the writer's mark is cleared.
    if shutil.which("h5clear"):
        subprocess.run(["h5clear", "-s", str(path)], check=True)
        with h5py.File(path, "r") as f:
            assert f["lines"].shape[0] == entry["lines"]


def test_a_kill_of_the_process_group_keeps_every_flushed_line(tmp_path):
    runner, _ = start(tmp_path, session=True)
    path = tmp_path / "t.h5"
    try:
        seen = wait_for_lines(path, 3000)
        os.killpg(runner.pid, signal.SIGKILL)
        runner.communicate(timeout=60)
    finally:
        if runner.poll() is None:
            runner.kill()
    assert kept(path, seen)["end_time"] == b""


def test_a_live_reader_follows_the_capture_and_sees_its_end(tmp_path):
    runner, tool = start(tmp_path)
    path = tmp_path / "t.h5"
    try:
        wait_for(lambda: swmr_lines(path) is not None, what="a file in SWMR mode")
        with h5py.File(path, "r", swmr=True) as f:
            lines = f["lines"]
            counts = []

            def grown():
                lines.refresh()
                counts.append(lines.shape[0])
                return len(set(counts)) >= 3

            wait_for(grown, what="the count of lines to grow twice")
            assert counts == sorted(counts)
            seen = lines[:counts[-1]]
            assert seen.astype("<u2").tobytes() == counter_bytes(counts[-1] * LINE_BYTES)
        os.kill(tool, signal.SIGINT)
        out, err = runner.communicate(timeout=60)
    finally:
        if runner.poll() is None:
            runner.kill()
    assert runner.returncode == 130, err
    with h5py.File(path, "r") as f:  # closed: a plain reader opens it
        assert f["entry/end_reason"][()] == b"interrupted"
        assert f["entry/lines_received"][()] == f["lines"].shape[0] >= counts[-1]


@pytest.fixture
def full_disk():
    """A 3 MiB tmpfs: room for the reserve the tool keeps and a little more."""
    with mounted_tmpfs("3m") as mount_point:
        yield mount_point


@pytest.mark.parametrize("args", [[], ["--compress"]], ids=["plain", "gzip"])
def test_a_full_disk_ends_the_file_whole_with_its_reason(tmp_path, full_disk, args):
    path = full_disk / "f.h5"
    r = kelvane("capture", "--pixels", PIXELS, "--lines", 3000000, "--packet-length", 65536, "-o", path,
                "--progress", "none", *args, cwd=tmp_path)
    assert r.returncode == 1, r.stderr
    assert f"writing {path} failed: No space left on device" in r.stderr
    with h5py.File(path, "r") as f:  # completed: a plain reader opens it
        data = f["lines"]
        assert data.shape[0] > 0
        assert data[...].astype("<u2").tobytes() == counter_bytes(data.shape[0] * LINE_BYTES)
        assert f["entry/end_reason"][()] == b"write failed" and f["entry/end_time"][()] != b""
        assert f["entry/lines_received"][()] >= data.shape[0] == f["entry/data/line"].shape[0]


def test_silx_finds_the_default_plot_its_axes_and_units(tmp_path):
    nxdata = pytest.importorskip("silx.io.nxdata", reason="python3-silx is not installed")
    r = kelvane("capture", "--pixels", PIXELS, "--lines", 1500, "-o", "n.h5", "--progress", "none",
                "--inttime", 20000, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    with h5py.File(tmp_path / "n.h5", "r") as f:
        plot = nxdata.get_default(f)
        assert plot is not None and nxdata.is_valid_nxdata(f["entry/data"])
        assert plot.signal.name == "/entry/data/data" and plot.signal.shape == (1500, PIXELS)
        assert plot.signal.attrs["units"] == "counts"
        assert [a.name for a in plot.axes] == ["/entry/data/line", "/entry/data/pixel"]
        assert list(plot.axes[0][...]) == list(range(1500)) and list(plot.axes[1][...]) == list(range(PIXELS))
        entry = f["entry"]
        assert entry.attrs["NX_class"] == "NXentry"
        assert entry["end_reason"][()] == b"complete"
        assert entry["lines_requested"][()] == entry["lines_received"][()] == 1500
        assert entry["start_time"][()].decode() <= entry["end_time"][()].decode()
        detector = f["entry/instrument/detector"]
        assert (detector.attrs["NX_class"], f["entry/instrument"].attrs["NX_class"]) == ("NXdetector", "NXinstrument")
        assert detector["count_time"][()] == 20000 and detector["count_time"].attrs["units"] == "us"
        assert detector["serial_number"][()] == b"KV000001"
        # The names of earlier files lead to the same data.
        assert f["lines"] == detector["data"] == plot.signal and f["blocks"] == detector["blocks"]


def test_a_capture_for_seconds_says_how_long_it_was_asked_to_run(tmp_path):
    r = kelvane("capture", "--pixels", PIXELS, "--seconds", 0.5, "-o", "s.h5", "--progress", "none", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    with h5py.File(tmp_path / "s.h5", "r") as f:
        entry = f["entry"]
        assert "lines_requested" not in entry
        assert entry["seconds_requested"][()] == 0.5 and entry["seconds_requested"].attrs["units"] == "s"
        assert entry["lines_received"][()] == f["lines"].shape[0] > 0
