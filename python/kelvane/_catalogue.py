"""The library's sensor catalogue and the I2C bridge's status names (no camera needed)."""

import collections
import ctypes

from ._arguments import naming
from ._errors import check, text
from ._library import lib

SensorInfo = collections.namedtuple(
    "SensorInfo", "type name config_mask config_bits mux_mask mux_bits defaults min_time max_time")
SensorInfo.__doc__ = """A sensor of the library's catalogue: type code, name, the ADC
configuration and multiplexer masks with the bits that are always set, the eight default
parameters and the shortest and longest integration time."""


def sensor_name(type_code):
    """The catalogue's name for a sensor type code; "-?-" for a code it does not list."""
    with naming("type_code"):
        return text(lib.ls_getsensorname(type_code))


def sensor_info(type_code):
    """The catalogue entry of a sensor type code as SensorInfo; raises KelvaneError
    KQ_ERROR_SENSOR_TYPE for a code that the catalogue does not list."""
    config_mask, config_bits, mux_mask, mux_bits = (ctypes.c_ushort() for _ in range(4))
    defaults = [ctypes.c_ushort() for _ in range(8)]
    min_time, max_time = ctypes.c_uint(), ctypes.c_uint()
    with naming("type_code"):
        check(lib.ls_getsensorconfigmask(type_code, ctypes.byref(config_mask), ctypes.byref(config_bits)))
        check(lib.ls_getsensormuxmask(type_code, ctypes.byref(mux_mask), ctypes.byref(mux_bits)))
        check(lib.ls_getsensordefaultparameter(type_code, *[ctypes.byref(d) for d in defaults]))
        check(lib.ls_getminmaxtime(type_code, ctypes.byref(min_time), ctypes.byref(max_time)))
    return SensorInfo(type_code, sensor_name(type_code), config_mask.value, config_bits.value,
                      mux_mask.value, mux_bits.value, tuple(d.value for d in defaults),
                      min_time.value, max_time.value)


def i2c_status_name(status):
    """The name of an I2C bridge status byte (ls_geti2cstring), e.g. 8 -> "I2C_OK"."""
    return text(lib.ls_geti2cstring(status))
