"""The camera's settings: kelvane set with its read-back and the integration-time check, and
the settings that kelvane capture makes before its first recorded line."""
import json
import struct

import pytest

from capture_support import LINE_BYTES, PIXELS, SPECTRUM, plain, run_capture
from conftest import counter_bytes, kelvane, shell_under_camera


def info_after(set_args, camera=()):
    r = shell_under_camera(f'"$K" set {set_args} >&2 && "$K" info --json', camera=camera)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout), r.stderr


def test_set_then_info_shows_the_change():
    info, said = info_after("--inttime 5000 --mode 2 --state 1 --gain 10,20,30 --offset 7")
    assert info["cpu2"]["inttime"] == 5000
    assert info["cpu2"]["mode"] == 2
    assert info["cpu2"]["state"] == 1
    assert [info["adc"][f"gain_{c}"] for c in ("red", "green", "blue")] == [10, 20, 30]
    assert [info["adc"][f"offset_{c}"] for c in ("red", "green", "blue")] == [7, 7, 7]
    assert "integration time: 5000" in said


def test_adc_configuration_is_masked_for_the_sensor():
    # ILX554B (0x1000): only bit 7 of the value passes, bits 3, 4 and 6 are always set.
    info, _ = info_after("--adc-config 0x1ff --adc-mux 0")
    assert info["adc"]["config"] == 0xD8
    assert info["adc"]["mux"] == 0xC0


def test_integration_time_outside_the_sensor_limits_is_refused():
    r = shell_under_camera('"$K" set --inttime 5; echo "status $?"; "$K" info --json',
                           camera=["--integration-time", "1000"])
    assert "status 2" in r.stdout
    assert "kelvane: integration time 5 is outside the limits of sensor ILX554B (0x1000): 1053 to 2100000000" \
        in r.stderr
    info = json.loads(r.stdout[r.stdout.index("{"):])
    assert info["cpu2"]["inttime"] == 1000, "nothing was sent"


def test_force_skips_the_check_and_the_camera_decides():
    info, _ = info_after("--force --inttime 5")
    assert info["cpu2"]["inttime"] == 5


def test_save_and_reset_send_their_requests(tmp_path):
    trace = tmp_path / "trace.jsonl"
    r = kelvane("set", "--reset", "--save", camera=["--trace", str(trace)])
    assert r.returncode == 0, r.stderr
    requests = [json.loads(line)["bRequest"] for line in trace.read_text().splitlines()]
    assert 66 in requests and 65 in requests
    assert requests.index(66) < requests.index(65), "reset comes before save"


def test_a_failed_setting_exits_1_with_the_message():
    r = kelvane("set", "--mode", "1", camera=["--control-fault", "32/out:stall"])
    assert r.returncode == 1
    assert "kelvane: setting the mode: Pipe error (-9)" in r.stderr.splitlines()


def test_each_value_is_read_back_and_a_masked_one_says_why_it_differs():
    r = kelvane("set", "--adc-config", "0x1ff", "--adc-mux", "0", "--gain", "10,20,30", "--offset", "0x105",
                "--mode", "2", "--inttime", "5000")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "ADC configuration: 0x0d8 (asked 0x1ff; sensor ILX554B (0x1000) lets only the bits 0x0d8 of the value "
        "through and always sets 0x058)",
        "ADC multiplexer: 0x0c0 (asked 0x000; sensor ILX554B (0x1000) lets only the bits 0x0c0 of the value "
        "through and always sets 0x0c0)",
        "ADC gain: red 10, green 20, blue 30",
        "ADC offset: red 261, green 261, blue 261",
        "mode: 2",
        "integration time: 5000",
    ]


def test_a_value_the_camera_keeps_otherwise_is_shown_beside_the_one_asked():
    # CPU2 answers every read of register 1 (mode) with 3.
    r = kelvane("set", "--mode", "2", "--adc-config", "0xc8", camera=["--cpu2-register-reply", "1=g1:3;",
                                                                      "--sensor-type", "0x1003"])
    assert r.returncode == 0, r.stderr
    assert "mode: 3 (asked 2; the camera keeps another value)" in r.stdout.splitlines()
    assert "ADC configuration: 0x0c8" in r.stdout.splitlines(), "no note where the camera holds what was asked"


def test_a_read_back_that_fails_is_reported_and_ends_with_status_1():
    r = kelvane("set", "--gain", "3", camera=["--control-fault", "64/in:stall"])
    assert r.returncode == 1
    assert "ADC gain: red unreadable, green unreadable, blue unreadable" in r.stdout
    assert "kelvane: reading back the red ADC gain: Pipe error (-9)" in r.stderr.splitlines()


def test_save_and_reset_say_what_the_camera_stores_and_reloads():
    r = shell_under_camera('"$K" set --gain 7 --offset 0x103 --inttime 4000 --save && "$K" set --gain 9 '
                           '--inttime 6000 && "$K" set --reset && "$K" info --json')
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert "saved in the camera: ADC configuration 0x058, multiplexer 0x0c0, gain 7,7,7, offset 259,259,259" in out
    assert "stored settings reloaded: ADC configuration 0x058, multiplexer 0x0c0, gain 7,7,7, offset 259,259,259" \
        in out
    assert out.count("the integration time, mode and state live in CPU2 and are neither saved nor reset") == 2
    info = json.loads(out[out.index("{"):])
    assert info["adc"]["gain_red"] == 7
    assert info["cpu2"]["inttime"] == 6000, "the reset leaves CPU2's integration time alone"


def test_help_says_how_offsets_are_coded_and_what_save_and_reset_cover():
    r = kelvane("set", "--help")
    assert r.returncode == 0
    text = " ".join(r.stdout.split())
    assert "0 to 511 (0x1FF)" in text
    assert "bit 8 (0x100) is the sign" in text and "0x105 (261) is -5 steps" in text
    assert "--save makes the camera store its eight ADC registers" in text
    assert "The integration time, mode and state live in CPU2: neither --save nor --reset covers them" in text


# ---- Settings made by kelvane capture ----

def line_means(data):
    """The mean sample of each whole line of data (16-bit little-endian samples)."""
    return [sum(struct.unpack(f"<{PIXELS}H", data[i:i + LINE_BYTES])) / PIXELS
            for i in range(0, len(data) - LINE_BYTES + 1, LINE_BYTES)]


def test_settings_take_effect_before_the_first_recorded_line(tmp_path):
    lines = 100
    r = run_capture(tmp_path, "--lines", lines, "-o", "before.raw", camera=SPECTRUM)
    assert r.returncode == 0, r.stderr
    before = line_means((tmp_path / "before.raw").read_bytes())
    # The virtual camera's level follows the integration time and the gain; its dark
    # level the offset (4 counts per step).
    cases = [(["--inttime", "20000"], lambda m: 2 * m - 256),
             (["--gain", "64"], lambda m: 2 * m - 256),
             (["--offset", "100"], lambda m: m + 400)]
    for args, expected in cases:
        r = run_capture(tmp_path, "--lines", lines, "-o", "after.raw", *args, camera=SPECTRUM)
        assert r.returncode == 0, r.stderr
        assert "lines from before were dropped" in r.stderr
        after = line_means((tmp_path / "after.raw").read_bytes())
        assert len(after) == lines
        target = expected(sum(before) / len(before))
        # Every line, the first included, has the new level (the noise moves a line's
        # mean by less than one count).
        assert all(abs(m - target) < 20 for m in after), (args, after[:5], target)


def test_mode_is_sent_before_recording(tmp_path):
    r = run_capture(tmp_path, "--lines", 5, "--mode", "2", "-o", "m.raw",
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
    r = run_capture(tmp_path, "--lines", 5, "--force", "--inttime", "0", "-o", "old.raw")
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


def test_hdf5_attributes_hold_the_settings_made_by_the_capture(tmp_path, h5py):
    r = kelvane("capture", "--pixels", PIXELS, "--lines", 100, "-o", "s.h5", "--progress", "none",
                "--inttime", 30000, "--gain", "7,8,9", "--offset", 3, "--mode", 1, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    with h5py.File(tmp_path / "s.h5", "r") as f:
        got = {k: plain(f.attrs[k]) for k in ("cpu2.inttime", "adc.gain_red", "adc.gain_green", "adc.gain_blue",
                                               "adc.offset_red", "adc.offset_blue", "cpu2.mode")}
        assert f["lines"].shape == (100, PIXELS)
    assert got == {"cpu2.inttime": 30000, "adc.gain_red": 7, "adc.gain_green": 8, "adc.gain_blue": 9,
                   "adc.offset_red": 3, "adc.offset_blue": 3, "cpu2.mode": 1}
