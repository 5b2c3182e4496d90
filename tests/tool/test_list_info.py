"""kelvane list and kelvane info against the virtual camera."""
import json

from conftest import kelvane


def test_list_json_holds_every_camera():
    r = kelvane("list", "--json", camera=["--cameras", "2", "--serial", "A1", "--serial", "B2"])
    assert r.returncode == 0, r.stderr
    cameras = json.loads(r.stdout)
    assert sorted(c["index"] for c in cameras) == [0, 1]
    assert sorted(c["serial"] for c in cameras) == ["A1", "B2"]
    for c in cameras:
        assert c["vendor"] == "Kelvane"
        assert c["product"] == "Kelvane Line-Scan Camera"
        assert c["mcu1_version"] == 0x0105


def test_list_text_and_no_camera():
    r = kelvane("list")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[0].split() == ["INDEX", "SERIAL", "VENDOR", "PRODUCT", "MCU1"]
    assert "KV000001" in r.stdout and "0x0105" in r.stdout
    empty = kelvane("list", "--json", camera=["--cameras", "0"])
    assert empty.returncode == 0 and json.loads(empty.stdout) == []


def test_info_json_holds_the_camera_values():
    r = kelvane("info", "--json", camera=["--sensor-type", "0x1004"])
    assert r.returncode == 0, r.stderr
    info = json.loads(r.stdout)
    assert info["camera"]["serial"] == "KV000001"
    assert info["camera"]["mcu1_version"] == 0x0105
    assert info["camera"]["power_pins"] == 3
    assert info["sensor"]["type"] == 0x1004
    assert info["catalogue"]["sensor_name"] == "TCD1304"
    assert info["catalogue"]["inttime_min"] == 10
    assert info["catalogue"]["inttime_max"] == 4260000000
    assert info["catalogue"]["adc_config_mask"] == 0xC8


def test_info_selects_by_serial_and_index():
    camera = ["--cameras", "2", "--serial", "A1", "--serial", "B2"]
    by_serial = json.loads(kelvane("info", "--json", "--serial", "B2", camera=camera).stdout)
    assert by_serial["camera"]["serial"] == "B2"
    index = by_serial["camera"]["index"]
    by_index = json.loads(kelvane("info", "--json", "--index", index, camera=camera).stdout)
    assert by_index["camera"]["serial"] == "B2"


def test_info_reports_an_unreadable_value_and_goes_on():
    # The sensor head does not answer (request 68 stalls): the rest is still shown.
    r = kelvane("info", "--json", camera=["--control-fault", "68:stall"])
    assert r.returncode == 0, r.stderr
    info = json.loads(r.stdout)
    assert info["sensor"]["type"] is None
    assert "sensor.type" in info["errors"]
    assert info["camera"]["serial"] == "KV000001"


def test_info_shows_cpu2_and_adc_registers():
    r = kelvane("info", "--json", camera=["--integration-time", "1234"])
    assert r.returncode == 0, r.stderr
    info = json.loads(r.stdout)
    assert info["cpu2"]["version"] == 0x0201
    assert info["cpu2"]["inttime"] == 1234
    assert info["cpu2"]["packet_length"] == 4096
    assert info["cpu2"]["sensor_type"] == 0x1000
    assert info["adc"]["mux"] is not None
    assert info["errors"] == {}
