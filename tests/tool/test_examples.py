"""The C and C++ examples, as built with the project, against the virtual camera."""
import re

from conftest import EXAMPLE_C, EXAMPLE_CPP, under_camera


def test_c_example_lists_opens_sets_and_reads():
    r = under_camera([EXAMPLE_C, "65536", "2000"])
    assert r.returncode == 0, r.stdout + r.stderr
    assert "1 camera(s) attached" in r.stdout
    assert "serial KV000001" in r.stdout
    assert "read 65536 of 65536 bytes (integration time 2000)" in r.stdout


def test_cpp_example_reads_lines_from_the_camera_chosen_by_serial():
    r = under_camera([EXAMPLE_CPP, "64", "3", "B2"], camera=["--cameras", "2", "--serial", "A1", "--serial", "B2"])
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert [l.split(":")[0] for l in lines] == ["line 0", "line 1", "line 2"]
    assert all(re.fullmatch(r"line \d: min \d+, mean [\d.]+, max \d+", l) for l in lines)


def test_examples_report_a_missing_camera():
    r = under_camera([EXAMPLE_C], camera=["--cameras", "0"])
    assert r.returncode == 1 and "0 camera(s) attached" in r.stdout
    r = under_camera([EXAMPLE_CPP, "64"], camera=["--cameras", "0"])
    assert r.returncode == 1 and "KQ_ERR_NO_DEVICES_ATTACHED (-10001)" in r.stderr
