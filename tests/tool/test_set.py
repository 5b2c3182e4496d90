"""kelvane set: changes that kelvane info then shows, failures."""
import json

from conftest import kelvane, shell_under_camera


def info_after(set_args, camera=()):
    r = shell_under_camera(f'"$K" set {set_args} >&2 && "$K" info --json', camera=camera)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout), r.stderr


def test_set_then_info_shows_the_change():
    info, said = info_after("--inttime 5000 --mode 2 --state 1")
    assert info["cpu2"]["inttime"] == 5000
    assert info["cpu2"]["mode"] == 2
    assert info["cpu2"]["state"] == 1
    assert "integration time: 5000" in said


def test_a_failed_setting_exits_1_with_the_message():
    r = kelvane("set", "--mode", "1", camera=["--control-fault", "32/out:stall"])
    assert r.returncode == 1
    assert "kelvane: setting the mode: Pipe error (-9)" in r.stderr.splitlines()
