"""With no camera attached: nothing is listed and every open fails with the library's code."""

import ctypes

import pytest

import kelvane

pytestmark = pytest.mark.nocamera


def test_lists_nothing():
    assert kelvane.list_cameras() == []


@pytest.mark.parametrize("kwargs", [{}, {"index": 0}, {"serial": "KV0001"}])
def test_open_raises_no_devices_attached(kwargs):
    with pytest.raises(kelvane.KelvaneError) as raised:
        kelvane.Camera.open(**kwargs)
    assert raised.value.code == kelvane.KQ_ERR_NO_DEVICES_ATTACHED
    assert raised.value.message == "KQ_ERR_NO_DEVICES_ATTACHED"
    assert kelvane.current_camera() is None


def test_device_commands_need_an_open_camera():
    status = ctypes.c_ubyte(7)
    assert kelvane.lib.ls_ep6stat(ctypes.byref(status), 100) == kelvane.KQ_ERR_USB_INVALID_HANDLE
    assert status.value == 0


def test_wrong_key_is_refused_before_anything_else():
    key = 0x12345678
    assert kelvane.lib.ls_psy(1, key, 100) == kelvane.KQ_ERR_POWER_SECURITY
