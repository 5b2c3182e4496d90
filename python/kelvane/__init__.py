"""kelvane: Python access to USB line-scan cameras through libkelvane.so.1.

    >>> import kelvane
    >>> kelvane.list_cameras()
    [CameraInfo(index=0, serial='...', vendor='...', product='...', mcu1_version=...)]
    >>> with kelvane.Camera.open(index=0) as cam:
    ...     cam.integration_time = 1000
    ...     data = cam.lines(100, 2048)        # numpy array, shape (100, 2048), uint16

One camera at a time: the library holds a single camera object for the whole process, and so
does this package. Opening a camera closes the one that was open (its Camera object is closed
and refuses further use), and so does list_cameras(), which rebuilds the device list.

Every failure that the library reports raises KelvaneError with the library's result code and
its own message text. Time-outs are in seconds (float); None means no time limit.

The raw C interface is ``kelvane.lib``: every ls_ function, declared with its C types.
"""

import collections
import ctypes
import time

from ._defaults import FIFO_SIZE as DEFAULT_FIFO_SIZE
from ._defaults import PACKET_LENGTH as DEFAULT_PACKET_LENGTH
from ._defaults import VERSION as __version__
from ._library import Library

__all__ = [
    "KelvaneError", "CameraInfo", "SensorInfo", "Camera", "lib",
    "library_version", "list_cameras", "error_string", "check", "current_camera",
    "initialize", "DEFAULT_FIFO_SIZE", "DEFAULT_PACKET_LENGTH", "set_packet_length", "sensor_info", "sensor_name", "i2c_status_name",
]

lib = Library()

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


def _text(raw):
    """A text of the library (8-bit, Latin-1) as str."""
    return (raw or b"").decode("latin-1")


def _milliseconds(seconds):
    """A time-out in seconds as the library's unsigned milliseconds; None is no limit (0)."""
    if seconds is None:
        return 0
    if seconds < 0:
        raise ValueError("time-out must not be negative")
    return max(1, min(int(round(seconds * 1000)), 0xFFFFFFFF))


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
    return _text(lib.ls_geterrorstring(code))


def check(code):
    """Raises KelvaneError unless code is 0; returns None."""
    if code != 0:
        raise KelvaneError(code)


def library_version():
    """The library's version number (259 is 1.3)."""
    return lib.ls_libversion()


# ---- Device list ----

CameraInfo = collections.namedtuple("CameraInfo", "index serial vendor product mcu1_version")
CameraInfo.__doc__ = """A listed camera: list index, serial number, vendor and product name
(the USB string descriptors) and the MCU1 firmware version (bcdDevice)."""

_current = None  # the open Camera, or None


def _forget_current():
    global _current
    if _current is not None:
        _current._open = False
        _current = None


def _info(index):
    return CameraInfo(index, _text(lib.ls_getserialnumber(index)), _text(lib.ls_getvendorname(index)),
                      _text(lib.ls_getproductname(index)), lib.ls_getmcu1version(index))


def _listed():
    return [_info(i) for i in range(lib.ls_devicecount())]


def list_cameras():
    """Lists the attached cameras (ls_enumdevices) and returns a CameraInfo for each.

    Rebuilding the list closes the open camera, as the library does: a Camera object that
    was open is closed afterwards.
    """
    _forget_current()
    count = lib.ls_enumdevices()
    if count < 0:
        raise KelvaneError(count)
    return _listed()


def current_camera():
    """The open Camera, or None."""
    return _current


# ---- Stream settings ----

def initialize(fifo_size=DEFAULT_FIFO_SIZE, packet_length=DEFAULT_PACKET_LENGTH):
    """Sets the ring-buffer size in bytes (at least 1 MiB) and the bulk transfer length in bytes
    for the next open (ls_initialize); without arguments, the library's defaults. A running
    stream keeps its settings."""
    lib.ls_initialize(fifo_size, packet_length)


def set_packet_length(packet_length):
    """Sets the bulk transfer length for the next open (ls_setpacketlength); raises
    KelvaneError KQ_ERR_DEVICE_ACTIVE while a camera is open."""
    check(lib.ls_setpacketlength(packet_length))


# ---- Sensor catalogue (needs no camera) ----

SensorInfo = collections.namedtuple(
    "SensorInfo", "type name config_mask config_bits mux_mask mux_bits defaults min_time max_time")
SensorInfo.__doc__ = """A sensor of the library's catalogue: type code, name, the ADC
configuration and multiplexer masks with the bits that are always set, the eight default
parameters and the shortest and longest integration time."""


def sensor_name(type_code):
    """The catalogue's name for a sensor type code; "-?-" for a code it does not list."""
    return _text(lib.ls_getsensorname(type_code))


def sensor_info(type_code):
    """The catalogue entry of a sensor type code as SensorInfo; raises KelvaneError
    KQ_ERROR_SENSOR_TYPE for a code that the catalogue does not list."""
    config_mask, config_bits, mux_mask, mux_bits = (ctypes.c_ushort() for _ in range(4))
    defaults = [ctypes.c_ushort() for _ in range(8)]
    min_time, max_time = ctypes.c_uint(), ctypes.c_uint()
    check(lib.ls_getsensorconfigmask(type_code, ctypes.byref(config_mask), ctypes.byref(config_bits)))
    check(lib.ls_getsensormuxmask(type_code, ctypes.byref(mux_mask), ctypes.byref(mux_bits)))
    check(lib.ls_getsensordefaultparameter(type_code, *[ctypes.byref(d) for d in defaults]))
    check(lib.ls_getminmaxtime(type_code, ctypes.byref(min_time), ctypes.byref(max_time)))
    return SensorInfo(type_code, sensor_name(type_code), config_mask.value, config_bits.value,
                      mux_mask.value, mux_bits.value, tuple(d.value for d in defaults),
                      min_time.value, max_time.value)


def i2c_status_name(status):
    """The name of an I2C bridge status byte (ls_geti2cstring), e.g. 8 -> "I2C_OK"."""
    return _text(lib.ls_geti2cstring(status))


# ---- The camera ----

class _i2c_status_attached:
    """Gives a KelvaneError from an I2C transfer the bridge status as ``i2c_status``."""

    def __init__(self, status):
        self.status = status

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        if isinstance(error, KelvaneError):
            error.i2c_status = self.status.value
        return False


def _getter(function, ctype, doc):
    def get(self):
        value = ctype()
        self._call(function, ctypes.byref(value))
        return value.value
    get.__doc__ = doc
    return get


def _register(get_name, set_name, ctype, doc):
    """A property that reads with get_name(out, timeout) and writes with set_name(value, timeout)."""
    def set_(self, value):
        self._call(set_name, value)
    return property(_getter(get_name, ctype, doc), set_, doc=doc)


def _read_only(get_name, ctype, doc):
    return property(_getter(get_name, ctype, doc), doc=doc)


def _triple(single_names, all_name, triple_name, doc):
    """A property of three ADC registers (red, green, blue): reads give a tuple; writes take
    one value for all three channels or a sequence of three."""
    def get(self):
        return tuple(_getter(name, ctypes.c_ushort, "")(self) for name in single_names)

    def set_(self, value):
        if isinstance(value, int):
            self._call(all_name, value)
        else:
            red, green, blue = value
            self._call(triple_name, red, green, blue)
    return property(get, set_, doc=doc)


class Camera:
    """An open camera. Get one with Camera.open(); use it as a context manager to close it.

    The library drives one camera at a time: opening a camera, or list_cameras(), closes the
    camera that was open, and its Camera object then raises KelvaneError
    (KQ_ERR_USB_INVALID_HANDLE) on every use.

    ``timeout`` (seconds, None for no limit) is the USB transfer time-out of every request
    that the camera's methods and properties send. The library fetches CPU2's replies (mode,
    state, integration time and CPU2's other registers) with it held within 1 to 25.5
    seconds, so None gives 1 second there.
    """

    def __init__(self, info, timeout):
        self.info = info
        self.timeout = timeout
        self._open = True

    @classmethod
    def open(cls, index=None, serial=None, *, timeout=1.0):
        """Opens a camera by list index or by serial number (the first listed camera with
        exactly that serial number), and starts its line-data stream. Without either, opens
        the first camera. The device list is built first if it is empty (see list_cameras).

        One camera at a time: the camera that was open is closed first, also when this open
        then fails.
        """
        global _current
        if index is not None and serial is not None:
            raise ValueError("give index or serial, not both")
        _forget_current()
        if lib.ls_devicecount() == 0:
            count = lib.ls_enumdevices()
            if count < 0:
                raise KelvaneError(count)
        if serial is not None:
            check(lib.ls_opendevicebyserial(serial.encode("latin-1")))
        else:
            check(lib.ls_opendevicebyindex(0 if index is None else index))
        camera = cls(_info(lib.ls_currentdeviceindex()), timeout)
        _current = camera
        return camera

    def close(self):
        """Stops the stream and closes the camera (ls_closedevice); unread data is discarded.
        Closing a closed camera does nothing."""
        global _current
        self._open = False
        if _current is self:
            _current = None
            check(lib.ls_closedevice())

    @property
    def closed(self):
        """True once the camera is closed (also by opening another camera)."""
        return not (self._open and _current is self and lib.ls_currentdeviceindex() == self.info.index)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return "<kelvane.Camera %s index=%d serial=%r>" % (state, self.info.index, self.info.serial)

    @property
    def index(self):
        """List index of the camera."""
        return self.info.index

    @property
    def serial(self):
        """Serial number of the camera."""
        return self.info.serial

    def _check_open(self):
        if self.closed:
            raise KelvaneError(KQ_ERR_USB_INVALID_HANDLE)

    def _call(self, name, *args):
        """Calls a camera function with the camera's time-out last; raises on a non-zero code."""
        self._check_open()
        check(getattr(lib, name)(*args, _milliseconds(self.timeout)))

    # ---- Line-data stream ----

    @property
    def available(self):
        """Number of stream bytes waiting in the ring buffer."""
        self._check_open()
        return lib.ls_getpipe(None, 0)

    @property
    def fps(self):
        """Throughput of the stream in bytes per second, as last measured by the library
        (0 during the first second)."""
        self._check_open()
        return lib.ls_getfps()

    def _read_into(self, address, length, timeout):
        """Copies up to length stream bytes to address, waiting for them up to timeout seconds
        in all; returns the number copied."""
        done = 0
        deadline = None if timeout is None else time.monotonic() + timeout
        while done < length:
            count = lib.ls_getpipe(address + done, length - done)
            if count > 0:
                done += count
                continue
            if deadline is None:
                wait = 1000
            else:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                wait = max(1, int(left * 1000))
            lib.ls_waitforpipe(wait)
        return done

    def read(self, n_bytes, timeout=1.0):
        """Reads n_bytes of line data from the stream, oldest first, waiting up to timeout
        seconds in all (None: until they have come). Returns bytes: n_bytes of them, fewer
        only when the time ran out."""
        self._check_open()
        if n_bytes <= 0:
            return b""
        buffer = bytearray(n_bytes)
        view = (ctypes.c_char * n_bytes).from_buffer(buffer)
        done = self._read_into(ctypes.addressof(view), n_bytes, timeout)
        del view
        return bytes(buffer[:done])

    def lines(self, n, pixels, timeout=5.0):
        """Reads n lines of pixels 16-bit little-endian samples each and returns them as a numpy
        array of shape (n, pixels) and dtype uint16. The stream has no line markers: the lines
        are cut from the stream as it comes, so they start on a line boundary when the stream
        did (a fresh open) and every read since took whole lines. Raises
        TimeoutError when the data have not come within timeout seconds; what was read is lost.
        """
        import numpy
        self._check_open()
        data = numpy.empty((n, pixels), dtype="<u2")
        wanted = data.nbytes
        if wanted:
            done = self._read_into(data.ctypes.data, wanted, timeout)
            if done < wanted:
                raise TimeoutError("kelvane: %d of %d bytes of line data within %s s"
                                   % (done, wanted, timeout))
        return data.astype(numpy.uint16, copy=False)

    def wait(self, timeout=1.0):
        """Waits up to timeout seconds for stream data (ls_waitforpipe); returns the number of
        bytes waiting."""
        self._check_open()
        lib.ls_waitforpipe(0xFFFFFFFF if timeout is None else _milliseconds(timeout))
        return lib.ls_getpipe(None, 0)

    def flush(self):
        """Discards the stream bytes waiting in the ring buffer; returns their number. The
        stream then goes on wherever the camera is, not necessarily at a line boundary."""
        self._check_open()
        count = lib.ls_getpipe(None, 0)
        if count > 0:
            self.read(count, timeout=0)
        return count

    # ---- CPU2 registers ----

    integration_time = _register("ls_getinttime", "ls_setinttime", ctypes.c_uint,
                                 "Integration time (CPU2 register 3), unsigned 32-bit.")
    mode = _register("ls_getmode", "ls_setmode", ctypes.c_ubyte,
                     "Mode (CPU2 register 1); the camera keeps its low 2 bits.")
    state = _register("ls_getstate", "ls_setstate", ctypes.c_ubyte,
                      "State (CPU2 register 2); the camera keeps its low bit.")
    cpu2_version = _read_only("ls_getmcu2version", ctypes.c_ushort, "CPU2 firmware version.")
    cpu2_sensor_type = _read_only("ls_getmcu2sensortype", ctypes.c_ushort,
                                  "Sensor type code as CPU2 reports it.")
    cpu2_packet_length = _read_only("ls_getpacketlength", ctypes.c_int,
                                    "CPU2's packet length (register 253; not the host's bulk "
                                    "transfer length).")
    custom_firmware = _read_only("ls_customfirmware", ctypes.c_uint,
                                 "CPU2's custom-firmware indicator (register 252), uninterpreted.")

    # ---- CPU2 firmware update: one step per call; the order is the application's ----

    def cpu2_flash_data(self, data):
        """Sends a piece of firmware data (at most 65535 bytes) to CPU2."""
        data = bytes(data)
        self._call("ls_cpu2flashdata", len(data), ctypes.create_string_buffer(data, len(data)))

    def cpu2_flash_f0(self):
        """Firmware update step F0."""
        self._call("ls_cpu2flash_f0")

    def cpu2_flash_f1(self, value):
        """Firmware update step F1 with a 16-bit value, which CPU2 echoes."""
        self._call("ls_cpu2flash_f1", value)

    def cpu2_flash_f2(self):
        """Firmware update step F2; returns CPU2's 16-bit value."""
        value = ctypes.c_ushort()
        self._call("ls_cpu2flash_f2", ctypes.byref(value))
        return value.value

    def cpu2_flash_f2_lastbyte(self, last_byte):
        """Firmware update step F2 with the last byte; returns CPU2's 16-bit value (65535 when
        CPU2 reports the end)."""
        value = ctypes.c_ushort()
        self._call("ls_cpu2flash_f2_lastbyte", last_byte, ctypes.byref(value))
        return value.value

    # ---- Sensor head ----

    def sensor_record(self):
        """The sensor head's identification record: (sensor type code, second word)."""
        type_code, word2 = ctypes.c_ushort(), ctypes.c_ushort()
        self._call("ls_getsensortype", ctypes.byref(type_code), ctypes.byref(word2))
        return type_code.value, word2.value

    @property
    def sensor_type(self):
        """Sensor type code from the sensor head's identification record."""
        return self.sensor_record()[0]

    @property
    def sensor(self):
        """The catalogue entry (SensorInfo) of the attached sensor head."""
        return sensor_info(self.sensor_type)

    # ---- ADC registers ----

    adc_config = _register("ls_getadcconfig", "ls_setadcconfig", ctypes.c_ushort,
                           "ADC configuration register; writes are masked for the attached sensor.")
    adc_mux = _register("ls_getadcmux", "ls_setadcmux", ctypes.c_ushort,
                        "ADC multiplexer register; writes are masked for the attached sensor.")
    red_gain = _register("ls_getadcpga1", "ls_setadcpga1", ctypes.c_ushort, "Red channel gain.")
    green_gain = _register("ls_getadcpga2", "ls_setadcpga2", ctypes.c_ushort, "Green channel gain.")
    blue_gain = _register("ls_getadcpga3", "ls_setadcpga3", ctypes.c_ushort, "Blue channel gain.")
    red_offset = _register("ls_getadcoffset1", "ls_setadcoffset1", ctypes.c_ushort,
                           "Red channel offset.")
    green_offset = _register("ls_getadcoffset2", "ls_setadcoffset2", ctypes.c_ushort,
                             "Green channel offset.")
    blue_offset = _register("ls_getadcoffset3", "ls_setadcoffset3", ctypes.c_ushort,
                            "Blue channel offset.")
    gains = _triple(("ls_getadcpga1", "ls_getadcpga2", "ls_getadcpga3"), "ls_setadc3xpga",
                    "ls_setadcpga", "ADC gains (red, green, blue); assign one value or three.")
    offsets = _triple(("ls_getadcoffset1", "ls_getadcoffset2", "ls_getadcoffset3"),
                      "ls_setadc3xoffset", "ls_setadcoffset",
                      "ADC offsets (red, green, blue); assign one value or three.")

    _ADC_REGISTERS = ("adc_config", "adc_mux", "red_gain", "green_gain", "blue_gain",
                      "red_offset", "green_offset", "blue_offset")

    def adc_registers(self):
        """All eight ADC registers as a dict, in register order."""
        return {name: getattr(self, name) for name in self._ADC_REGISTERS}

    def save_settings(self):
        """Asks MCU1 to store the current settings in the camera."""
        self._call("ls_savesettings")

    def reset_settings(self):
        """Asks MCU1 to reset the camera's stored settings."""
        self._call("ls_resetsettings")

    # ---- I2C bridge ----

    def i2c_read(self, address, length, *, flash=False):
        """Reads up to length (1 to 64) bytes from the I2C device at address (the 8-bit
        write-address form, 7-bit address shifted left) or, with flash=True, from the I2C flash
        memory. Returns the bytes received, possibly fewer than asked."""
        buffer = ctypes.create_string_buffer(max(length, 1))
        size = ctypes.c_ushort(length)
        status = ctypes.c_ubyte()
        with _i2c_status_attached(status):
            self._call("ls_readi2cflash" if flash else "ls_readi2c", address, buffer,
                       ctypes.byref(size), ctypes.byref(status))
        return buffer.raw[:size.value]

    def i2c_write(self, address, data, *, flash=False):
        """Writes 1 to 64 bytes to the I2C device at address or, with flash=True, to the I2C
        flash memory."""
        data = bytes(data)
        status = ctypes.c_ubyte()
        with _i2c_status_attached(status):
            self._call("ls_writei2cflash" if flash else "ls_writei2c", address,
                       ctypes.create_string_buffer(data, len(data)), len(data),
                       ctypes.byref(status))

    i2c_status = _read_only("ls_geti2cstat", ctypes.c_ubyte,
                            "Status byte of the I2C bridge after the last transfer (8 is I2C_OK; "
                            "see i2c_status_name).")
    i2c_frequency = _register("ls_geti2cfreq", "ls_seti2cfreq", ctypes.c_ubyte,
                              "I2C bus frequency setting, 0 or 1.")

    # ---- Device commands ----

    ep6_status = _read_only("ls_ep6stat", ctypes.c_ubyte, "Status byte of MCU1's line-data endpoint.")
    power_pins = _read_only("ls_getpowerpins", ctypes.c_ubyte, "State of the camera's power pins.")

    def reset_fifo(self):
        """Resets MCU1's FIFO (the host's ring buffer keeps its data)."""
        self._call("ls_resetfifo")

    def code_write_protect(self, setting, key):
        """Switches the code write protection; key is the library's confirmation key."""
        self._call("ls_cwp", setting, key)

    def data_write_protect(self, setting, key):
        """Switches the data write protection; key is the library's confirmation key."""
        self._call("ls_dwp", setting, key)

    def power_supply(self, setting, key):
        """Switches the power supply; key is the library's confirmation key."""
        self._call("ls_psy", setting, key)
