"""The camera side of the device: the open camera, the thread that reads its whole stream,
the latest processed spectrum, a recording of the stream into the HDF5 file of `kelvane
capture`, and the return of a lost camera with its settings.

Every call into the library goes through the kelvane package, which holds its one lock
around each; the reader thread and the Tango threads that read and write attributes take
turns there. The reader thread reads every line at the camera's rate: a spectrum is made of
the newest `average` lines; a recording takes every block as it was read; lines beyond
these are counted and dropped. A recording ends when it is stopped, when the camera is lost
("camera lost") and when the acquisition closes ("terminated").
"""

import atexit
import threading
import time
import weakref

import numpy

import kelvane
from kelvane import recording, spectra

#: Settings the device puts back when its camera returns, in this order.
RESTORED = ("integration_time", "mode", "gains", "offsets")

#: Seconds without a whole block after which the reader asks whether the camera is still
#: there (an unplugged camera's stream just stops; a request to it fails).
PROBE_AFTER = 1.0

#: The library's ring buffer for the device's camera: 32 MiB, 0.6 s of 2048-pixel lines at
#: 13,000 lines per second (the library's default, 4 MiB, holds 79 ms of them), so that
#: the reader thread may fall behind for a moment (the Tango threads take the interpreter
#: and the package's lock in turn) without holding the camera up.
RING_BUFFER_BYTES = 32 << 20


class CameraLost(Exception):
    pass


# The reader threads still running when the interpreter exits. They are daemon threads (a
# device server that ends must not wait for them), so they are stopped here, before the
# library's own teardown at exit could pull the camera from under a read.
_running = weakref.WeakSet()


@atexit.register
def stop_every_reader(end_reason="terminated"):
    """Stops every reader thread and completes its running recording with end_reason."""
    for acquisition in list(_running):
        acquisition.close(end_reason)


class Acquisition:
    """One camera, opened by serial (or the only one attached), read on a thread of its own.

    on_spectrum(values) is called from the reader thread for every new spectrum;
    on_state(state, text) when the camera is lost ("lost") or back ("open"), or when a
    recording could not be written ("open", with the reason)."""

    def __init__(self, serial, pixels, on_spectrum, on_state, lines_per_block=64):
        self.serial = serial or None
        self.pixels = pixels
        self.lines_per_block = lines_per_block
        self.on_spectrum = on_spectrum
        self.on_state = on_state
        self.camera = None
        self.camera_file = None
        self.average = 1
        self.quantity = "counts"
        self.dark = None
        self.reference = None
        self.lines_read = 0
        self.line_rate = 0.0
        self.settings = {}          # what was set through the device, put back after a replug
        self.latest = None          # the newest spectrum (numpy array) or None
        self.recorder = None        # the running recording (kelvane.recording.Recorder) or None
        self.last_recording = None  # (path, lines, end reason) of the recording that ended last
        self._wanted = {}           # "dark"/"reference" -> Event set when taken
        self._taken = {}
        self._lock = threading.Lock()  # the fields above that two threads touch
        self._stop = threading.Event()
        self._rate_start, self._rate_lines = 0.0, 0  # lines counted for line_rate, since when
        self._thread = None
        self._chain = None
        self._stream = None         # the stream opened with the camera, until the reader takes it

    # ---- open and close ----

    def open(self):
        """Opens the camera; raises kelvane.KelvaneError or LookupError."""
        cameras = kelvane.list_cameras()
        if self.serial is None:
            if len(cameras) != 1:
                raise LookupError("the device property serial is not set and %d cameras are attached; "
                                  "set serial to one of %s" % (len(cameras), [c.serial for c in cameras]))
            self.serial = cameras[0].serial
        elif self.serial not in [c.serial for c in cameras]:
            raise LookupError("no camera with serial %s is attached" % self.serial)
        kelvane.initialize(fifo_size=RING_BUFFER_BYTES)
        self.camera = kelvane.Camera.open(serial=self.serial)
        self.camera_file = self.camera.camera_file()
        if self.pixels is None:
            self.pixels = (self.camera_file or {}).get("pixels")
        if not self.pixels:
            self.camera.close()
            self.camera = None
            raise LookupError("the line length is unknown: set the device property pixels or give the "
                              "camera file of %s its pixels" % self.serial)
        self._rebuild_chain()
        # The stream at once, with its transfer length for the line rate (the camera is
        # opened again for it): until the reader thread starts, the ring buffer takes the
        # lines, where the first open's short transfers would let the camera's FIFO overflow.
        self._stream = self._open_stream()

    def start(self):
        self._stop.clear()
        self._thread = threading.Thread(target=self._run, name="kelvane-tango reader", daemon=True)
        self._thread.start()
        _running.add(self)

    def close(self, end_reason="terminated"):
        _running.discard(self)
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
            self._thread = None
        try:
            self.stop_recording(end_reason)
        except recording.RecordingError:
            pass  # the failure stays in last_recording
        if self.camera is not None:
            self.camera.close()
            self.camera = None

    # ---- settings ----

    def set(self, name, value):
        """Sets one of RESTORED on the camera and remembers it for a replug."""
        setattr(self.camera, name, value)
        self.camera.discard_stale(self.pixels)
        with self._lock:
            self.settings[name] = value

    def wavelengths(self):
        calibration = (self.camera_file or {}).get("wavelength")
        if not calibration:
            return None
        return spectra.wavelengths(calibration["coefficients"], self.pixels)

    def set_processing(self, average=None, quantity=None):
        with self._lock:
            if average is not None:
                self.average = int(average)
            if quantity is not None:
                if quantity not in spectra.QUANTITIES:
                    raise ValueError("Quantity must be one of %s" % ", ".join(spectra.QUANTITIES))
                if quantity != "counts" and self.reference is None:
                    raise ValueError("%s needs a reference: run TakeReference first" % quantity)
                self.quantity = quantity
            self._rebuild_chain()

    def _rebuild_chain(self):
        # No spectrum of the old processing is served after a change.
        self.latest = None
        self._chain = spectra.ProcessingChain(self.pixels, dark=self.dark, quantity=self.quantity,
                                              reference=self.reference)

    def take(self, what, timeout=30.0):
        """Takes a dark or reference (counts, dark subtracted for a reference) from the next
        `average` lines and uses it from then on."""
        event = threading.Event()
        with self._lock:
            self._wanted[what] = event
        if not event.wait(timeout):
            raise TimeoutError("no %s within %s s: is the camera streaming?" % (what, timeout))
        with self._lock:
            values = self._taken.pop(what)
            setattr(self, what, values)
            self._rebuild_chain()
        return values

    # ---- recording ----

    def start_recording(self, path, **capture):
        """Creates the HDF5 file at path (checked by the caller) with the camera's metadata and
        records every block the reader thread reads from now on. Raises kelvane.KelvaneError
        or recording.RecordingError."""
        metadata = recording.capture_metadata(self.camera, self.pixels, **capture)
        recorder = recording.Recorder(path, self.pixels, metadata)
        with self._lock:
            self.recorder = recorder

    def stop_recording(self, end_reason="complete"):
        """Ends the running recording with its end reason; returns (path, lines, end reason),
        or None when none was running. A file that cannot be completed raises
        recording.RecordingError."""
        with self._lock:
            recorder, self.recorder = self.recorder, None
        if recorder is None:
            return None
        try:
            lines = recorder.close(end_reason)
        except recording.RecordingError as error:
            self.last_recording = (recorder.path, recorder.lines, "failed: %s" % error)
            raise
        self.last_recording = (recorder.path, lines, end_reason)
        return self.last_recording

    def _record(self, recorder, block, host_time):
        try:
            recorder.write(block, host_time)
        except recording.RecordingError as error:
            with self._lock:
                if self.recorder is recorder:
                    self.recorder = None
            try:
                recorder.close("write failed")
            except recording.RecordingError:
                pass
            self.last_recording = (recorder.path, recorder.lines, "failed: %s" % error)
            self.on_state("open", "camera %s open; the recording stopped: %s" % (self.serial, error))

    def _end_recording_with_camera(self):
        """The camera is gone: the running recording ends with what arrived; the words for the
        Status, or an empty text when none was running."""
        try:
            ended = self.stop_recording("camera lost")
        except recording.RecordingError as error:
            return "; the recording could not be completed: %s" % error
        if ended is None:
            return ""
        return "; the recording %s ended with %d lines" % (ended[0], ended[1])

    # ---- the reader thread ----

    def _run(self):
        while not self._stop.is_set():
            try:
                self._read()
            except kelvane.KelvaneError as error:
                if self._stop.is_set():
                    return
                ended = self._end_recording_with_camera()
                self.on_state("lost", "camera %s lost (%s)%s; waiting for it to be attached again"
                              % (self.serial, error, ended))
                self._wait_for_return()

    def _read(self):
        """Reads blocks until stopped; raises kelvane.KelvaneError when the camera is gone."""
        self._rate_start, self._rate_lines = time.monotonic(), 0
        while not self._stop.is_set():
            try:
                self._read_blocks()
            except TimeoutError:
                self.camera.ep6_status  # raises once the camera is gone; the block goes on

    def _open_stream(self):
        return self.camera.stream(self.pixels, self.lines_per_block, timeout=PROBE_AFTER,
                                  stop=self._stop)

    def _read_blocks(self):
        stream, self._stream = self._stream, None
        if stream is None:  # after a wait, or the camera came back
            stream = self._open_stream()
        for block in stream:
            arrived = time.time()
            with self._lock:
                self.lines_read += len(block)
                chain, average = self._chain, self.average
                wanted = dict(self._wanted)
                recorder = self.recorder
            if recorder is not None:
                self._record(recorder, block, arrived)
            self._rate_lines += len(block)
            elapsed = time.monotonic() - self._rate_start
            if elapsed >= 1.0:
                self.line_rate = self._rate_lines / elapsed
                self._rate_start, self._rate_lines = time.monotonic(), 0
            newest = block[-average:]
            if wanted:
                self._deliver(wanted, newest)
            chain.add(newest)
            if chain.pending >= average:
                values = chain.finish().values
                with self._lock:
                    current = chain is self._chain  # not replaced by a change meanwhile
                    if current:
                        self.latest = values
                if current:
                    self.on_spectrum(values)

    def _deliver(self, wanted, lines):
        """A dark (counts) or a reference (counts less the dark) from these lines."""
        for what, event in wanted.items():
            dark = self.dark if what == "reference" else None
            taken = spectra.ProcessingChain(self.pixels, dark=dark).process(lines)
            with self._lock:
                self._taken[what] = taken.values
                self._wanted.pop(what, None)
            event.set()

    def _wait_for_return(self):
        """Closes the lost camera and opens it again once a camera of its serial is attached,
        then puts back the settings set through the device and reads them back."""
        try:
            self.camera.close()
        except kelvane.KelvaneError:
            pass
        while not self._stop.wait(0.5):
            try:
                if self.serial not in [c.serial for c in kelvane.list_cameras()]:
                    continue
                self.camera = kelvane.Camera.open(serial=self.serial)
            except kelvane.KelvaneError:
                continue
            with self._lock:
                settings = dict(self.settings)
            try:
                for name in RESTORED:
                    if name in settings:
                        setattr(self.camera, name, settings[name])
                back = {name: getattr(self.camera, name) for name in settings}
            except (kelvane.KelvaneError, ValueError) as error:
                self.on_state("lost", "camera %s is back but its settings could not be put back: %s"
                              % (self.serial, error))
                continue
            wrong = [n for n in settings if _differs(back[n], settings[n])]
            if wrong:
                self.on_state("lost", "camera %s is back but reads %s" % (
                    self.serial, ", ".join("%s=%s (set %s)" % (n, back[n], settings[n]) for n in wrong)))
                continue
            self.camera.discard_stale(self.pixels)
            self.on_state("open", "camera %s is back; settings restored after reconnect" % self.serial)
            return


def _differs(read, wanted):
    if isinstance(read, tuple):
        wanted = tuple(wanted) if hasattr(wanted, "__len__") else (wanted,) * len(read)
        return tuple(int(v) for v in read) != tuple(int(v) for v in wanted)
    return int(read) != int(wanted)
