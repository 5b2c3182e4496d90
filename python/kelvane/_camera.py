"""The camera: open and close, and its registers, sensor head, I2C bridge and commands."""

import ctypes

from . import _devices, _prototypes
from ._arguments import milliseconds, naming
from ._catalogue import sensor_info
from ._defaults import ADC_REGISTER_BITS, MIN_PACKET_LENGTH, MODE_MAX, STATE_MAX
from ._devices import enumerate_devices, forget_current, info
from ._errors import LIBUSB_ERROR_NO_DEVICE, KQ_ERR_USB_INVALID_HANDLE, KelvaneError, check
from ._library import LOCK, lib
from ._registers import I2cStatusAttached, IntegrationTime, Register, Triple, read_only
from ._settings import chose_packet_length, next_packet_length, packet_length_given
from ._stream import LineStream, transfer_length_for, transfer_length_serves
from ._camera_spectra import SpectraAccess


class Camera(LineStream, SpectraAccess):
    """An open camera. Get one with Camera.open(); use it as a context manager to close it.

    The library drives one camera at a time: opening a camera, or list_cameras(), closes the
    camera that was open, and its Camera object then raises KelvaneError
    (KQ_ERR_USB_INVALID_HANDLE) on every use.

    ``timeout`` (seconds, None for no limit) is the USB transfer time-out of every request
    that the camera's methods and properties send. The library fetches CPU2's replies (mode,
    state, integration time and CPU2's other registers) with it held within 1 to 25.5
    seconds, so None gives 1 second there.

    The line data: read, lines, stream, wait and the others of LineStream; spectra:
    spectrum(), wavelengths() and camera_file() (SpectraAccess).
    """

    def __init__(self, info, timeout, packet_length):
        self.info = info
        self.timeout = timeout
        self._open = True
        # The stream's reader thread transfers at least MIN_PACKET_LENGTH bytes at a time.
        self._start_stream(max(MIN_PACKET_LENGTH, packet_length))

    @classmethod
    def open(cls, index=None, serial=None, *, timeout=1.0):
        """Opens a camera by list index or by serial number (the first listed camera with
        exactly that serial number), and starts its line-data stream. Without either, opens
        the first camera. The device list is built first if it is empty (see list_cameras).

        One camera at a time: the camera that was open is closed first, also when this open
        then fails.
        """
        if index is not None and serial is not None:
            raise ValueError("give index or serial, not both")
        with LOCK:
            if index is not None:
                # Refused before anything changes, as every call refuses it.
                _prototypes.check_value("ls_opendevicebyindex", "index", "int", index)
            forget_current()
            if lib.ls_devicecount() == 0:
                enumerate_devices()
            if serial is not None:
                check(lib.ls_opendevicebyserial(serial.encode("latin-1")))
            else:
                check(lib.ls_opendevicebyindex(0 if index is None else index))
            camera = cls(info(lib.ls_currentdeviceindex()), timeout, next_packet_length())
            _devices.current = camera
            return camera

    @property
    def transfer_length(self):
        """The bulk transfer length of the stream, in bytes."""
        return self._packet_length

    def _serve_line_rate(self, line_bytes):
        """Opens the camera again with the rule's transfer length when the stream's does not
        serve the line rate of its integration time (see stream)."""
        with LOCK:
            self._check_open()
            if packet_length_given():
                return
            inttime = self.integration_time
            rate = 1e6 / inttime if inttime > 0 else 0
            if transfer_length_serves(self._packet_length, rate, line_bytes):
                return
            length = transfer_length_for(rate, line_bytes)
            code = lib.ls_closedevice()
            if code != LIBUSB_ERROR_NO_DEVICE:
                check(code)
            check(lib.ls_setpacketlength(length))
            chose_packet_length(length)
            if self.info.serial:
                check(lib.ls_opendevicebyserial(self.info.serial.encode("latin-1")))
            else:
                check(lib.ls_opendevicebyindex(self.info.index))
            self.info = info(lib.ls_currentdeviceindex())
            self._start_stream(length)

    def close(self):
        """Stops the stream and closes the camera (ls_closedevice); unread data is discarded.
        Closing a closed camera does nothing. A camera that was unplugged closes quietly (the
        library cannot release a device that is gone); any other failure to release the
        camera raises KelvaneError, and the camera is closed all the same."""
        with LOCK:
            self._open = False
            self._end_stream()
            if _devices.current is self:
                _devices.current = None
                code = lib.ls_closedevice()
                if code != LIBUSB_ERROR_NO_DEVICE:
                    check(code)

    @property
    def closed(self):
        """True once the camera is closed (also by opening another camera)."""
        with LOCK:
            return not (self._open and _devices.current is self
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
        timeout = milliseconds(self.timeout)
        with LOCK:
            self._check_open()
            check(getattr(lib, name)(*args, timeout))

    # ---- Settings ----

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

    integration_time = IntegrationTime(
        "ls_getinttime", "ls_setinttime", ctypes.c_uint,
        "Integration time in microseconds (CPU2 register 3), unsigned 32-bit; a value outside the "
        "attached sensor's limits (sensor.min_time to sensor.max_time) raises ValueError before "
        "anything is sent (set_integration_time(value, force=True) sends it unchecked).")

    def check_integration_time(self, value):
        """Raises ValueError when ``value`` (µs) lies outside the attached sensor's limits."""
        sensor = self.sensor
        if not sensor.min_time <= value <= sensor.max_time:
            raise ValueError("integration time %d µs is outside the limits of sensor %s (0x%04x): %d to %d µs"
                             % (value, sensor.name, sensor.type, sensor.min_time, sensor.max_time))

    def set_integration_time(self, value, force=False):
        """Sets the integration time (µs); force=True skips the check of the sensor's limits."""
        if not force:
            self.check_integration_time(value)
        with naming("integration_time"):
            self._call("ls_setinttime", value)
    mode = Register("ls_getmode", "ls_setmode", ctypes.c_ubyte,
                    "Mode (CPU2 register 1), 0 to %d; the camera keeps the bits of that range."
                    % MODE_MAX)
    state = Register("ls_getstate", "ls_setstate", ctypes.c_ubyte,
                     "State (CPU2 register 2), 0 to %d; the camera keeps the bits of that range."
                     % STATE_MAX)
    cpu2_version = read_only("ls_getmcu2version", ctypes.c_ushort, "CPU2 firmware version.")
    cpu2_sensor_type = read_only("ls_getmcu2sensortype", ctypes.c_ushort,
                                 "Sensor type code as CPU2 reports it.")
    cpu2_packet_length = read_only("ls_getpacketlength", ctypes.c_int,
                                   "CPU2's packet length (register 253; not the host's bulk "
                                   "transfer length).")
    custom_firmware = read_only("ls_customfirmware", ctypes.c_uint,
                                "CPU2's custom-firmware indicator (register 252), uninterpreted.")

    # ---- CPU2 firmware update: one step per call; the order is the application's ----

    def cpu2_flash_data(self, data):
        """Sends a piece of firmware data (at most 65535 bytes) to CPU2."""
        data = bytes(data)
        with naming("len(data)"):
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
        with naming("last_byte"):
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

    # Each ADC register holds ADC_REGISTER_BITS bits; the camera keeps those of a value written.
    adc_config = Register("ls_getadcconfig", "ls_setadcconfig", ctypes.c_ushort,
                          "ADC configuration register; writes are masked for the attached sensor.")
    adc_mux = Register("ls_getadcmux", "ls_setadcmux", ctypes.c_ushort,
                       "ADC multiplexer register; writes are masked for the attached sensor.")
    red_gain = Register("ls_getadcpga1", "ls_setadcpga1", ctypes.c_ushort, "Red channel gain.")
    green_gain = Register("ls_getadcpga2", "ls_setadcpga2", ctypes.c_ushort, "Green channel gain.")
    blue_gain = Register("ls_getadcpga3", "ls_setadcpga3", ctypes.c_ushort, "Blue channel gain.")
    red_offset = Register("ls_getadcoffset1", "ls_setadcoffset1", ctypes.c_ushort,
                          "Red channel offset.")
    green_offset = Register("ls_getadcoffset2", "ls_setadcoffset2", ctypes.c_ushort,
                            "Green channel offset.")
    blue_offset = Register("ls_getadcoffset3", "ls_setadcoffset3", ctypes.c_ushort,
                           "Blue channel offset.")
    gains = Triple(("ls_getadcpga1", "ls_getadcpga2", "ls_getadcpga3"), "ls_setadc3xpga",
                   "ls_setadcpga", "ADC gains (red, green, blue), %d bits each; assign one value "
                   "or three." % ADC_REGISTER_BITS)
    offsets = Triple(("ls_getadcoffset1", "ls_getadcoffset2", "ls_getadcoffset3"),
                     "ls_setadc3xoffset", "ls_setadcoffset",
                     "ADC offsets (red, green, blue), %d bits each; assign one value or three."
                     % ADC_REGISTER_BITS)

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
        with naming("length"):
            length = _prototypes.check_value(function, "length", "unsigned short", length)
        buffer = ctypes.create_string_buffer(max(length, 1))
        size = ctypes.c_ushort(length)
        status = ctypes.c_ubyte()
        with I2cStatusAttached(status):
            self._call(function, address, buffer, ctypes.byref(size), ctypes.byref(status))
        return buffer.raw[:size.value]

    def i2c_write(self, address, data, *, flash=False):
        """Writes 1 to 64 bytes to the I2C device at address or, with flash=True, to the I2C
        flash memory."""
        data = bytes(data)
        status = ctypes.c_ubyte()
        with I2cStatusAttached(status), naming({"length": "len(data)"}):
            self._call("ls_writei2cflash" if flash else "ls_writei2c", address,
                       ctypes.create_string_buffer(data, len(data)), len(data),
                       ctypes.byref(status))

    i2c_status = read_only("ls_geti2cstat", ctypes.c_ubyte,
                           "Status byte of the I2C bridge after the last transfer (8 is I2C_OK; "
                           "see i2c_status_name).")
    i2c_frequency = Register("ls_geti2cfreq", "ls_seti2cfreq", ctypes.c_ubyte,
                             "I2C bus frequency setting, 0 or 1.")

    # ---- Device commands ----

    ep6_status = read_only("ls_ep6stat", ctypes.c_ubyte, "Status byte of MCU1's line-data endpoint.")
    power_pins = read_only("ls_getpowerpins", ctypes.c_ubyte, "State of the camera's power pins.")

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
