"""The device list and the one open camera of the process."""

import collections

from ._errors import KelvaneError, text
from ._library import LOCK, lib

CameraInfo = collections.namedtuple("CameraInfo", "index serial vendor product mcu1_version")
CameraInfo.__doc__ = """A listed camera: list index, serial number, vendor and product name
(the USB string descriptors) and the MCU1 firmware version (bcdDevice)."""

current = None  # the open Camera, or None


def forget_current():
    """Marks the open Camera closed and forgets it (the library closes it itself)."""
    global current
    if current is not None:
        current._open = False
        current = None


def info(index):
    """The CameraInfo of the listed camera at index."""
    return CameraInfo(index, text(lib.ls_getserialnumber(index)), text(lib.ls_getvendorname(index)),
                      text(lib.ls_getproductname(index)), lib.ls_getmcu1version(index))


def enumerate_devices():
    """Rebuilds the device list (ls_enumdevices); raises KelvaneError for a failure."""
    count = lib.ls_enumdevices()
    if count < 0:
        raise KelvaneError(count)


def list_cameras():
    """Lists the attached cameras (ls_enumdevices) and returns a CameraInfo for each.

    Rebuilding the list closes the open camera, as the library does: a Camera object that
    was open is closed afterwards.
    """
    with LOCK:
        forget_current()
        enumerate_devices()
        return [info(i) for i in range(lib.ls_devicecount())]


def current_camera():
    """The open Camera, or None."""
    return current
