"""Recordings of the line stream into the HDF5 file of `kelvane capture`: the same NeXus layout,
written in SWMR mode by the tool's own writer (libkelvane-capture.so.1).

    >>> from kelvane import recording
    >>> with kelvane.Camera.open() as cam:
    ...     metadata = recording.capture_metadata(cam, pixels=2048)
    ...     with recording.Recorder("run.h5", 2048, metadata) as rec:
    ...         for block in cam.stream(2048, 64):
    ...             rec.write(block)       # every block, in order, from a line boundary
    ...             ...

The file holds what the capture's holds: /entry/instrument/detector/data (lines x pixels),
its blocks (the first line and host time of each write), the camera and its settings, and
the end (end_time, end_reason, lines_received), written when the recorder closes. A reader
can follow it while it grows (h5py.File(path, "r", swmr=True)).

The library makes no call into libkelvane: capture_metadata reads the camera's values
through this package (each call under kelvane.LOCK) and hands them over as JSON.

Threads: a Recorder may be written from one thread (the one reading the stream) and closed
from another; its own lock keeps a write and the close apart.
"""

import ctypes
import json
import threading
import time

import numpy

from ._defaults import VERSION
from ._errors import KelvaneError
from ._library import declare, library_version, load_library

SONAME = "libkelvane-capture.so.1"

KCAP_OK = 0
KCAP_ERR_ARGUMENT = -1
KCAP_ERR_FILE = -2

#: How a recording ended, as `kelvane capture` names it in end_reason.
END_REASONS = ("complete", "interrupted", "terminated", "camera lost", "no data", "write failed")


class RecordingError(OSError):
    """A recording that could not be made or written: ``code`` is its KCAP_ERR_ code, the
    message names the file and the system's reason."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


_cdll = None


def _lib():
    global _cdll
    if _cdll is None:
        cdll, _ = load_library(SONAME, "KELVANE_CAPTURE_LIBRARY")
        declare(cdll, [
            ("kcap_version", ctypes.c_int, []),
            ("kcap_last_error", ctypes.c_char_p, []),
            ("kcap_open", ctypes.c_int, [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                         ctypes.POINTER(ctypes.c_void_p)]),
            ("kcap_write", ctypes.c_int, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_double]),
            ("kcap_close", ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint64)]),
        ])
        _cdll = cdll
    return _cdll


def _check(code):
    if code != KCAP_OK:
        raise RecordingError(code, _lib().kcap_last_error().decode("utf-8", "replace"))


def utc_timestamp(seconds=None):
    """"2026-01-02T03:04:05.678Z", the form of the capture's times (now, without seconds)."""
    seconds = time.time() if seconds is None else seconds
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + ".%03dZ" % (int(seconds * 1000) % 1000)


class _Report:
    """The sections of `kelvane info --json`: a value whose read failed is None, its message
    under "errors" by its dotted name."""

    def __init__(self):
        self.sections = {}
        self.errors = {}

    def add(self, section, key, read):
        try:
            value = read()
        except KelvaneError as error:
            value = None
            self.errors["%s.%s" % (section, key)] = str(error)
        self.sections.setdefault(section, {})[key] = value
        return value

    def json(self):
        return dict(self.sections, errors=self.errors)


def camera_report(camera):
    """What `kelvane capture` stores about the open camera: the sections camera, sensor,
    catalogue (when the sensor type could be read), adc and cpu2, with the same keys."""
    report = _Report()
    info = camera.info
    for key, value in (("index", info.index), ("serial", info.serial), ("vendor", info.vendor),
                       ("product", info.product), ("mcu1_version", info.mcu1_version)):
        report.add("camera", key, lambda value=value: value)
    for key in ("power_pins", "ep6_status"):
        report.add("camera", key, lambda key=key: getattr(camera, key))
    record = report.add("sensor", "type", lambda: camera.sensor_record())
    if record is not None:
        report.sections["sensor"] = {"type": record[0], "record_word2": record[1]}
        try:
            sensor = camera.sensor
        except KelvaneError as error:
            report.errors["catalogue.sensor_name"] = str(error)
        else:
            report.sections["catalogue"] = {
                "sensor_name": sensor.name, "inttime_min": sensor.min_time, "inttime_max": sensor.max_time,
                "default_parameters": list(sensor.defaults),
                "adc_config_mask": sensor.config_mask, "adc_config_bits": sensor.config_bits,
                "adc_mux_mask": sensor.mux_mask, "adc_mux_bits": sensor.mux_bits}
    for key, attribute in (("config", "adc_config"), ("mux", "adc_mux"), ("gain_red", "red_gain"),
                           ("gain_green", "green_gain"), ("gain_blue", "blue_gain"),
                           ("offset_red", "red_offset"), ("offset_green", "green_offset"),
                           ("offset_blue", "blue_offset"), ("i2c_freq", "i2c_frequency")):
        report.add("adc", key, lambda attribute=attribute: getattr(camera, attribute))
    for key, attribute in (("version", "cpu2_version"), ("sensor_type", "cpu2_sensor_type"),
                           ("mode", "mode"), ("state", "state"), ("inttime", "integration_time"),
                           ("packet_length", "cpu2_packet_length"), ("custom_firmware", "custom_firmware")):
        report.add("cpu2", key, lambda attribute=attribute: getattr(camera, attribute))
    return report.json()


def capture_metadata(camera, pixels, start_time=None, **capture):
    """The metadata of a recording of the open camera: camera_report, and the section capture
    (pixels, packet_length, start_time, library_version, tool_version, then the keyword
    arguments given, e.g. ring_buffer_size). Each value is read under kelvane.LOCK, one call at
    a time, so that a thread reading the stream drains the ring buffer in between (as the
    capture does)."""
    metadata = camera_report(camera)
    packet_length = camera.transfer_length
    errors = metadata.pop("errors")
    version = library_version()
    metadata["capture"] = dict({"pixels": int(pixels), "packet_length": int(packet_length),
                                "start_time": start_time or utc_timestamp(),
                                "library_version": "%d.%d" % (version >> 8, version & 0xff),
                                "tool_version": VERSION}, **capture)
    metadata["errors"] = errors
    return metadata


class Recorder:
    """One HDF5 recording: created at once (SWMR writing begins), fed with write(), ended with
    close(end_reason). Raises RecordingError when the file cannot be made or written; after a
    failed write every write raises it again, and close() still ends the file."""

    def __init__(self, path, pixels, metadata):
        self.path = str(path)
        self.pixels = int(pixels)
        self.lines = 0  # the lines the file holds, once closed
        self._lock = threading.Lock()
        handle = ctypes.c_void_p()
        _check(_lib().kcap_open(self.path.encode(), self.pixels, json.dumps(metadata).encode(),
                                ctypes.byref(handle)))
        self._handle = handle

    @property
    def closed(self):
        return self._handle is None

    def write(self, block, host_time=None):
        """Writes a block of the stream: whole lines (a uint16 array, as Camera.stream yields)
        or bytes, as they left the ring buffer at host_time (seconds since 1970 UTC; None:
        now). A write to a closed recorder does nothing and returns False."""
        host_time = time.time() if host_time is None else host_time
        if isinstance(block, (bytes, bytearray, memoryview)):
            data = numpy.frombuffer(block, dtype=numpy.uint8)
        else:
            data = numpy.ascontiguousarray(block, dtype="<u2")
        with self._lock:
            if self._handle is None:
                return False
            _check(_lib().kcap_write(self._handle, data.ctypes.data, data.nbytes, host_time))
            return True

    def close(self, end_reason="complete"):
        """Completes the file with its end reason (END_REASONS); closing a closed recorder does
        nothing. Returns the number of lines the file holds."""
        with self._lock:
            if self._handle is None:
                return self.lines
            handle, self._handle = self._handle, None
            lines = ctypes.c_uint64()
            _check(_lib().kcap_close(handle, end_reason.encode(), ctypes.byref(lines)))
            self.lines = lines.value
            return self.lines

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        self.close("complete" if kind is None else "interrupted")
        return False

    def __del__(self):
        if getattr(self, "_handle", None) is not None:
            try:
                self.close("terminated")
            except RecordingError:
                pass
