"""Integer arguments are checked against their C types before any call: a number that does not
fit raises RangeError (an OverflowError and a ValueError) naming the argument, and the camera
is left as it was. Without the check ctypes cuts the number to the width of its type."""


import numpy
import pytest

import kelvane
from kelvane import _prototypes


# (what is called, the name that the error must give)
OUT_OF_RANGE = [
    (lambda cam: kelvane.Camera.open(index=2**32), "index"),
    (lambda cam: kelvane.Camera.open(index=-2**31 - 1), "index"),
    (lambda cam: setattr(cam, "integration_time", 2**32 + 5), "integration_time"),
    (lambda cam: setattr(cam, "integration_time", -1), "integration_time"),
    (lambda cam: setattr(cam, "mode", 256), "mode"),
    (lambda cam: setattr(cam, "state", -1), "state"),
    (lambda cam: setattr(cam, "red_gain", 65536), "red_gain"),
    (lambda cam: setattr(cam, "adc_config", 2**16 + 0x58), "adc_config"),
    (lambda cam: setattr(cam, "gains", 65536), "gains"),
    (lambda cam: setattr(cam, "gains", numpy.uint32(65536)), "gains"),  # numpy's integers too
    (lambda cam: setattr(cam, "integration_time", numpy.int64(-1)), "integration_time"),
    (lambda cam: setattr(cam, "offsets", (1, 2, 65536)), "offsets (blue)"),
    (lambda cam: setattr(cam, "i2c_frequency", 257), "i2c_frequency"),
    (lambda cam: cam.i2c_write(0xA0, bytes(65537)), "len(data)"),
    (lambda cam: cam.i2c_write(0xA0 + 256, b"\x00"), "address"),
    (lambda cam: cam.i2c_read(0xA0, 65536), "length"),
    (lambda cam: cam.i2c_read(0xA0, -1, flash=True), "length"),
    (lambda cam: cam.cpu2_flash_data(bytes(65539)), "len(data)"),
    (lambda cam: cam.cpu2_flash_f1(65536), "value"),
    (lambda cam: cam.cpu2_flash_f2_lastbyte(256), "last_byte"),
    (lambda cam: cam.code_write_protect(1, 2**32), "key"),
    (lambda cam: cam.power_supply(-1, 0), "setting"),
    (lambda cam: kelvane.initialize(2**31, 4096), "fifo_size"),
    (lambda cam: kelvane.initialize(4 << 20, -2**31 - 1), "packet_length"),
    (lambda cam: kelvane.set_packet_length(2**31), "packet_length"),
    (lambda cam: kelvane.sensor_name(0x10000), "type_code"),
    (lambda cam: kelvane.sensor_info(-1), "type_code"),
    (lambda cam: kelvane.error_string(2**31), "code"),
    (lambda cam: kelvane.i2c_status_name(256), "status"),
    (lambda cam: kelvane.lib.ls_setinttime(2**32, 1000), "inttime"),  # the raw interface too
    (lambda cam: kelvane.lib.ls_getpipe(None, 2**31), "length"),
]


@pytest.mark.camera
@pytest.mark.parametrize("call, argument", OUT_OF_RANGE)
def test_out_of_range_argument_is_refused_by_name(camera, call, argument):
    before = camera.integration_time, camera.adc_registers()
    with pytest.raises(kelvane.RangeError) as raised:
        call(camera)
    assert isinstance(raised.value, OverflowError) and isinstance(raised.value, ValueError)
    assert str(raised.value).startswith(argument + " = ")
    assert raised.value.argument == argument
    # Nothing was sent: the camera that was open stays open, with its settings.
    assert not camera.closed
    assert (camera.integration_time, camera.adc_registers()) == before


# Counts of the package's own: below their least they would read nothing (stream(0, n) gave
# empty blocks in a busy loop). (what is called, the argument the error must name)
NOT_A_COUNT = [
    (lambda cam: next(cam.stream(0, 10)), "pixels"),
    (lambda cam: cam.stream(-1, 10), "pixels"),  # refused at the call, before the first block
    (lambda cam: next(cam.stream(16, 0)), "lines_per_block"),
    (lambda cam: cam.lines(5, 0), "pixels"),
    (lambda cam: cam.lines(-1, 16), "n"),
    (lambda cam: cam.discard_stale(0), "pixels"),
    (lambda cam: cam.discard_stale(16, settle_lines=-1), "settle_lines"),
]


@pytest.mark.camera
@pytest.mark.parametrize("call, argument", NOT_A_COUNT)
def test_a_count_below_its_least_is_refused_by_name(camera, call, argument):
    with pytest.raises(ValueError, match="^%s must be " % argument):
        call(camera)
    assert not camera.closed


@pytest.mark.camera
def test_edges_of_the_types_pass(camera):
    # The largest and smallest that CPU2 takes, past the sensor's limits (force skips them).
    camera.set_integration_time(2**32 - 1, force=True)
    camera.set_integration_time(1, force=True)
    assert camera.integration_time == 1
    camera.red_gain = 0
    camera.gains = numpy.uint16(7)            # one numpy integer for the three channels
    assert camera.gains == (7, 7, 7)
    kelvane.sensor_name(0xFFFF)
    assert kelvane.error_string(-2**31)      # the smallest int


@pytest.mark.camera
@pytest.mark.parametrize("value", [1.5, "5", None])
def test_a_non_integer_is_refused(camera, value):
    with pytest.raises(TypeError, match="ls_setinttime"):
        camera.integration_time = value


@pytest.mark.parametrize("c_type, low, high", [
    ("int", -2**31, 2**31 - 1), ("unsigned int", 0, 2**32 - 1),
    ("unsigned short", 0, 65535), ("unsigned char", 0, 255),
])
def test_ranges_match_the_ctypes_widths(c_type, low, high):
    assert _prototypes.INTEGER_RANGES[c_type] == (low, high)
    ctype = _prototypes.ctypes_of(c_type)
    # Each limit survives ctypes unchanged; one beyond it would not.
    assert ctype(low).value == low and ctype(high).value == high
    assert ctype(high + 1).value != high + 1
    for value in (low - 1, high + 1):
        with pytest.raises(kelvane.RangeError):
            _prototypes.check_value("ls_x", "x", c_type, value)


def test_every_integer_parameter_has_a_name():
    for name, (result, types) in _prototypes.DECLARED.items():
        names = _prototypes.NAMES[name]
        assert len(names) == len(types), name
        assert not any(n.startswith("arg") for n in names), name
