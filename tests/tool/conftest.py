"""Helpers for the end-to-end tests of the kelvane tool, the examples and the installation.

Every program runs as a child of the virtual camera runner, as a user would run it:
    kelvane-virtual-camera [camera options] -- kelvane ...
The paths of the programs come from ctest through the environment.
"""
import contextlib
import os
import signal
import struct
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

TOOL = os.environ.get("KELVANE_TOOL", "kelvane")
VIRTUAL_CAMERA = os.environ.get("KELVANE_VIRTUAL_CAMERA", "kelvane-virtual-camera")
EXAMPLE_C = os.environ.get("KELVANE_EXAMPLE_C", "")
EXAMPLE_CPP = os.environ.get("KELVANE_EXAMPLE_CPP", "")


def environment():
    env = dict(os.environ)
    env["TMPDIR"] = "/tmp"  # umockdev's socket path must stay short
    return env


def under_camera(command, camera=(), timeout=120, cwd=None):
    """Runs command (a list) against virtual cameras set up by the runner options camera."""
    return subprocess.run([VIRTUAL_CAMERA, *camera, "--", *command], capture_output=True, text=True,
                          timeout=timeout, env=environment(), cwd=cwd)


def kelvane(*args, camera=(), timeout=120, cwd=None):
    return under_camera([TOOL, *map(str, args)], camera=camera, timeout=timeout, cwd=cwd)


def shell_under_camera(script, camera=(), timeout=120):
    """Runs a shell script with $K set to the tool: several commands against one camera."""
    env = environment()
    env["K"] = TOOL
    return subprocess.run([VIRTUAL_CAMERA, *camera, "--", "/bin/sh", "-c", script], capture_output=True,
                          text=True, timeout=timeout, env=env)


def png_size(path):
    """(width, height) from a PNG's IHDR chunk; fails unless the file is a PNG."""
    data = Path(path).read_bytes()[:24]
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG"
    assert data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def counter_bytes(count):
    """The virtual camera's counter pattern: 32-bit little-endian words 0, 1, 2, ..."""
    words = (count + 3) // 4
    return struct.pack(f"<{words}I", *range(words))[:count]


def children_of(pid):
    """Process ids of the direct children of pid."""
    found = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        text = (task / "children").read_text().split()
        found.extend(int(p) for p in text)
    return found


def wait_for(condition, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    pytest.fail(f"timed out waiting for {what}")


@pytest.fixture(scope="session")
def h5py():
    """h5py (Debian's python3-h5py), to read HDF5 captures back; a test that takes it is
    skipped, with the reason, where it is missing."""
    return pytest.importorskip("h5py", reason="h5py (python3-h5py) is not installed: HDF5 files are not read back")


@contextlib.contextmanager
def mounted_tmpfs(size):
    """A tmpfs of size (mount's form: "64k", "3m"), mounted for a test and unmounted after
    it; the test is skipped where it cannot be mounted."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mount_point = Path(tempfile.mkdtemp(prefix="kv-disk-", dir="/tmp"))
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(mount_point)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        mount_point.rmdir()
        pytest.skip(f"cannot mount a tmpfs: {mounted.stderr.strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], check=True)
        mount_point.rmdir()
