"""Test set-up: which tests run depends on the cameras that ctest attached.

KELVANE_TEST_CAMERAS is the number of virtual cameras that the test command runs against
(0: none attached). Tests marked `camera` need at least one, tests marked `nocamera` need none.
KELVANE_TEST_UNPLUG_AFTER > 0: the cameras are unplugged after that many bytes of line data;
only the tests marked `unplug` run then (with -m unplug).
KELVANE_TEST_SETUP names a camera set-up of its own (`interrupt`, `spectrum`, `venv`, `linerate`): only the
tests marked with that name run then; tests marked with one of these names run only there.
"""

import os

import pytest

import kelvane

CAMERAS = int(os.environ.get("KELVANE_TEST_CAMERAS", "0"))
UNPLUG = int(os.environ.get("KELVANE_TEST_UNPLUG_AFTER", "0")) > 0
SETUP = os.environ.get("KELVANE_TEST_SETUP", "")
SETUPS = ("interrupt", "spectrum", "venv", "linerate")


def pytest_configure(config):
    config.addinivalue_line("markers", "camera: needs a (virtual) camera attached")
    config.addinivalue_line("markers", "nocamera: needs no camera attached")
    config.addinivalue_line("markers", "unplug: needs a camera that is unplugged while streaming")
    config.addinivalue_line("markers", "interrupt: a child process is interrupted after an unplug")
    config.addinivalue_line("markers", "spectrum: needs a camera streaming the spectrum pattern")
    config.addinivalue_line("markers", "venv: installs the package into a virtual environment")
    config.addinivalue_line("markers", "linerate: needs a camera whose line rate follows its integration time")


def pytest_collection_modifyitems(config, items):
    for item in items:
        if "camera" in item.keywords and CAMERAS == 0:
            item.add_marker(pytest.mark.skip(reason="no camera attached"))
        if "nocamera" in item.keywords and CAMERAS != 0:
            item.add_marker(pytest.mark.skip(reason="cameras are attached"))
        if ("unplug" in item.keywords) != UNPLUG:
            item.add_marker(pytest.mark.skip(reason="unplug tests run in their own camera set-up"))
        setup = next((s for s in SETUPS if item.get_closest_marker(s)), "")
        if setup != SETUP:
            item.add_marker(pytest.mark.skip(reason="runs in the set-up %r" % (setup or "plain")))


@pytest.fixture(autouse=True)
def nothing_open_afterwards():
    """Every test leaves no camera open, so that tests do not see each other's state."""
    yield
    camera = kelvane.current_camera()
    if camera is not None:
        camera.close()
    assert kelvane.lib.ls_currentdeviceindex() == -1


@pytest.fixture
def camera():
    with kelvane.Camera.open(index=0) as cam:
        yield cam
