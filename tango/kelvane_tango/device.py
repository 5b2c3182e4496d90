"""The Tango device class KelvaneCamera: one device per camera, served by kelvane-tango.

States: ON (camera open, streaming), RUNNING (recording), FAULT (camera lost, with a Status
in plain words); back to ON when a camera of the same serial is attached again, with the
settings set through the device put back and read back.

Recordings (StartRecording, StopRecording) are the HDF5 files of `kelvane capture`, written by
its own writer (kelvane.recording). Their names come from clients over the network, so they
stay inside the folder of the device property record_dir: a name is a relative path (or an
absolute one inside that folder) of a file that does not exist yet, in a folder that does.
"""

import os
import threading
import time

import numpy
import tango
from tango import AttrWriteType, DevState
from tango.server import Device, attribute, command, device_property, run

import kelvane
from kelvane import recording, spectra

from . import stop_signals
from .acquisition import Acquisition, stop_every_reader

MAX_PIXELS = 1 << 16
MAX_PEAKS = 64


class EventPusher:
    """Pushes the device's events from a thread of its own. Pushing takes the device's monitor,
    which a command holds while it runs (TakeDark waits for lines): the reader thread hands
    its news over here and never waits for Tango. Of spectra only the newest waits; state
    changes all go out, in order."""

    def __init__(self, device):
        self.device = device
        self._condition = threading.Condition()
        self._spectrum = None
        self._states = []
        self._stopped = False
        self._thread = threading.Thread(target=self._run, name="kelvane-tango events", daemon=True)
        self._thread.start()

    def spectrum(self, values, counter):
        with self._condition:
            self._spectrum = (values, counter)
            self._condition.notify()

    def state(self, state, text):
        with self._condition:
            self._states.append((state, text))
            self._condition.notify()

    def stop(self):
        with self._condition:
            self._stopped = True
            self._condition.notify()
        self._thread.join()

    def _run(self):
        while True:
            with self._condition:
                while not (self._stopped or self._spectrum or self._states):
                    self._condition.wait()
                if self._stopped:
                    return
                spectrum, self._spectrum = self._spectrum, None
                states, self._states = self._states, []
            for state, text in states:
                self.device.set_state(state)
                self.device.set_status(text)
                self.device.push_change_event("State", state)
            if spectrum is not None:
                values, counter = spectrum
                self.device.push_change_event("Spectrum", values)
                self.device.push_data_ready_event("Spectrum", counter)


def _channel_attribute(setting, doc):
    """A read/write attribute of a camera setting with a value for each of the three ADC
    channels (gains, offsets)."""
    def read(self):
        return list(getattr(self._camera(), setting))

    channels = attribute(read, dtype=(int,), max_dim_x=3, access=AttrWriteType.READ_WRITE, doc=doc)

    @channels.write
    def channels(self, values):
        self._change(setting, [int(v) for v in values])

    return channels


class KelvaneCamera(Device):
    """A kelvane line-scan camera. One camera per server process (the library holds one camera
    per process): start one kelvane-tango instance per camera."""

    serial = device_property(dtype=str, default_value="",
                             doc="Serial of the camera; empty: the only camera attached")
    pixels = device_property(dtype=int, default_value=0,
                             doc="Line length in pixels; 0: from the camera file")
    event_rate = device_property(dtype=float, default_value=10.0,
                                 doc="Most Spectrum change and data-ready events per second")
    record_dir = device_property(dtype=str, default_value="",
                                 doc="Folder that StartRecording writes into; empty: the server's "
                                     "working directory")

    def init_device(self):
        super().init_device()
        self._events_lock = threading.Lock()
        self._next_push = 0.0
        self._pushed = 0
        self._events = EventPusher(self)
        self._record_root = os.path.realpath(self.record_dir or os.getcwd())
        self.acquisition = Acquisition(self.serial or None, self.pixels or None, self._new_spectrum,
                                       self._camera_state)
        try:
            self.acquisition.open()
        except (kelvane.KelvaneError, LookupError, spectra.SpectraError) as error:
            self.set_state(DevState.FAULT)
            self.set_status("the camera could not be opened: %s" % error)
            return
        self._set_limits()
        for name in ("Spectrum", "State"):
            self.set_change_event(name, True, False)
        self.set_data_ready_event("Spectrum", True)
        self.set_state(DevState.ON)
        self.set_status("camera %s open, %d pixels" % (self.acquisition.serial, self.acquisition.pixels))
        self.acquisition.start()

    def delete_device(self, end_reason="terminated"):
        self.acquisition.close(end_reason)
        self._events.stop()

    def _set_limits(self):
        sensor = self.acquisition.camera.sensor
        attr = self.get_device_attr().get_attr_by_name("IntegrationTime")
        props = attr.get_properties()
        props.min_value = str(sensor.min_time)
        props.max_value = str(sensor.max_time)
        attr.set_properties(props)

    # ---- called from the reader thread ----

    def _new_spectrum(self, values):
        # Spectra go out on a grid of one per period, so that the rate is the one set; after a
        # pause the grid starts again from now.
        now = time.monotonic()
        period = 1.0 / max(self.event_rate, 0.001)
        with self._events_lock:
            if now < self._next_push:
                return
            self._next_push += period
            if self._next_push <= now:
                self._next_push = now + period
            self._pushed += 1
            counter = self._pushed
        self._events.spectrum(values, counter)

    def _camera_state(self, state, text):
        self._events.state(DevState.ON if state == "open" else DevState.FAULT, text)

    def _camera(self):
        if self.get_state() == DevState.FAULT or self.acquisition.camera is None:
            tango.Except.throw_exception("KelvaneCamera_Fault", self.get_status(), "KelvaneCamera")
        return self.acquisition.camera

    # ---- settings ----

    @attribute(dtype=int, access=AttrWriteType.READ_WRITE, unit="us", label="integration time",
               doc="Integration time in microseconds, within the sensor's limits")
    def IntegrationTime(self):
        return self._camera().integration_time

    @IntegrationTime.write
    def IntegrationTime(self, value):
        self._change("integration_time", int(value))

    Gains = _channel_attribute("gains", "ADC gains (red, green, blue)")
    Offsets = _channel_attribute("offsets", "ADC offsets (red, green, blue)")

    @attribute(dtype=int, access=AttrWriteType.READ_WRITE, min_value=0, max_value=3, doc="Camera mode")
    def Mode(self):
        return self._camera().mode

    @Mode.write
    def Mode(self, value):
        self._change("mode", int(value))

    def _change(self, name, value):
        """Sets a camera setting, remembered for a replug. Refused while recording: the file
        holds the settings of its start, and a change drops the lines begun before it."""
        self._camera()
        if self.acquisition.recorder is not None:
            self._refuse("%s cannot change while recording (the file holds the settings of its start): "
                         "run StopRecording first" % name)
        self._guarded(lambda: self.acquisition.set(name, value))

    def _guarded(self, work):
        try:
            work()
        except (kelvane.KelvaneError, ValueError) as error:
            self._refuse(str(error))

    # ---- what the camera is ----

    @attribute(dtype=str)
    def Serial(self):
        return self.acquisition.serial or ""

    @attribute(dtype=str)
    def SensorName(self):
        return self._camera().sensor.name

    @attribute(dtype=int)
    def Pixels(self):
        return int(self.acquisition.pixels or 0)

    @attribute(dtype=float, unit="lines/s")
    def LineRate(self):
        return float(self.acquisition.line_rate)

    @attribute(dtype=int)
    def LinesRead(self):
        return int(self.acquisition.lines_read)

    @attribute(dtype=float, unit="bytes")
    def RingBufferFill(self):
        return float(self._camera().available)

    # ---- spectra ----

    @attribute(dtype=(float,), max_dim_x=MAX_PIXELS, doc="The latest processed spectrum")
    def Spectrum(self):
        latest = self.acquisition.latest
        return numpy.zeros(0) if latest is None else latest

    @attribute(dtype=(float,), max_dim_x=MAX_PIXELS, unit="nm", doc="Wavelength per pixel; empty when not calibrated")
    def Wavelengths(self):
        axis = self.acquisition.wavelengths()
        return numpy.zeros(0) if axis is None else axis

    @attribute(dtype=int, access=AttrWriteType.READ_WRITE, min_value=1, max_value=100000,
               doc="Lines averaged into each spectrum")
    def Average(self):
        return self.acquisition.average

    @Average.write
    def Average(self, value):
        self.acquisition.set_processing(average=value)

    @attribute(dtype=str, access=AttrWriteType.READ_WRITE,
               doc="counts, transmittance, reflectance or absorbance")
    def Quantity(self):
        return self.acquisition.quantity

    @Quantity.write
    def Quantity(self, value):
        self._guarded(lambda: self.acquisition.set_processing(quantity=value))

    @attribute(dtype=((float,),), max_dim_x=4, max_dim_y=MAX_PEAKS,
               doc="Peaks of the latest spectrum: rows of pixel, wavelength_nm (NaN uncalibrated), fwhm_nm, height")
    def Peaks(self):
        latest = self.acquisition.latest
        if latest is None:
            return numpy.zeros((0, 4))
        calibration = (self.acquisition.camera_file or {}).get("wavelength")
        found = spectra.find_peaks(numpy.nan_to_num(latest), max_peaks=MAX_PEAKS,
                                   coefficients=calibration["coefficients"] if calibration else None)
        rows = [[p.pixel, numpy.nan if p.wavelength_nm is None else p.wavelength_nm,
                 numpy.nan if p.fwhm_nm is None else p.fwhm_nm, p.height] for p in found]
        return numpy.array(rows, dtype=float).reshape(-1, 4)

    # ---- commands ----

    @command(doc_in="", doc_out="")
    def TakeDark(self):
        """Takes a dark from the next Average lines (close the shutter first)."""
        self._camera()
        self._guarded(lambda: self.acquisition.take("dark"))

    @command
    def TakeReference(self):
        """Takes a reference from the next Average lines, the dark subtracted."""
        self._camera()
        self._guarded(lambda: self.acquisition.take("reference"))

    @command(dtype_in=str, doc_in="File name, relative to the device property record_dir")
    def StartRecording(self, name):
        """Records the stream into a new HDF5 file (the layout of `kelvane capture`) until
        StopRecording, the loss of the camera or the end of the server; state RUNNING."""
        self._camera()
        running = self.acquisition.recorder
        if running is not None:
            self._refuse("a recording is running (%s): run StopRecording first" % running.path)
        path = self._recording_path(name)
        try:
            self.acquisition.start_recording(path, recorded_by="kelvane-tango %s" % self.get_name())
        except (kelvane.KelvaneError, recording.RecordingError) as error:
            self._refuse("cannot record into %s: %s" % (path, error))
        self._show(DevState.RUNNING, "camera %s open, recording into %s" % (self.acquisition.serial, path))

    @command(dtype_out=int, doc_out="Lines in the file")
    def StopRecording(self):
        """Ends the recording (end_reason "complete"); state ON. Returns the lines it holds."""
        serial = self.acquisition.serial
        try:
            ended = self.acquisition.stop_recording("complete")
        except recording.RecordingError as error:
            self._show(DevState.ON, "camera %s open; the recording failed: %s" % (serial, error))
            self._refuse(str(error))
        if ended is None:
            last = self.acquisition.last_recording
            self._refuse("no recording is running" + ("" if last is None else " (%s ended: %s)" % (last[0], last[2])))
        path, lines, _ = ended
        self._show(DevState.ON, "camera %s open; %s holds %d lines" % (serial, path, lines))
        return lines

    def _recording_path(self, name):
        """The file a client names, confined to record_dir: a DevFailed for a name that would
        leave it, an existing file and a folder that does not exist."""
        root = self._record_root
        if not name or "\0" in name:
            self._refuse("give the name of a new file in %s" % root)
        if ".." in name.split("/"):
            self._refuse("%r: '..' is not allowed in a recording's name" % name)
        path = os.path.realpath(os.path.join(root, name))
        if os.path.commonpath([root, path]) != root or path == root:
            self._refuse("%r is outside the recording folder %s (the device property record_dir)" % (name, root))
        if os.path.lexists(os.path.join(root, name)) or os.path.lexists(path):
            self._refuse("%s exists: recordings never overwrite a file" % path)
        if not os.path.isdir(os.path.dirname(path)):
            self._refuse("the folder of %s does not exist" % path)
        return path

    def _refuse(self, text):
        tango.Except.throw_exception("KelvaneCamera_Refused", text, "KelvaneCamera")

    def _show(self, state, text):
        self.set_state(state)
        self.set_status(text)
        self.push_change_event("State", state)

    @command
    def Reconnect(self):
        """Closes the camera and opens it again, the settings set through the device put back.
        A running recording ends ("interrupted")."""
        settings = dict(self.acquisition.settings)
        self.delete_device("interrupted")
        self.init_device()
        for name, value in settings.items():
            if self.get_state() == DevState.ON:
                self._guarded(lambda: self.acquisition.set(name, value))


def main(args=None):
    """The server; the signals that end it must have been blocked before the kelvane package
    loaded (stop_signals.block, as kelvane-tango does)."""
    stop_signals.block()
    stop_signals.wait_in_thread(stop_every_reader)
    run((KelvaneCamera,), args=args)


if __name__ == "__main__":
    main()
