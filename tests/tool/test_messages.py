"""What the tool says when something fails: the library's code name and number, what it
means and what to try, for the failures a user meets first."""
import json
import re

import pytest

from conftest import kelvane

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
