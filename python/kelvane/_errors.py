"""The library's result codes, KelvaneError and the library's texts."""

from ._library import lib

LIBUSB_ERROR_NO_DEVICE = -4

# ---- Result codes of the library (their names are also their messages) ----
KQ_ERR_NO_DEVICES_ATTACHED = -10001
KQ_ERR_DEVICE_INDEX_OUT_OF_RANGE = -10002
KQ_ERR_SERIAL_NUM_NOT_FOUND = -10003
KQ_ERR_USB_INVALID_HANDLE = -10004
KQ_ERR_DEVICE_ACTIVE = -10005
KQ_ERR_CONTROL_TRANSFER = -10006
KQ_ERR_I2C_INVALID_SIZE = -10051
KQ_ERR_I2C_TRANSFER = -10052
KQ_ERR_SER_INVALID_SIZE = -10053
KQ_ERR_SER_READ_ZERO_LENGTH = -10054
KQ_ERR_LENGTH_FLASH_FILE = -10055
KQ_ERR_OPEN_FLASH_FILE = -10056
KQ_ERR_GET_INVALID_FORMAT = -10057
KQ_ERR_CPU2_REGISTER = -10058
KQ_ERR_CPU2_BASE = -10150
KQ_ERR_CPU2_UNKNOWN_CMD = -10151
KQ_ERR_CPU2_UNKNOWN_SET_CMD = -10152
KQ_ERR_CPU2_UNKNOWN_GET_CMD = -10153
KQ_ERR_CPU2_SET_CMD_PARAM = -10154
KQ_ERR_CPU2_GET_CMD_PARAM = -10155
KQ_ERR_CPU2_SET_CMD_VALUE = -10156
KQ_ERR_CPU2_FLASH_F0_CMD = -10157
KQ_ERR_CPU2_FLASH_F1_CMD = -10158
KQ_ERR_CPU2_FLASH_F1_PARAM = -10159
KQ_ERR_CPU2_FLASH_SIZE = -10160
KQ_ERR_CPU2_FLASH_F2_CMD = -10161
KQ_ERR_CPU2_FLASH_WRITE = -10162
KQ_ERROR_SENSOR_TYPE = -10201
KQ_ERROR_SENSOR_NOT_CONNECTED = -10202
KQ_ERROR_SENSOR_EEP_INVALID = -10203
KQ_ERR_POWER_SECURITY = -10251

# What `from ._errors import *` gives the package's face: the codes (the functions and
# KelvaneError it imports by name).
__all__ = ["LIBUSB_ERROR_NO_DEVICE"] + [name for name in dir() if name.startswith("KQ_")]


def text(raw):
    """A text of the library (8-bit, Latin-1) as str."""
    return (raw or b"").decode("latin-1")


class KelvaneError(Exception):
    """A result code other than 0 from libkelvane.

    ``code`` is the library's result code, ``message`` its text from ls_geterrorstring: the
    C library's strerror for codes of 1 and above, libusb's text for -1 to -9999, and the
    code's name (KQ_ERR_...) for the library's own codes.
    """

    def __init__(self, code, message=None):
        if message is None:
            message = error_string(code)
        self.code = code
        self.message = message
        super().__init__(code, message)

    def __str__(self):
        return "%s (%d)" % (self.message, self.code)


def error_string(code):
    """The library's message for a result code (ls_geterrorstring)."""
    return text(lib.ls_geterrorstring(code))


def check(code):
    """Raises KelvaneError unless code is 0; returns None."""
    if code != 0:
        raise KelvaneError(code)
