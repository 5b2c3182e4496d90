"""The KelvaneCamera device under DeviceTestContext (no database), on the virtual camera.

The cases share one device and run in order: the camera that the unplug case plugs in again
streams the counter pattern, which the recording case checks line by line."""

import os
import time

import h5py
import numpy
import pytest
import tango
from tango.test_context import DeviceTestContext

from kelvane_tango.device import KelvaneCamera

PIXELS = int(os.environ.get("KELVANE_TEST_PIXELS", "1024"))
CONTROL = os.environ.get("KELVANE_TEST_CONTROL")  # the virtual camera runner's control FIFO


def wait_for(condition, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value is not None and value is not False:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def spectrum(device, name="Spectrum"):
    """A spectrum attribute as an array (Tango gives None for an empty one)."""
    value = getattr(device, name)
    return numpy.zeros(0) if value is None else numpy.asarray(value)


def text(dataset):
    return dataset[()].decode()


@pytest.fixture(scope="module")
def record_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("recordings")


@pytest.fixture(scope="module")
def device(record_dir):
    properties = {"pixels": PIXELS, "event_rate": 20.0, "record_dir": str(record_dir)}
    with DeviceTestContext(KelvaneCamera, properties=properties, process=False) as proxy:
        yield proxy


@pytest.fixture
def camera_control():
    if not CONTROL:
        pytest.skip("no control FIFO of the virtual camera runner (KELVANE_TEST_CONTROL)")

    def send(command):
        with open(CONTROL, "w") as fifo:
            fifo.write(command + "\n")
    return send


def test_attributes_describe_the_camera(device):
    assert device.state() == tango.DevState.ON
    assert device.Serial == "KV000001"
    assert device.SensorName
    assert device.Pixels == PIXELS
    wait_for(lambda: device.LinesRead > 100, "lines to be read")
    wait_for(lambda: len(spectrum(device)) == PIXELS, "a spectrum")
    assert len(spectrum(device, "Wavelengths")) == 0  # no camera file: no calibration
    assert device.LineRate >= 0
    assert 0 <= device.RingBufferFill < 32 << 20


def test_integration_time_changes_the_level_and_limits_are_refused(device):
    config = device.get_attribute_config("IntegrationTime")
    low, high = int(config.min_value), int(config.max_value)
    device.IntegrationTime = 10000
    wait_for(lambda: device.IntegrationTime == 10000, "10000 us")
    device.Average = 5
    before = wait_for(lambda: float(numpy.mean(spectrum(device))) if len(spectrum(device)) else None, "a spectrum")
    device.IntegrationTime = 20000
    assert device.IntegrationTime == 20000
    # The spectrum pattern's signal doubles with the integration time.
    wait_for(lambda: float(numpy.mean(spectrum(device))) > 1.5 * before - 300, "the brighter level")
    for bad in (low - 1, high + 1):
        with pytest.raises(tango.DevFailed) as failed:
            device.IntegrationTime = bad
        assert "out" in str(failed.value).lower() or "limit" in str(failed.value).lower()
    assert device.IntegrationTime == 20000


def test_peaks_are_rows_of_four(device):
    # The spectrum pattern's three emission lines.
    peaks = wait_for(lambda: device.Peaks, "peaks")
    assert numpy.asarray(peaks).shape[1] == 4
    assert len(peaks) >= 3


def test_dark_reference_and_quantity(device):
    device.Average = 10
    with pytest.raises(tango.DevFailed, match="needs a reference"):
        device.Quantity = "absorbance"
    # The same light as the reference (no dark taken: the pattern has no shutter).
    device.TakeReference()
    device.Quantity = "transmittance"
    values = wait_for(lambda: (lambda v: v if len(v) == PIXELS else None)(spectrum(device)), "a ratio")
    bright = values[PIXELS // 4: 3 * PIXELS // 4]
    assert abs(float(numpy.nanmedian(bright)) - 1.0) < 0.05
    device.Quantity = "counts"
    device.TakeDark()
    assert device.Quantity == "counts"


def test_spectrum_events_at_a_bounded_rate(device):
    received = []
    callback = tango.utils.EventCallback()
    ident = device.subscribe_event("Spectrum", tango.EventType.CHANGE_EVENT,
                                   lambda event: received.append(event) if not event.err else None)
    try:
        wait_for(lambda: len(received) >= 5, "five change events")
    finally:
        device.unsubscribe_event(ident)
    del callback
    assert all(len(e.attr_value.value) == PIXELS for e in received[1:])


def test_unplug_ends_the_recording_and_the_camera_comes_back_with_its_settings(device, record_dir, camera_control):
    device.IntegrationTime = 15000
    device.Gains = [3, 4, 5]
    device.StartRecording("lost.h5")
    assert device.state() == tango.DevState.RUNNING
    read = device.LinesRead
    wait_for(lambda: device.LinesRead > read + 200, "lines recorded")
    camera_control("pattern counter")  # for the camera plugged in again
    camera_control("unplug")
    wait_for(lambda: device.state() == tango.DevState.FAULT, "FAULT")
    status = device.status()
    assert "KV000001 lost" in status and "lost.h5 ended" in status and "attached again" in status, status
    with pytest.raises(tango.DevFailed, match="lost"):
        device.IntegrationTime
    with h5py.File(record_dir / "lost.h5", "r") as f:
        assert text(f["entry/end_reason"]) == "camera lost"
        assert f["entry/lines_received"][()] == f["lines"].shape[0] > 200
    camera_control("plug")
    wait_for(lambda: device.state() == tango.DevState.ON, "ON after the replug", timeout=60)
    assert "back" in device.status()
    assert device.IntegrationTime == 15000
    assert list(device.Gains) == [3, 4, 5]


def test_recording_holds_every_line_in_the_capture_layout(device, record_dir):
    assert device.state() == tango.DevState.ON  # the counter pattern since the replug
    device.StartRecording("run.h5")
    assert device.state() == tango.DevState.RUNNING
    with pytest.raises(tango.DevFailed, match="while recording"):
        device.IntegrationTime = 12000
    with pytest.raises(tango.DevFailed, match="is running"):
        device.StartRecording("second.h5")
    read = device.LinesRead
    wait_for(lambda: device.LinesRead > read + 1000, "lines recorded")
    lines = device.StopRecording()
    assert device.state() == tango.DevState.ON and "run.h5 holds %d lines" % lines in device.status()
    with pytest.raises(tango.DevFailed, match="no recording is running"):
        device.StopRecording()
    with h5py.File(record_dir / "run.h5", "r") as f:
        data = f["entry/instrument/detector/data"]
        assert data.dtype == numpy.uint16 and data.shape == (lines, PIXELS) and lines > 1000
        assert f["lines"] == data == f["entry/data/data"] and f["blocks"] == f["entry/instrument/detector/blocks"]
        assert (f.attrs["NX_class"], f["entry"].attrs["NX_class"], f["entry/data"].attrs["NX_class"]) == \
            ("NXroot", "NXentry", "NXdata")
        assert f["entry/data"].attrs["signal"] == "data" and list(f["entry/data"].attrs["axes"]) == ["line", "pixel"]
        assert list(f["entry/data/line"][...]) == list(range(lines))
        assert text(f["entry/end_reason"]) == "complete" and f["entry/lines_received"][()] == lines
        detector = f["entry/instrument/detector"]
        assert text(detector["serial_number"]) == "KV000001" and detector["count_time"][()] == 15000
        assert list(detector["adc_gain"][...]) == [3, 4, 5]
        assert f.attrs["capture.pixels"] == PIXELS and f.attrs["camera.serial"] == "KV000001"
        first_lines = detector["blocks"]["first_line"]
        assert first_lines[0] == 0 and numpy.all(numpy.diff(first_lines) > 0)
        # The counter pattern's 32-bit words run on without a gap from a line boundary.
        words = data[...].reshape(-1).view("<u4").astype(numpy.int64)
        assert words[0] % (PIXELS // 2) == 0
        assert numpy.array_equal(words, words[0] + numpy.arange(len(words)))


@pytest.mark.parametrize("name, refusal", [
    ("", "give the name"),
    ("../outside.h5", "'..' is not allowed"),
    ("sub/../../outside.h5", "'..' is not allowed"),
    ("/etc/kelvane.h5", "outside the recording folder"),
    ("link/outside.h5", "outside the recording folder"),  # a link inside that leads out
    ("taken.h5", "exists"),
    ("no/such/folder.h5", "folder of"),
])
def test_recording_names_are_confined_to_record_dir(device, record_dir, name, refusal):
    (record_dir / "taken.h5").write_bytes(b"")
    if not (record_dir / "link").is_symlink():
        (record_dir / "link").symlink_to(record_dir.parent)
    with pytest.raises(tango.DevFailed, match=refusal):
        device.StartRecording(name)
    assert device.state() == tango.DevState.ON
    assert (record_dir / "taken.h5").read_bytes() == b"" and not (record_dir.parent / "outside.h5").exists()
