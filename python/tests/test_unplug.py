"""The camera is unplugged after KELVANE_TEST_UNPLUG_AFTER bytes of line data (one unplug per
run of the virtual camera, so this is one test): what came before is still read whole, then
reads come back short, lines() times out, and the camera closes quietly."""

import os
import struct

import pytest

import kelvane


UNPLUG_AFTER = int(os.environ.get("KELVANE_TEST_UNPLUG_AFTER", "0"))

pytestmark = pytest.mark.unplug


def test_stream_ends_at_the_unplug():
    with kelvane.Camera.open(index=0) as camera:
        data = camera.read(UNPLUG_AFTER + 4096, timeout=2.0)
        assert 0 < len(data) <= UNPLUG_AFTER
        first = struct.unpack_from("<I", data)[0]
        words = len(data) // 4
        assert data[:words * 4] == struct.pack("<%dI" % words, *range(first, first + words))
        assert camera.read(1, timeout=0.2) == b""
        with pytest.raises(TimeoutError, match="0 of 2048 bytes"):
            camera.lines(1, 1024, timeout=0.2)
        assert camera.available == 0
        assert camera.wait(timeout=0.2) == 0
    # The block ends quietly: the library's result of releasing the gone camera's
    # interface is no reason to raise, and the camera is closed all the same.
    assert camera.closed and kelvane.current_camera() is None
    assert kelvane.lib.ls_currentdeviceindex() == -1
    camera.close()  # closing a closed camera does nothing
