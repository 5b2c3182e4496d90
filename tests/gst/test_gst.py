"""The GStreamer element kelvanesrc (the build's libgstkelvane.so, found through
GST_PLUGIN_PATH) in pipelines run under the virtual camera, as a user runs them:
    kelvane-virtual-camera [camera options] -- gst-launch-1.0 kelvanesrc ... ! ...
The tool tests' helpers run the programs; GST_REGISTRY points at a file of the build tree."""
import json
import os
import re
import shutil
import struct
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tool"))
from conftest import counter_bytes, png_size, under_camera  # noqa: E402

PYTHON = os.environ.get("KELVANE_PYTHON", "/usr/bin/python3")
LAUNCH = shutil.which("gst-launch-1.0")
INSPECT = shutil.which("gst-inspect-1.0")
pytestmark = pytest.mark.skipif(not LAUNCH or not INSPECT,
                                reason="gst-launch-1.0 or gst-inspect-1.0 missing (package gstreamer1.0-tools)")

ASAN_OPTIONS = os.environ.get("KELVANE_GST_ASAN_OPTIONS")
SENSOR_LIMITS = "1053 to 2100000000"  # the default virtual camera's sensor (ILX554B)


def gst_tool(command, debug=None, settings=()):
    """A GStreamer program's command, with its own sanitizer options in a sanitizer build (the
    leak check, which the Python processes go without), GST_DEBUG when asked for, and the
    environment settings given."""
    settings = [*settings, *([f"ASAN_OPTIONS={ASAN_OPTIONS}"] if ASAN_OPTIONS else [])]
    settings += [f"GST_DEBUG={debug}"] if debug else []
    return ["env", *settings, *command] if settings else command


def launch(pipeline, camera=(), debug=None, settings=()):
    """gst-launch-1.0 with the pipeline's words, under the virtual camera. A sanitizer's report
    fails the test, also where the pipeline is meant to fail."""
    r = under_camera(gst_tool([LAUNCH, "-q", *pipeline.split()], debug, settings), camera=camera, timeout=60)
    assert "Sanitizer" not in r.stderr, r.stderr
    return r


def frame_rows(data, pixels, lines):
    """The rows of raw GRAY16_LE frames as GStreamer lays them out: each row padded to a
    multiple of 4 bytes."""
    stride = (2 * pixels + 3) // 4 * 4
    rows = [data[i:i + 2 * pixels] for i in range(0, len(data), stride)]
    assert len(data) % (stride * lines) == 0, (len(data), stride, lines)
    return rows


def counter_from(data):
    """The counter pattern from the first word of data on, as long as data."""
    first = struct.unpack_from("<I", data)[0]
    words = (len(data) + 3) // 4
    return struct.pack(f"<{words}I", *range(first, first + words))[:len(data)]


def read_appsink(frames, pipeline, camera=(), change=None):
    script = [PYTHON, str(HERE / "read_appsink.py"), str(frames), pipeline, *([change] if change else [])]
    r = under_camera(script, camera=camera, timeout=60)
    assert r.returncode == 0 and "Sanitizer" not in r.stderr, r.stderr
    return json.loads(r.stdout)


def test_inspect_lists_the_properties_and_one_camera_per_process():
    r = under_camera(gst_tool([INSPECT, "kelvanesrc"]), timeout=60)
    assert r.returncode == 0, r.stderr
    for name in ("serial", "pixels", "lines-per-frame", "integration-time", "line-rate", "fifo-size",
                 "packet-length"):
        assert re.search(rf"^  {name} +: ", r.stdout, re.M), name
    text = " ".join(r.stdout.split())
    assert "One camera per process" in text and "a second kelvanesrc in the same process fails" in text
    assert "format: GRAY16_LE" in r.stdout
    assert re.search(r"pixels .*camera file.*Default: 0", text)


# (pixels, lines per frame, transfer length): lines that fit the transfers, transfers that
# end inside a line, and lines whose rows GStreamer pads (an odd number of pixels).
CASES = [(2048, 16, 0), (2048, 5, 6144), (1023, 7, 4096), (1000, 3, 2560)]


@pytest.mark.parametrize("pixels,lines,packet", CASES)
def test_filesink_gets_every_line_in_order(tmp_path, pixels, lines, packet):
    frames = 9
    out = tmp_path / "lines.raw"
    r = launch(f"kelvanesrc num-buffers={frames} pixels={pixels} lines-per-frame={lines} packet-length={packet} "
               f"! filesink location={out}")
    assert r.returncode == 0, r.stderr
    rows = frame_rows(out.read_bytes(), pixels, lines)
    assert len(rows) == frames * lines
    assert b"".join(rows) == counter_bytes(frames * lines * 2 * pixels)


def camera_file(tmp_path, text, serial="KV000001"):
    """A camera file where the tool finds it ($XDG_CONFIG_HOME), and the setting that points there."""
    folder = tmp_path / "config" / "kelvane" / "cameras"
    folder.mkdir(parents=True)
    (folder / f"{serial}.json").write_text(text)
    return folder / f"{serial}.json", [f"XDG_CONFIG_HOME={tmp_path / 'config'}"]


# (the camera file's line length, the pixels property, the frame's width): the file's, and the
# property over it.
LENGTH_CASES = [(1000, None, 1000), (1000, 700, 700)]


@pytest.mark.parametrize("in_file,given,width", LENGTH_CASES)
def test_the_line_length_comes_from_the_camera_file_unless_given(tmp_path, in_file, given, width):
    _, settings = camera_file(tmp_path, json.dumps({"serial": "KV000001", "pixels": in_file}))
    out = tmp_path / "lines.raw"
    pixels = f"pixels={given} " if given else ""
    r = launch(f"kelvanesrc num-buffers=3 lines-per-frame=4 {pixels}! filesink location={out}", settings=settings)
    assert r.returncode == 0, r.stderr
    rows = frame_rows(out.read_bytes(), width, 4)
    # Opened again for the transfer length of the camera's line rate: the counter goes on from
    # where the first open left it.
    lines = b"".join(rows)
    assert len(rows) == 3 * 4 and len(lines) == 3 * 4 * 2 * width and lines == counter_from(lines)


def test_a_damaged_camera_file_is_an_error_naming_the_file_and_the_field(tmp_path):
    path, settings = camera_file(tmp_path, '{"pixels": "wide"}')
    r = launch("kelvanesrc num-buffers=1 ! fakesink", settings=settings)
    assert r.returncode != 0
    assert "The camera file of KV000001: " in r.stderr and str(path) in r.stderr and "pixels" in r.stderr, r.stderr


def test_pngenc_makes_an_image_of_the_frame(tmp_path):
    from PIL import Image
    out = tmp_path / "frame.png"
    r = launch(f"kelvanesrc num-buffers=1 lines-per-frame=40 ! videoconvert ! pngenc ! filesink location={out}")
    assert r.returncode == 0, r.stderr
    assert png_size(out) == (2048, 40)
    with Image.open(out) as image:
        image.load()
        assert image.size == (2048, 40)
        samples = struct.unpack("<8H", counter_bytes(4096 * 40)[4096 * 39:4096 * 39 + 16])
        assert [image.getpixel((x, 39)) for x in range(8)] == list(samples)


def test_appsink_reads_frames_with_caps_offsets_and_time_stamps():
    lines = 32
    got = read_appsink(6, f"kelvanesrc name=src lines-per-frame={lines} line-rate=1600 ! appsink name=sink")
    assert got["errors"] == []
    assert got["caps"] == ("video/x-raw, format=(string)GRAY16_LE, width=(int)2048, height=(int)32, "
                           "framerate=(fraction)50/1")
    frames = got["frames"]
    assert [f["offset"] for f in frames] == [i * lines for i in range(6)]
    assert [f["offset_end"] for f in frames] == [(i + 1) * lines for i in range(6)]
    # The counter pattern: the first word of a frame is its first line's position.
    assert [f["first_word"] for f in frames] == [i * lines * 1024 for i in range(6)]
    stamps = [f["pts"] for f in frames]
    assert all(0 <= a < b for a, b in zip(stamps, stamps[1:])), stamps


def test_paused_and_played_again_the_stream_goes_on_with_every_line():
    lines = 16
    got = read_appsink(12, f"kelvanesrc name=src lines-per-frame={lines} ! appsink name=sink max-buffers=2",
                       change="pause@3")
    assert got["errors"] == [] and len(got["frames"]) == 12
    assert [f["offset"] for f in got["frames"]] == [i * lines for i in range(12)]
    assert [f["first_word"] for f in got["frames"]] == [i * lines * 1024 for i in range(12)]


def test_without_a_line_rate_the_frame_rate_is_variable():
    got = read_appsink(1, "kelvanesrc name=src lines-per-frame=8 pixels=100 ! appsink name=sink")
    assert "width=(int)100, height=(int)8, framerate=(fraction)0/1" in got["caps"]


# Transfers of 4096 bytes, lines of 4096 bytes: the camera goes after 4 frames and 9 lines.
UNPLUG = ["--unplug-after-bytes", str((4 * 16 + 9) * 4096 + 100)]
LOST = "The camera was lost: it was unplugged or stopped answering."


def test_unplug_ends_gst_launch_with_the_error_after_every_complete_frame(tmp_path):
    out = tmp_path / "lines.raw"
    r = launch(f"kelvanesrc packet-length=4096 lines-per-frame=16 ! filesink location={out}", camera=UNPLUG)
    assert r.returncode != 0
    assert f"from element /GstPipeline:pipeline0/GstKelvaneSrc:kelvanesrc0: {LOST}" in r.stderr, r.stderr
    assert "64 lines delivered; the 9 lines of the unfinished frame are dropped" in r.stderr
    assert out.read_bytes() == counter_bytes(4 * 16 * 4096)


def test_unplug_posts_the_error_and_ends_the_stream_with_eos():
    got = read_appsink(100, "kelvanesrc name=src packet-length=4096 lines-per-frame=16 ! appsink name=sink",
                       camera=UNPLUG)
    assert len(got["frames"]) == 4
    assert got["eos"] is True
    assert got["errors"] == [{"source": "src", "message": LOST}]


def test_a_second_kelvanesrc_in_the_process_fails_clearly():
    r = launch("kelvanesrc name=one ! fakesink kelvanesrc name=two ! fakesink")
    assert r.returncode != 0
    assert re.search(r"Element (one|two) in this process has the camera already\. The camera library drives one "
                     r"camera per process: run each camera's pipeline in a process of its own\.", r.stderr), r.stderr


@pytest.mark.parametrize("value", [5, 1052, 2100000001])
def test_an_integration_time_outside_the_sensors_limits_is_refused(value):
    r = launch(f"kelvanesrc integration-time={value} ! fakesink")
    assert r.returncode != 0
    assert f"Integration time {value} µs is outside the limits of sensor ILX554B: {SENSOR_LIMITS} µs." in r.stderr


def sent_integration_times(trace):
    """The integration times the host set on CPU2 through the serial relay, in order."""
    sent = []
    for line in trace.read_text().splitlines():
        record = json.loads(line)
        if record["bRequest"] == 32 and record["bmRequestType"] == 0x40:
            match = re.fullmatch(r"s3:(\d+)\r", bytes.fromhex(record["data"]).decode())
            if match:
                sent.append(int(match.group(1)))
    return sent


def test_the_integration_time_goes_to_the_camera_at_start_and_while_playing(tmp_path):
    trace = tmp_path / "trace.jsonl"
    got = read_appsink(3, "kelvanesrc name=src integration-time=20000 lines-per-frame=4 ! appsink name=sink",
                       camera=["--trace", str(trace)], change="integration-time=3000@1")
    assert got["errors"] == [] and len(got["frames"]) == 3
    assert sent_integration_times(trace) == [20000, 3000]


def test_an_integration_time_refused_while_playing_is_a_warning_and_the_old_one_stays(tmp_path):
    trace = tmp_path / "trace.jsonl"
    got = read_appsink(3, "kelvanesrc name=src integration-time=20000 lines-per-frame=4 ! appsink name=sink",
                       camera=["--trace", str(trace)], change="integration-time=7@1")
    assert got["errors"] == [] and len(got["frames"]) == 3
    assert got["warnings"] == [{"source": "src", "message": "Integration time 7 µs is outside the limits of "
                                                            f"sensor ILX554B: {SENSOR_LIMITS} µs."}]
    assert sent_integration_times(trace) == [20000]


def test_serial_opens_that_camera(tmp_path):
    served = tmp_path / "served.json"
    r = launch("kelvanesrc serial=B2 num-buffers=2 lines-per-frame=4 ! fakesink",
               camera=["--cameras", "2", "--serial", "A1", "--serial", "B2", "--served-out", str(served)])
    assert r.returncode == 0, r.stderr
    counts = [c["bytes_served"] for c in json.loads(served.read_text())["cameras"]]
    assert counts[0] == 0 and counts[1] >= 2 * 4 * 4096, counts


def test_an_unknown_serial_names_the_attached_cameras():
    r = launch("kelvanesrc serial=C3 ! fakesink", camera=["--cameras", "2", "--serial", "A1", "--serial", "B2"])
    assert r.returncode != 0
    assert re.search(r'No attached camera has the serial number "C3" \(attached: "(A1", "B2|B2", "A1)"\)\.', r.stderr)


# (source properties, camera options, transfer length chosen): the line rate given, one line
# per integration time given, and the camera's own integration time (opened again for it).
LENGTHS = [("line-rate=13000", [], 532480),
           ("integration-time=2000", [], 20480),
           ("", ["--integration-time", "1000"], 40960)]


@pytest.mark.parametrize("properties,camera,length", LENGTHS)
def test_the_automatic_transfer_length_follows_the_line_rate(tmp_path, properties, camera, length):
    out = tmp_path / "lines.raw"
    r = launch(f"kelvanesrc {properties} num-buffers=3 lines-per-frame=200 ! filesink location={out}",
               camera=camera, debug="kelvanesrc:4")
    assert r.returncode == 0, r.stderr
    assert f", {length}-byte transfers," in r.stderr, r.stderr
    # Opened again, the stream goes on from where the first open left it.
    data = out.read_bytes()
    assert len(data) == 3 * 200 * 4096 and data == counter_from(data)
