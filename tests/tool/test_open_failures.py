"""A camera that cannot be opened is explained the same way by every command that opens
one, the view included: the library's code, then the same meaning and try lines."""
import re

import pytest

from conftest import TOOL, kelvane, shell_under_camera, under_camera

# Every command that opens a camera, with arguments that would otherwise run it. A failed
# open ends each of them before it does anything else.
OPENING_COMMANDS = {
    "info": ["info"],
    "set": ["set", "--mode", "1"],
    "capture": ["capture", "--lines", "1", "--pixels", "8", "--progress", "none"],
    "view": ["view", "--pixels", "8", "--port", "0"],
    "spectrum": ["spectrum", "--pixels", "8"],
    "calibrate": ["calibrate", "--lamp", "hg", "--range", "300:600", "--pixels", "8", "--dry-run"],
}
# The commands that open no camera.
OTHER_COMMANDS = {"list"}

# (virtual camera options, selection arguments, first line, words of the meaning and try lines)
CASES = [
    pytest.param(["--locked", "0"], [], "kelvane: opening camera 0: KQ_ERR_NO_DEVICES_ATTACHED (-10001)",
                 ["1 camera is attached but cannot be opened", "mode 0000", "70-kelvane.rules",
                  "udevadm control --reload", "plugdev"], id="node-locked"),
    pytest.param(["--cameras", "0"], [], "kelvane: opening camera 0: KQ_ERR_NO_DEVICES_ATTACHED (-10001)",
                 ["no camera is listed", "plug the camera in", "udev rule"], id="no-camera"),
    pytest.param([], ["--serial", "NOPE"],
                 'kelvane: opening camera with serial number "NOPE": KQ_ERR_SERIAL_NUM_NOT_FOUND (-10003)',
                 ["must match exactly", "1 camera is listed", "kelvane list"], id="unknown-serial"),
]

# A capture holds the camera (its first progress line shows that it streams) while every
# opening command tries to open it; each one's stderr goes to its own file.
IN_USE_SCRIPT = """
"$K" capture --seconds 600 --pixels 256 --progress lines 2>"$DIR/holder.err" &
holder=$!
tries=0
until grep -q "lines" "$DIR/holder.err" 2>/dev/null; do
  tries=$((tries + 1)); [ $tries -gt 2400 ] && { echo "the holder never started"; kill $holder; exit 99; }
  sleep 0.05
done
%s
kill -INT $holder
wait $holder; echo "holder status $?"
"""


def explanation(stderr):
    """The failure's line and the meaning and try lines after it, as (first, [meaning, try]).
    (A capture without -o says first that it drops the data.)"""
    lines = stderr.splitlines()
    at = next((i for i, line in enumerate(lines) if line.startswith("kelvane: opening")), None)
    assert at is not None and len(lines) >= at + 3, stderr
    assert lines[at + 1].startswith("  meaning: ") and lines[at + 2].startswith("  try: "), stderr
    return lines[at], lines[at + 1:at + 3]


def check_same_explanation(stderr_of, first_line, words):
    explained = {name: explanation(stderr) for name, stderr in stderr_of.items()}
    for name, (first, _) in explained.items():
        assert first == first_line, f"{name}: {first!r}"
    reference = explained["info"][1]
    for name, (_, lines) in explained.items():
        assert lines == reference, f"{name} explains otherwise than info:\n{lines}\n{reference}"
    for word in words:
        assert word in "\n".join(reference), f"{word!r} missing from:\n{reference}"


def test_the_table_holds_every_command_that_opens_a_camera():
    r = under_camera([TOOL, "--help"])
    assert r.returncode == 0, r.stderr
    listed = r.stdout[r.stdout.index("Subcommands:"):]
    commands = set(re.findall(r"^\s+(\w+)\s", listed, re.MULTILINE))
    assert commands == set(OPENING_COMMANDS) | OTHER_COMMANDS, commands


@pytest.mark.parametrize("camera, selection, first_line, words", CASES)
def test_every_command_explains_a_failed_open_the_same_way(camera, selection, first_line, words):
    stderr_of = {}
    for name, args in OPENING_COMMANDS.items():
        r = kelvane(*args, *selection, camera=camera, timeout=60)
        assert r.returncode == 1, f"{name}: {r.returncode}\n{r.stdout}{r.stderr}"
        stderr_of[name] = r.stderr
    check_same_explanation(stderr_of, first_line, words)


def test_every_command_explains_a_camera_in_use_the_same_way(tmp_path):
    tries = "\n".join(f'"$K" {" ".join(args)} 2>"$DIR/{name}.err"; echo "{name} status $?"'
                      for name, args in OPENING_COMMANDS.items())
    script = f'DIR="{tmp_path}"\n' + IN_USE_SCRIPT % tries
    r = shell_under_camera(script, camera=["--line-rate", "2000"], timeout=300)
    for name in OPENING_COMMANDS:
        assert f"{name} status 1" in r.stdout, r.stdout + r.stderr
    assert "holder status 130" in r.stdout, r.stdout + (tmp_path / "holder.err").read_text()
    stderr_of = {name: (tmp_path / f"{name}.err").read_text() for name in OPENING_COMMANDS}
    check_same_explanation(stderr_of, "kelvane: opening camera 0: Resource busy (-6)",
                           ["camera in use: another program has this camera open", "fuser -v"])
