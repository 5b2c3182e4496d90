"""Test set-up: which tests run depends on the cameras that ctest attached.

KELVANE_TEST_CAMERAS is the number of virtual cameras that the test command runs against
(0: none attached). Tests marked `camera` need at least one, tests marked `nocamera` need none.
"""

import os

import pytest

import kelvane

CAMERAS = int(os.environ.get("KELVANE_TEST_CAMERAS", "0"))


def pytest_configure(config):
    config.addinivalue_line("markers", "camera: needs a (virtual) camera attached")
    config.addinivalue_line("markers", "nocamera: needs no camera attached")


def pytest_collection_modifyitems(config, items):
    for item in items:
        if "camera" in item.keywords and CAMERAS == 0:
            item.add_marker(pytest.mark.skip(reason="no camera attached"))
        if "nocamera" in item.keywords and CAMERAS != 0:
            item.add_marker(pytest.mark.skip(reason="cameras are attached"))


def needs(*names):
    """Skips a test while the library under test does not export all these functions yet."""
    missing = [n for n in names if not kelvane.lib.has(n)]
    return pytest.mark.skipif(bool(missing), reason="library lacks " + ", ".join(missing))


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
