"""The package loads the library and declares its C interface exactly as kelvane.h does."""

import _ctypes
import ctypes
import os
import re
import subprocess
import sys

import pytest

import kelvane
from kelvane import _prototypes


HEADER = os.environ.get("KELVANE_HEADER")


def header_text():
    if not HEADER:
        pytest.skip("KELVANE_HEADER not set")
    with open(HEADER) as f:
        return f.read()


def test_loads_the_library_next_to_the_package():
    here = os.path.dirname(os.path.abspath(kelvane.__file__))
    assert kelvane.lib.path == os.path.join(here, "libkelvane.so.1")
    assert kelvane.library_version() == 259


def config_macro(name):
    path = os.environ.get("KELVANE_CONFIG_HEADER")
    if not path:
        pytest.skip("KELVANE_CONFIG_HEADER not set")
    with open(path) as f:
        match = re.search(r"^#define %s\s+(\d+)" % name, f.read(), re.M)
    assert match, name
    return int(match.group(1))


def test_version_and_stream_defaults_are_the_builds():
    major, minor, patch = (int(part) for part in kelvane.__version__.split("."))
    assert (major, minor, patch) == tuple(config_macro("KELVANE_VERSION_" + part)
                                          for part in ("MAJOR", "MINOR", "PATCH"))
    assert kelvane.library_version() == major * 256 + minor
    assert kelvane.DEFAULT_FIFO_SIZE == config_macro("KELVANE_DEFAULT_FIFO_SIZE")
    assert kelvane.DEFAULT_PACKET_LENGTH == config_macro("KELVANE_DEFAULT_PACKET_LENGTH")


def test_declares_all_74_functions():
    assert len(_prototypes.DECLARED) == 74
    assert all(name.startswith("ls_") for name in _prototypes.DECLARED)


def test_every_header_function_is_declared_with_the_header_types():
    lines = [l for l in header_text().splitlines() if l.startswith("KELVANE_API ")]
    header = _prototypes.parse("\n".join(lines))
    assert len(header) == len(lines)  # every KELVANE_API line was read
    for name, types in header.items():
        assert _prototypes.DECLARED.get(name) == types, name


def test_the_library_exports_exactly_the_header_functions():
    lines = [l for l in header_text().splitlines() if l.startswith("KELVANE_API ")]
    header = set(_prototypes.parse("\n".join(lines)))
    assert set(_prototypes.DECLARED) == header
    assert set(kelvane.lib.functions) == header


def test_declared_types_reach_the_functions():
    for name, (result, params) in _prototypes.DECLARED.items():
        function = getattr(kelvane.lib, name)
        assert function.restype is _prototypes.ctypes_of(result), name
        assert function.argtypes == [_prototypes.ctypes_of(p) for p in params], name


def test_a_function_that_the_library_does_not_declare_is_no_attribute():
    with pytest.raises(AttributeError, match="ls_no_such_function"):
        kelvane.lib.ls_no_such_function


def test_a_library_that_lacks_functions_is_refused_at_import_naming_them():
    # Another shared object in the place of libkelvane.so.1 (Python's own _ctypes module)
    # exports none of the functions.
    env = dict(os.environ, KELVANE_LIBRARY=_ctypes.__file__)
    result = subprocess.run([sys.executable, "-B", "-c", "import kelvane"], env=env,
                            capture_output=True, text=True)
    assert result.returncode != 0
    assert "ImportError" in result.stderr
    assert "does not export ls_libversion, ls_enumdevices" in result.stderr


@pytest.mark.parametrize("prototype, expected", [
    ("int ls_a(void);", ("int", [])),
    ("const char *ls_b(int index);", ("const char*", ["int"])),
    ("KELVANE_API int ls_c(unsigned short *type, unsigned short*word2, unsigned int timeout);",
     ("int", ["unsigned short*", "unsigned short*", "unsigned int"])),
    ("void ls_d(unsigned int, void *);", ("void", ["unsigned int", "void*"])),
])
def test_prototype_parser(prototype, expected):
    name = re.search(r"ls_\w+", prototype).group(0)
    assert _prototypes.parse(prototype) == {name: expected}


def test_unsigned_widths():
    assert kelvane.lib.ls_devicecount.restype is ctypes.c_ubyte
    assert kelvane.lib.ls_getmcu1version.restype is ctypes.c_ushort
    assert _prototypes.DECLARED["ls_getminmaxtime"][1][1] == "unsigned int*"
    assert _prototypes.DECLARED["ls_setinttime"][1] == ["unsigned int", "unsigned int"]


def test_result_code_constants_equal_the_header():
    defines = dict(re.findall(r"#define\s+(KQ_\w+)\s+\((-?\d+)\)", header_text()))
    assert defines
    for name, value in defines.items():
        assert getattr(kelvane, name) == int(value), name


@pytest.mark.parametrize("code, message", [
    (0, "SUCCESS"),
    (-10150, "SUCCESS"),
    (-10001, "KQ_ERR_NO_DEVICES_ATTACHED"),
    (-10004, "KQ_ERR_USB_INVALID_HANDLE"),
    (-10201, "KQ_ERROR_SENSOR_TYPE"),
    (-10251, "KQ_ERR_POWER_SECURITY"),
    (-10000, "KQ_ERR_UNKNOWN"),
    (-10163, "KQ_ERR_UNKNOWN"),
    (22, os.strerror(22)),
])
def test_error_strings(code, message):
    assert kelvane.error_string(code) == message


def test_kelvane_error_carries_code_and_library_message():
    error = kelvane.KelvaneError(-10003)
    assert error.code == -10003
    assert error.message == "KQ_ERR_SERIAL_NUM_NOT_FOUND"
    assert str(error) == "KQ_ERR_SERIAL_NUM_NOT_FOUND (-10003)"
    libusb = kelvane.KelvaneError(-4)
    assert libusb.message == kelvane.error_string(-4) != ""


def test_check_raises_for_every_code_but_zero():
    kelvane.check(0)
    for code in (1, -1, -10150, -10251):
        with pytest.raises(kelvane.KelvaneError) as raised:
            kelvane.check(code)
        assert raised.value.code == code


class TestCatalogue:
    def test_entry(self):
        info = kelvane.sensor_info(0x1000)
        assert info == kelvane.SensorInfo(0x1000, "ILX554B", 0xD8, 0x58, 0xC0, 0xC0,
                                          (216, 192, 31, 370, 0, 0, 0, 0), 1053, 2100000000)

    def test_unsigned_32_bit_limit_survives(self):
        info = kelvane.sensor_info(0x1004)
        assert (info.name, info.min_time, info.max_time) == ("TCD1304", 10, 4260000000)

    def test_last_known_code(self):
        assert kelvane.sensor_info(0x1012).name == "S15739-1024"

    @pytest.mark.parametrize("code", [0x0FFF, 0x100C, 0x1011, 0x1013])
    def test_unknown_code_raises(self, code):
        with pytest.raises(kelvane.KelvaneError) as raised:
            kelvane.sensor_info(code)
        assert (raised.value.code, raised.value.message) == (-10201, "KQ_ERROR_SENSOR_TYPE")
        assert kelvane.sensor_name(code) == "-?-"


@pytest.mark.parametrize("status, name", [(8, "I2C_OK"), (7, "I2C_NACK"), (4, "I2C_UNKNOWN"),
                                          (9, "I2C_WAITSTOP"), (255, "I2C_UNKNOWN")])
def test_i2c_status_names(status, name):
    assert kelvane.i2c_status_name(status) == name


def test_stream_settings_while_closed():
    kelvane.initialize(4 * 1024 * 1024, 4096)
    kelvane.set_packet_length(4096)


def test_version_is_the_projects():
    project = os.environ.get("KELVANE_PROJECT_VERSION")
    if not project:
        pytest.skip("KELVANE_PROJECT_VERSION not set")
    assert kelvane.__version__ == project
