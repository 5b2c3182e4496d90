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
