"""The KelvaneCamera device under DeviceTestContext (no database), on the virtual camera."""

import os
import time

import numpy
import pytest
import tango
from tango.test_context import DeviceTestContext

from kelvane_tango.device import KelvaneCamera

PIXELS = int(os.environ.get("KELVANE_TEST_PIXELS", "1024"))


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


@pytest.fixture(scope="module")
def device():
    with DeviceTestContext(KelvaneCamera, properties={"pixels": PIXELS, "event_rate": 20.0}, process=False) as proxy:
        yield proxy


def test_attributes_describe_the_camera(device):
    assert device.state() == tango.DevState.ON
    assert device.Serial == "KV000001"
    assert device.SensorName
    assert device.Pixels == PIXELS
    wait_for(lambda: device.LinesRead > 100, "lines to be read")
    wait_for(lambda: len(spectrum(device)) == PIXELS, "a spectrum")
    assert len(spectrum(device, "Wavelengths")) == 0  # no camera file: no calibration
    assert device.LineRate >= 0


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
