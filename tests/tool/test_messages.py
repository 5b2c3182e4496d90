"""What the tool says: failures with the library's code name and number, what it means and
what to try; exit status 1 for failures, 2 for usage errors; a camera in use; arguments
refused before a capture; the progress lines and the packet-length note."""
import json
import re

import pytest

from capture_support import PIXELS, capture, run_capture
from conftest import counter_bytes, kelvane, shell_under_camera


# (tool arguments, virtual camera options, first line, words the explanation must contain)
FAILURES = [
    pytest.param(["info"], ["--cameras", "0"],
                 "kelvane: opening camera 0: KQ_ERR_NO_DEVICES_ATTACHED (-10001)",
                 ["no camera is listed", "plug the camera in", "udev rule"], id="no-camera"),
    pytest.param(["info", "--index", "3"], ["--cameras", "2", "--serial", "A1", "--serial", "B2"],
                 "kelvane: opening camera 3: KQ_ERR_DEVICE_INDEX_OUT_OF_RANGE (-10002)",
                 ["no listed camera has this index", "2 cameras are listed", '"A1"', '"B2"', "kelvane list"],
                 id="index-out-of-range"),
    pytest.param(["info", "--serial", "a1"], ["--serial", "A1"],
                 'kelvane: opening camera with serial number "a1": KQ_ERR_SERIAL_NUM_NOT_FOUND (-10003)',
                 ["must match exactly", "1 camera is listed", '0 "A1"'], id="serial-not-found"),
    pytest.param(["info"], ["--locked", "0"],
                 "kelvane: opening camera 0: KQ_ERR_NO_DEVICES_ATTACHED (-10001)",
                 ["1 camera is attached but cannot be opened", "/dev/bus/usb/001/002", "mode 0000",
                  "70-kelvane.rules", "/etc/udev/rules.d", "udevadm control --reload", "plugdev"],
                 id="locked-camera"),
    pytest.param(["info", "--index", "1"], ["--cameras", "2", "--locked", "1"],
                 "kelvane: opening camera 1: KQ_ERR_DEVICE_INDEX_OUT_OF_RANGE (-10002)",
                 ["1 camera is listed", "1 camera is attached but cannot be opened", "udevadm"],
                 id="second-camera-locked"),
    pytest.param(["set", "--adc-config", "1"], ["--no-sensor-head"],
                 "kelvane: setting the ADC configuration: KQ_ERROR_SENSOR_NOT_CONNECTED (-10202)",
                 ["no sensor head answers", "connection"], id="no-sensor-head"),
    pytest.param(["set", "--adc-config", "1"], ["--bad-sensor-marker"],
                 "kelvane: setting the ADC configuration: KQ_ERROR_SENSOR_EEP_INVALID (-10203)",
                 ["identification record is not valid"], id="bad-sensor-record"),
    pytest.param(["set", "--adc-mux", "1"], ["--sensor-type", "0x100C"],
                 "kelvane: setting the ADC multiplexer: KQ_ERROR_SENSOR_TYPE (-10201)",
                 ["catalogue does not know", "kelvane info"], id="unknown-sensor"),
    pytest.param(["set", "--force", "--inttime", "0"], [],
                 "kelvane: setting the integration time: KQ_ERR_CPU2_SET_CMD_VALUE (-10156)",
                 ["CPU2 refused the value", "inttime_min"], id="cpu2-refuses-value"),
    pytest.param(["set", "--mode", "1"], ["--control-fault", "32/in:never"],
                 "kelvane: setting the mode: Operation timed out (-7)",
                 ["did not answer in time", "powered"], id="timeout"),
    pytest.param(["set", "--mode", "1"], ["--control-fault", "32/out:stall"],
                 "kelvane: setting the mode: Pipe error (-9)",
                 ["refused the request", "firmware"], id="stall"),
    pytest.param(["set", "--state", "1"], ["--cpu2-reply", "xyz"],
                 "kelvane: setting the state: KQ_ERR_GET_INVALID_FORMAT (-10057)",
                 ["reply does not have the form", "run the command again"], id="bad-cpu2-reply"),
    # The library's text for CPU2's error number 0 is "SUCCESS": the explanation says otherwise.
    pytest.param(["set", "--mode", "1"], ["--cpu2-reply", "?:0;"],
                 "kelvane: setting the mode: SUCCESS (-10150)",
                 ["error reply that carries error number 0"], id="cpu2-error-0"),
    pytest.param(["set", "--adc-config", "1"], ["--control-fault", "68:short:6"],
                 "kelvane: setting the ADC configuration: KQ_ERR_CONTROL_TRANSFER (-10006)",
                 ["another number of bytes"], id="short-reply"),
]


@pytest.mark.parametrize("args, camera, first_line, words", FAILURES)
def test_a_failure_names_the_code_says_what_it_means_and_what_to_try(args, camera, first_line, words):
    r = kelvane(*args, camera=camera)
    assert r.returncode == 1, r.stdout + r.stderr
    lines = r.stderr.splitlines()
    assert lines[0] == first_line
    assert lines[1].startswith("  meaning: ") and lines[2].startswith("  try: "), r.stderr
    for word in words:
        assert word in r.stderr, f"{word!r} missing from:\n{r.stderr}"


def test_list_says_a_locked_camera_is_attached_and_how_to_grant_access():
    r = kelvane("list", camera=["--locked", "0"])
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "no camera listed"
    assert "1 camera is attached but cannot be opened" in lines[1]
    assert "/dev/bus/usb/001/002" in lines[1]
    assert "udevadm control --reload" in lines[2] and "70-kelvane.rules" in lines[2]


def test_list_names_the_locked_camera_beside_the_listed_ones():
    r = kelvane("list", camera=["--cameras", "2", "--serial", "A1", "--serial", "B2", "--locked", "1"])
    assert r.returncode == 0, r.stderr
    assert re.search(r"^0\s+A1\s", r.stdout, re.M)
    assert "B2" not in r.stdout.splitlines()[1]
    assert "1 camera is attached but cannot be opened" in r.stdout
    assert "/dev/bus/usb/001/003, mode 0000" in r.stdout


def test_list_json_stays_json_and_tells_on_stderr():
    r = kelvane("list", "--json", camera=["--locked", "0"])
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == []
    assert "1 camera is attached but cannot be opened" in r.stderr


def test_list_with_every_camera_listed_adds_nothing():
    r = kelvane("list", camera=["--cameras", "2"])
    assert r.returncode == 0, r.stderr
    assert len(r.stdout.splitlines()) == 3 and "cannot be opened" not in r.stdout
    empty = kelvane("list", camera=["--cameras", "0"])
    assert empty.stdout == "no camera attached\n"


# ---- Exit statuses ----

@pytest.mark.parametrize("args, camera, message", [
    (["info"], ["--cameras", "0"], "kelvane: opening camera 0: KQ_ERR_NO_DEVICES_ATTACHED (-10001)"),
    (["capture", "--lines", "1", "--pixels", "8"], ["--cameras", "0"],
     "kelvane: opening camera 0: KQ_ERR_NO_DEVICES_ATTACHED (-10001)"),
    (["info", "--index", "3"], [], "kelvane: opening camera 3: KQ_ERR_DEVICE_INDEX_OUT_OF_RANGE (-10002)"),
    (["info", "--serial", "NOPE"], [],
     'kelvane: opening camera with serial number "NOPE": KQ_ERR_SERIAL_NUM_NOT_FOUND (-10003)'),
])
def test_failures_exit_1_with_the_message(args, camera, message):
    r = kelvane(*args, camera=camera)
    assert r.returncode == 1, r.stdout + r.stderr
    assert message in r.stderr.splitlines()


def test_a_camera_without_access_is_not_listed_and_the_message_says_why():
    r = kelvane("info", camera=["--locked", "0"])
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert lines[0] == "kelvane: opening camera 0: KQ_ERR_NO_DEVICES_ATTACHED (-10001)"
    assert "udev rule" in lines[1]


@pytest.mark.parametrize("args", [
    [],
    ["frobnicate"],
    ["info", "--index", "-1"],
    ["info", "--index", "0", "--serial", "KV000001"],
    ["list", "--bogus"],
    ["capture", "--pixels", "8"],                       # neither --lines nor --seconds
    ["capture", "--lines", "8"],                        # no --pixels
    ["capture", "--lines", "1", "--seconds", "1", "--pixels", "8"],
    ["capture", "--lines", "0", "--pixels", "8"],
    ["capture", "--lines", "1", "--pixels", "8", "-o", "out.xyz"],
    ["capture", "--lines", "1", "--pixels", "8", "--format", "tiff", "-o", "x"],
    ["set"],                                            # nothing to set
    ["set", "--mode", "4"],
    ["set", "--state", "2"],
    ["set", "--gain", "1,2"],
    ["set", "--offset", "512"],
])
def test_usage_errors_exit_2(args, tmp_path):
    r = kelvane(*args, cwd=tmp_path)
    assert r.returncode == 2, r.stdout + r.stderr
    assert r.stderr.strip(), "a usage error says what is wrong"


def test_help_exits_0():
    for args in (["--help"], ["capture", "--help"], ["set", "--help"]):
        r = kelvane(*args)
        assert r.returncode == 0 and "Usage" in r.stdout


# ---- A camera in use by another program ----

# during_a_capture starts a capture in the background and waits for its first progress line
# (it has the camera open and streams); then runs the commands of `during`, stops the
# capture with SIGINT (as Ctrl-C would) and reports both exit statuses.
BUSY_SCRIPT = """
"$K" capture --seconds 600 --pixels 256 -o "$OUT" --progress lines 2>"$OUT.err" &
capture=$!
tries=0
until grep -q "lines" "$OUT.err" 2>/dev/null; do
  tries=$((tries + 1)); [ $tries -gt 2400 ] && { echo "capture never started"; exit 99; }
  sleep 0.05
done
%s
kill -INT $capture
wait $capture; echo "capture status $?"
"$K" info --json >/dev/null; echo "info after status $?"
"""


def during_a_capture(tmp_path, during, camera=("--line-rate", "2000")):
    out = tmp_path / "busy.raw"
    script = f'OUT="{out}"\n' + BUSY_SCRIPT % during
    r = shell_under_camera(script, camera=list(camera), timeout=300)
    return r, out


def test_a_second_open_while_capturing_says_camera_in_use_and_the_capture_stays_intact(tmp_path):
    r, out = during_a_capture(tmp_path, '"$K" info; echo "info status $?"')
    assert "info status 1" in r.stdout, r.stdout + r.stderr
    lines = r.stderr.splitlines()
    assert "kelvane: opening camera 0: Resource busy (-6)" in lines, r.stderr
    assert any(l.startswith("  meaning: camera in use: another program has this camera open") for l in lines)
    # Ctrl-C ends a capture with status 130; the file holds the counter pattern, every byte.
    assert "capture status 130" in r.stdout, r.stdout + (tmp_path / "busy.raw.err").read_text()
    data = out.read_bytes()
    assert len(data) > 0
    assert data == counter_bytes(len(data))
    # Once the capture has closed the camera, it opens again.
    assert "info after status 0" in r.stdout


# ---- kelvane capture ----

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


def test_progress_lines_when_stderr_is_not_a_terminal(tmp_path):
    r = kelvane("capture", "--pixels", PIXELS, "--seconds", "1.5", "--progress", "lines", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    progress = [line for line in r.stderr.splitlines() if "lines," in line and "elapsed" in line]
    assert progress, r.stderr
    assert "capture complete" in r.stdout and "ls_getfps" in r.stdout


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
    r = run_capture(tmp_path, "--lines", 5, "--packet-length", length, "--index", "5")
    assert r.returncode == 1
    note = "is not a multiple of the bulk endpoint's packet size (512 bytes)"
    assert (note in r.stderr) == warned, r.stderr
    if warned:  # before the failure to open the camera
        assert note in r.stderr.splitlines()[0] and len(r.stderr.splitlines()) > 1
