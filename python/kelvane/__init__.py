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

Numbers are never cut to fit: an integer argument that its C parameter cannot hold (a negative
value where the library takes an unsigned one, an index of 2**32, 65537 bytes for a 16-bit
length) raises RangeError, which is both an OverflowError and a ValueError, naming the argument,
before anything reaches the library.

Threads: the library must be called from one thread at a time, and ctypes lets other Python
threads run while a C function runs. So every call into the library, also through
``kelvane.lib``, holds one lock of the package (``kelvane.LOCK``, re-entrant). Waits for line
data (read, lines, wait, stream) hold it for at most WAIT_SLICE seconds at a time and let other
threads in between; so a listing or an open from another thread waits at most that long, and
Ctrl-C ends every wait without a time limit. A thread that needs several calls to happen
together (nothing from another thread in between) holds ``kelvane.LOCK`` around them.
A child process forked while another thread held the lock finds it free (the library gives the
child no camera: the parent's counts as closed there).

The raw C interface is ``kelvane.lib``: every ls_ function, declared with its C types.
"""

import collections
import contextlib
import ctypes
import math
import signal
import threading
import time

from ._defaults import FIFO_SIZE as DEFAULT_FIFO_SIZE
from ._defaults import PACKET_LENGTH as DEFAULT_PACKET_LENGTH
from ._defaults import VERSION as __version__
from ._library import LOCK, Library
from . import _prototypes
from ._prototypes import RangeError

__all__ = [
    "KelvaneError", "CameraInfo", "SensorInfo", "Camera", "lib",
    "library_version", "list_cameras", "error_string", "check", "current_camera",
    "initialize", "DEFAULT_FIFO_SIZE", "DEFAULT_PACKET_LENGTH", "set_packet_length", "sensor_info",
    "sensor_name", "i2c_status_name", "RangeError", "LOCK", "WAIT_SLICE", "__version__",
]

# Longest time (seconds) that a wait for line data holds LOCK in one piece.
WAIT_SLICE = 0.1

# Most bytes that one ls_getpipe call takes: its length is a C int.
MAX_PIECE = 2**31 - 1

LIBUSB_ERROR_NO_DEVICE = -4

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


def _seconds(seconds):
    """A time-out in seconds, checked: None or infinity is no limit (None)."""
    if seconds is None:
        return None
    if math.isnan(seconds) or seconds < 0:
        raise ValueError("time-out must be a number of seconds, 0 or more, not %r" % seconds)
    return None if math.isinf(seconds) else seconds


def _at_least(value, least, name):
    """value, an integer count (pixels, lines), checked to be least or more: a ValueError
    naming the argument otherwise (a count of 0 pixels would read nothing, for ever)."""
    if value < least:
        raise ValueError("%s must be %d or more, not %r" % (name, least, value))
    return value


def _milliseconds(seconds):
    """A USB transfer time-out in seconds as the library's unsigned milliseconds; None is no
    limit (0). Longer time-outs than the type holds are cut to its largest value."""
    seconds = _seconds(seconds)
    if seconds is None:
        return 0
    return max(1, min(int(round(seconds * 1000)), 0xFFFFFFFF))


@contextlib.contextmanager
def _naming(names):
    """Gives a RangeError of the calls inside the application's name for the argument: names
    is that name (for every parameter) or a dict from C parameter names to names."""
    try:
        yield
    except RangeError as error:
        name = names if isinstance(names, str) else names.get(error.parameter)
        if name is None:
            raise
        raise error.named(name) from None


class _InterruptHeldBack:
    """Holds a Ctrl-C back until the block has ended, then raises it as usual. A copy out of
    the ring buffer and the count of what it copied belong together: a KeyboardInterrupt
    between the two (Python raises it as soon as the C call has returned) would lose the
    bytes copied. Only the main thread receives KeyboardInterrupt, and only a Python-level
    SIGINT handler raises one; elsewhere this does nothing."""

    def __init__(self):
        self.previous = None
        self.caught = None

    def _note(self, signum, frame):
        self.caught = (signum, frame)

    def __enter__(self):
        self.previous = None
        self.caught = None
        if threading.current_thread() is threading.main_thread():
            handler = signal.getsignal(signal.SIGINT)
            if callable(handler):
                signal.signal(signal.SIGINT, self._note)
                self.previous = handler
        return self

    def __exit__(self, kind, error, traceback):
        if self.previous is not None:
            previous, self.previous = self.previous, None
            signal.signal(signal.SIGINT, previous)
            if self.caught is not None:
                previous(*self.caught)
        return False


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
    with LOCK:
        _forget_current()
        count = lib.ls_enumdevices()
        if count < 0:
            raise KelvaneError(count)
        return _listed()


def current_camera():
    """The open Camera, or None."""
    return _current


# ---- Stream settings ----

# The bulk transfer length that the next open uses, as set through this package (the library's
# default until then); the stream's reader thread transfers at least 2048 bytes at a time.
_packet_length = DEFAULT_PACKET_LENGTH


def initialize(fifo_size=DEFAULT_FIFO_SIZE, packet_length=DEFAULT_PACKET_LENGTH):
    """Sets the ring-buffer size in bytes (at least 1 MiB) and the bulk transfer length in bytes
    for the next open (ls_initialize); without arguments, the library's defaults. A running
    stream keeps its settings."""
    global _packet_length
    with LOCK, _naming({"fifosize": "fifo_size", "packetlength": "packet_length"}):
        lib.ls_initialize(fifo_size, packet_length)
        _packet_length = packet_length


def set_packet_length(packet_length):
    """Sets the bulk transfer length for the next open (ls_setpacketlength); raises
    KelvaneError KQ_ERR_DEVICE_ACTIVE while a camera is open."""
    global _packet_length
    with LOCK, _naming("packet_length"):
        check(lib.ls_setpacketlength(packet_length))
        _packet_length = packet_length


# ---- Sensor catalogue (needs no camera) ----

SensorInfo = collections.namedtuple(
    "SensorInfo", "type name config_mask config_bits mux_mask mux_bits defaults min_time max_time")
SensorInfo.__doc__ = """A sensor of the library's catalogue: type code, name, the ADC
configuration and multiplexer masks with the bits that are always set, the eight default
parameters and the shortest and longest integration time."""


def sensor_name(type_code):
    """The catalogue's name for a sensor type code; "-?-" for a code it does not list."""
    with _naming("type_code"):
        return _text(lib.ls_getsensorname(type_code))


def sensor_info(type_code):
    """The catalogue entry of a sensor type code as SensorInfo; raises KelvaneError
    KQ_ERROR_SENSOR_TYPE for a code that the catalogue does not list."""
    config_mask, config_bits, mux_mask, mux_bits = (ctypes.c_ushort() for _ in range(4))
    defaults = [ctypes.c_ushort() for _ in range(8)]
    min_time, max_time = ctypes.c_uint(), ctypes.c_uint()
    with _naming("type_code"):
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


class _Register:
    """A camera setting that reads with get_name(out, timeout) and, unless set_name is None,
    writes with set_name(value, timeout). A value out of the C type's range raises
    RangeError under the attribute's name."""

    def __init__(self, get_name, set_name, ctype, doc):
        self.get_name, self.set_name, self.ctype = get_name, set_name, ctype
        self.__doc__ = doc
        self.name = get_name

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, camera, owner=None):
        if camera is None:
            return self
        value = self.ctype()
        camera._call(self.get_name, ctypes.byref(value))
        return value.value

    def __set__(self, camera, value):
        if self.set_name is None:
            raise AttributeError("%s cannot be set" % self.name)
        with _naming(self.name):
            camera._call(self.set_name, value)


def _read_only(get_name, ctype, doc):
    return _Register(get_name, None, ctype, doc)


class _Triple:
    """A setting of three ADC registers (red, green, blue): reads give a tuple; writes take
    one value for all three channels or a sequence of three."""

    def __init__(self, single_names, all_name, triple_name, doc):
        self.single_names, self.all_name, self.triple_name = single_names, all_name, triple_name
        self.__doc__ = doc
        self.name = all_name

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, camera, owner=None):
        if camera is None:
            return self
        values = []
        for name in self.single_names:
            value = ctypes.c_ushort()
            camera._call(name, ctypes.byref(value))
            values.append(value.value)
        return tuple(values)

    def __set__(self, camera, value):
        if hasattr(value, "__index__"):  # one integer of any kind (also numpy's) for all three
            with _naming(self.name):
                camera._call(self.all_name, value)
        else:
            red, green, blue = value
            with _naming({c: "%s (%s)" % (self.name, c) for c in ("red", "green", "blue")}):
                camera._call(self.triple_name, red, green, blue)


class Camera:
    """An open camera. Get one with Camera.open(); use it as a context manager to close it.

    The library drives one camera at a time: opening a camera, or list_cameras(), closes the
    camera that was open, and its Camera object then raises KelvaneError
    (KQ_ERR_USB_INVALID_HANDLE) on every use.

    ``timeout`` (seconds, None for no limit) is the USB transfer time-out of every request
    that the camera's methods and properties send. The library fetches CPU2's replies (mode,
    state, integration time and CPU2's other registers) with it held within 1 to 25.5
    seconds, so None gives 1 second there.

    The line data: the camera's stream has no line markers, so a line is 2 * pixels bytes
    counted from the start of the stream, which the camera begins on a line boundary at the
    open. The Camera object keeps what it has taken from the library's ring buffer and not yet
    handed out (after a time-out of lines(), or an interrupted read), and hands it out first,
    so that no byte is lost or handed out twice and lines stay on their boundaries as long as
    every read takes whole lines.
    """

    def __init__(self, info, timeout, packet_length):
        self.info = info
        self.timeout = timeout
        self._open = True
        self._packet_length = max(2048, packet_length)  # the stream's transfer length
        self._taken = 0              # stream bytes taken from the ring buffer since the open
        self._pending = bytearray()  # of them, those not yet handed out, oldest first
        self._discard_until = 0      # stream position before which every byte is dropped
        self._scratch = None         # where dropped bytes are copied to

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
        with LOCK:
            if index is not None:
                # Refused before anything changes, as every call refuses it.
                _prototypes.check_value("ls_opendevicebyindex", "index", "int", index)
            _forget_current()
            if lib.ls_devicecount() == 0:
                count = lib.ls_enumdevices()
                if count < 0:
                    raise KelvaneError(count)
            if serial is not None:
                check(lib.ls_opendevicebyserial(serial.encode("latin-1")))
            else:
                check(lib.ls_opendevicebyindex(0 if index is None else index))
            camera = cls(_info(lib.ls_currentdeviceindex()), timeout, _packet_length)
            _current = camera
            return camera

    def close(self):
        """Stops the stream and closes the camera (ls_closedevice); unread data is discarded.
        Closing a closed camera does nothing. A camera that was unplugged closes quietly (the
        library cannot release a device that is gone); any other failure to release the
        camera raises KelvaneError, and the camera is closed all the same."""
        global _current
        with LOCK:
            self._open = False
            self._pending = bytearray()
            if _current is self:
                _current = None
                code = lib.ls_closedevice()
                if code != LIBUSB_ERROR_NO_DEVICE:
                    check(code)

    @property
    def closed(self):
        """True once the camera is closed (also by opening another camera)."""
        with LOCK:
            return not (self._open and _current is self
                        and lib.ls_currentdeviceindex() == self.info.index)

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        if kind is None:
            self.close()
        else:
            # The error that ends the block is the one to see, not a failure to close.
            try:
                self.close()
            except KelvaneError:
                pass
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
        timeout = _milliseconds(self.timeout)
        with LOCK:
            self._check_open()
            check(getattr(lib, name)(*args, timeout))

    # ---- Line-data stream ----

    @property
    def available(self):
        """Number of stream bytes that a read gets without waiting: those the Camera object
        keeps and those waiting in the ring buffer, less any still to be discarded."""
        with LOCK:
            self._check_open()
            end = self._taken + lib.ls_getpipe(None, 0)
            return max(0, end - max(self._next(), self._discard_until))

    @property
    def fps(self):
        """Throughput of the stream in bytes per second, as last measured by the library
        (0 during the first second)."""
        with LOCK:
            self._check_open()
            return lib.ls_getfps()

    def _next(self):
        """Stream position of the next byte to hand out."""
        return self._taken - len(self._pending)

    def _keep(self, address, count):
        """Puts count bytes handed out at address back in front of the kept bytes."""
        if count > 0:
            with LOCK:
                self._pending[0:0] = ctypes.string_at(address, count)

    def _drop_stale(self):
        """Drops the bytes before _discard_until, first from the kept bytes, then from the ring
        buffer, as far as they have come; True when none are left to drop."""
        stale = self._discard_until - self._next()
        if stale <= 0:
            return True
        kept = min(stale, len(self._pending))
        del self._pending[:kept]
        stale -= kept
        if self._scratch is None:
            self._scratch = ctypes.create_string_buffer(1 << 20)
        while stale > 0:
            with _InterruptHeldBack():
                count = lib.ls_getpipe(self._scratch, min(stale, len(self._scratch)))
                if count > 0:
                    self._taken += count
                    stale -= count
            if count <= 0:
                return False
        return True

    def _wait_slice(self, deadline, stop):
        """Waits one slice for stream data; False when the time or the stop has come."""
        if stop is not None and stop.is_set():
            return False
        slice_ = WAIT_SLICE
        if deadline is not None:
            slice_ = min(slice_, deadline - time.monotonic())
            if slice_ <= 0:
                return False
        with LOCK:
            self._check_open()
            lib.ls_waitforpipe(max(1, int(slice_ * 1000)))
        return True

    def _read_into(self, address, length, timeout, stop=None):
        """Copies up to length stream bytes to address, the kept ones first, waiting for them up
        to timeout seconds in all (None: no limit) or until stop (a threading.Event) is set;
        returns the number copied. Waits in slices of WAIT_SLICE, holding LOCK only during a
        slice, so that other threads get their calls in and Ctrl-C ends the wait. When the
        read ends by an exception (Ctrl-C, the camera closed), the bytes copied are kept for
        the next read."""
        timeout = _seconds(timeout)
        deadline = None if timeout is None else time.monotonic() + timeout
        done = 0
        try:
            while done < length:
                with LOCK:
                    self._check_open()
                    if self._drop_stale():
                        if self._pending:
                            count = min(length - done, len(self._pending))
                            ctypes.memmove(address + done, bytes(self._pending[:count]), count)
                            del self._pending[:count]
                            done += count
                            continue
                        with _InterruptHeldBack():
                            count = lib.ls_getpipe(address + done, min(length - done, MAX_PIECE))
                            if count > 0:
                                self._taken += count
                                done += count
                        if count > 0:
                            continue
                if not self._wait_slice(deadline, stop):
                    break
        except BaseException:
            self._keep(address, done)
            raise
        return done

    def read(self, n_bytes, timeout=1.0):
        """Reads n_bytes of line data from the stream, oldest first, waiting up to timeout
        seconds in all (None: until they have come; Ctrl-C ends the wait). Returns bytes:
        n_bytes of them, fewer only when the time ran out."""
        self._check_open()
        if n_bytes <= 0:
            return b""
        buffer = bytearray(n_bytes)
        view = (ctypes.c_char * n_bytes).from_buffer(buffer)
        try:
            done = self._read_into(ctypes.addressof(view), n_bytes, timeout)
        finally:
            del view
        del buffer[done:]
        return bytes(buffer)

    def lines(self, n, pixels, timeout=5.0):
        """Reads n lines of pixels 16-bit little-endian samples each and returns them as a numpy
        array of shape (n, pixels) and dtype uint16. Lines are cut from the stream as it comes:
        they start on a line boundary as long as every read since the open took whole lines
        (of this length). Raises TimeoutError when the data have not come within timeout
        seconds (None: no limit; Ctrl-C ends the wait); the bytes read until then stay with
        the Camera object and start the next read, so nothing is lost and nothing shifts.
        """
        import numpy
        _at_least(n, 0, "n")
        _at_least(pixels, 1, "pixels")
        self._check_open()
        data = numpy.empty((n, pixels), dtype="<u2")
        wanted = data.nbytes
        if wanted:
            address = data.ctypes.data
            done = self._read_into(address, wanted, timeout)
            if done < wanted:
                self._keep(address, done)
                raise TimeoutError("kelvane: %d of %d bytes of line data within %s s; "
                                   "they start the next read" % (done, wanted, timeout))
        return data.astype(numpy.uint16, copy=False)

    def stream(self, pixels, lines_per_block=100, timeout=None, stop=None):
        """A generator of line data: yields numpy arrays of shape (lines_per_block, pixels),
        dtype uint16, one after the other from the stream without a gap, until it is stopped:
        by leaving the loop (or closing the generator), by setting stop (a threading.Event,
        from any thread), or by closing the camera. timeout (seconds, None: no limit) is the
        longest wait for one block: TimeoutError when it passes, and the bytes of the
        unfinished block stay for the next read. Ctrl-C ends a wait. pixels and
        lines_per_block below 1 raise ValueError at the call."""
        _at_least(pixels, 1, "pixels")
        _at_least(lines_per_block, 1, "lines_per_block")
        return self._blocks(pixels, lines_per_block, timeout, stop)

    def _blocks(self, pixels, lines_per_block, timeout, stop):
        """The generator behind stream()."""
        import numpy
        while not (stop is not None and stop.is_set()):
            block = numpy.empty((lines_per_block, pixels), dtype="<u2")
            address = block.ctypes.data
            try:
                done = self._read_into(address, block.nbytes, timeout, stop)
            except KelvaneError:
                if self.closed:
                    return
                raise
            if done < block.nbytes:
                self._keep(address, done)
                if stop is not None and stop.is_set():
                    return
                raise TimeoutError("kelvane: %d of %d bytes of a block within %s s"
                                   % (done, block.nbytes, timeout))
            yield block.astype(numpy.uint16, copy=False)

    def wait(self, timeout=1.0):
        """Waits up to timeout seconds (None: no limit) for stream data; returns the number of
        bytes that a read gets without waiting (see available). Waits in slices, so Ctrl-C
        ends it; after an unplug no data come, and a wait without limit lasts until Ctrl-C."""
        timeout = _seconds(timeout)
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            with LOCK:
                self._check_open()
                self._drop_stale()
                count = self.available
                if count > 0:
                    return count
            if not self._wait_slice(deadline, None):
                return self.available

    def flush(self):
        """Discards the stream bytes kept by the Camera object and those waiting in the ring
        buffer; returns their number. The stream then goes on wherever the camera is, not
        necessarily at a line boundary (discard_stale keeps the boundaries)."""
        with LOCK:
            count = self.available
            if count > 0:
                self.read(count, timeout=0)
            return count

    def discard_stale(self, pixels, settle_lines=1):
        """Drops the lines that the camera may have begun before a settings change, and returns
        the number of bytes dropped; call it right after the change. The lines kept
        start on line boundaries (2 * pixels bytes, counted from the open).

        When a change took effect: a line has the new settings when the camera began it after
        the call that set the last of them returned (the camera acknowledged it). Lines begun
        earlier are still on their way at that moment: those in the ring buffer (and those the
        Camera object keeps), and those in the bulk transfer that the stream's reader thread
        has under way (one transfer length of the open). Those bytes are dropped, up to the
        next line boundary, and settle_lines whole lines more, for the line the sensor was
        integrating (raise it for a camera that buffers lines of its own). This is the rule of
        `kelvane capture` and its --settle-lines. The bytes are dropped as they come, by the
        reads that follow; no read hands out one of them.
        """
        line = 2 * _at_least(pixels, 1, "pixels")
        _at_least(settle_lines, 0, "settle_lines")
        with LOCK:
            self._check_open()
            end = self._taken + lib.ls_getpipe(None, 0) + self._packet_length
            end = (-(-end // line) + settle_lines) * line
            self._discard_until = max(self._discard_until, end)
            dropped = max(0, self._discard_until - self._next())
            self._drop_stale()
            return dropped

    def apply_settings(self, pixels, *, integration_time=None, mode=None, state=None,
                       gains=None, offsets=None, settle_lines=1):
        """Sets the given settings (as the attributes of the same names), each acknowledged by
        the camera before the next, then drops the lines begun before the change (see
        discard_stale), so that the reads that follow give only lines taken with the new
        settings. Returns the number of bytes dropped."""
        changes = [("integration_time", integration_time), ("mode", mode), ("state", state),
                   ("gains", gains), ("offsets", offsets)]
        with LOCK:
            for name, value in changes:
                if value is not None:
                    setattr(self, name, value)
            return self.discard_stale(pixels, settle_lines)

    # ---- CPU2 registers ----

    integration_time = _Register("ls_getinttime", "ls_setinttime", ctypes.c_uint,
                                 "Integration time (CPU2 register 3), unsigned 32-bit.")
    mode = _Register("ls_getmode", "ls_setmode", ctypes.c_ubyte,
                     "Mode (CPU2 register 1); the camera keeps its low 2 bits.")
    state = _Register("ls_getstate", "ls_setstate", ctypes.c_ubyte,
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
        with _naming("len(data)"):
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
        with _naming("last_byte"):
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

    adc_config = _Register("ls_getadcconfig", "ls_setadcconfig", ctypes.c_ushort,
                           "ADC configuration register; writes are masked for the attached sensor.")
    adc_mux = _Register("ls_getadcmux", "ls_setadcmux", ctypes.c_ushort,
                        "ADC multiplexer register; writes are masked for the attached sensor.")
    red_gain = _Register("ls_getadcpga1", "ls_setadcpga1", ctypes.c_ushort, "Red channel gain.")
    green_gain = _Register("ls_getadcpga2", "ls_setadcpga2", ctypes.c_ushort, "Green channel gain.")
    blue_gain = _Register("ls_getadcpga3", "ls_setadcpga3", ctypes.c_ushort, "Blue channel gain.")
    red_offset = _Register("ls_getadcoffset1", "ls_setadcoffset1", ctypes.c_ushort,
                           "Red channel offset.")
    green_offset = _Register("ls_getadcoffset2", "ls_setadcoffset2", ctypes.c_ushort,
                             "Green channel offset.")
    blue_offset = _Register("ls_getadcoffset3", "ls_setadcoffset3", ctypes.c_ushort,
                            "Blue channel offset.")
    gains = _Triple(("ls_getadcpga1", "ls_getadcpga2", "ls_getadcpga3"), "ls_setadc3xpga",
                    "ls_setadcpga", "ADC gains (red, green, blue); assign one value or three.")
    offsets = _Triple(("ls_getadcoffset1", "ls_getadcoffset2", "ls_getadcoffset3"),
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
        function = "ls_readi2cflash" if flash else "ls_readi2c"
        with _naming("length"):
            length = _prototypes.check_value(function, "length", "unsigned short", length)
        buffer = ctypes.create_string_buffer(max(length, 1))
        size = ctypes.c_ushort(length)
        status = ctypes.c_ubyte()
        with _i2c_status_attached(status):
            self._call(function, address, buffer, ctypes.byref(size), ctypes.byref(status))
        return buffer.raw[:size.value]

    def i2c_write(self, address, data, *, flash=False):
        """Writes 1 to 64 bytes to the I2C device at address or, with flash=True, to the I2C
        flash memory."""
        data = bytes(data)
        status = ctypes.c_ubyte()
        with _i2c_status_attached(status), _naming({"length": "len(data)"}):
            self._call("ls_writei2cflash" if flash else "ls_writei2c", address,
                       ctypes.create_string_buffer(data, len(data)), len(data),
                       ctypes.byref(status))

    i2c_status = _read_only("ls_geti2cstat", ctypes.c_ubyte,
                            "Status byte of the I2C bridge after the last transfer (8 is I2C_OK; "
                            "see i2c_status_name).")
    i2c_frequency = _Register("ls_geti2cfreq", "ls_seti2cfreq", ctypes.c_ubyte,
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
