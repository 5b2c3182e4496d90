"""kelvane set: changes that kelvane info then shows, the integration-time check, failures."""
import json

from conftest import kelvane, shell_under_camera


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
