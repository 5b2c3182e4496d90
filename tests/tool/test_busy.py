"""One camera, two programs: the virtual camera lets one open file at a time claim the
camera's interface, as the kernel does, so a second program's open fails with libusb's
busy code and the first program's stream goes on untouched."""
from conftest import counter_bytes, shell_under_camera

# Starts a capture in the background and waits for its first progress line (it has the
# camera open and streams); then runs the commands of `during`, stops the
# capture with SIGINT (as Ctrl-C would) and reports both exit statuses.
SCRIPT = """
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


def run(tmp_path, during, camera=("--line-rate", "2000")):
    out = tmp_path / "busy.raw"
    script = f'OUT="{out}"\n' + SCRIPT % during
    r = shell_under_camera(script, camera=list(camera), timeout=300)
    return r, out


def test_a_second_open_while_capturing_says_camera_in_use_and_the_capture_stays_intact(tmp_path):
    r, out = run(tmp_path, '"$K" info; echo "info status $?"')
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

