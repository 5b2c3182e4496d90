"""Failures (exit status 1, with the library's message) and usage errors (exit status 2)."""
import pytest

from conftest import kelvane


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
