"""kelvane.spectra: the processing chain, peaks, calibration and camera file of the tool, on
arrays a user already has."""

import json
import math

import numpy
import pytest

from kelvane import spectra

pytestmark = pytest.mark.nocamera


def lamp_spectrum(dispersion, lamp="hg-ar", pixels=2048, peak=30000.0, fwhm_px=2.8, seed=1):
    """Lines of a built-in lamp at the pixels a known dispersion gives, with noise."""
    poly = numpy.polynomial.Polynomial(dispersion)
    values = numpy.full(pixels, 1000.0)
    p = numpy.arange(pixels, dtype=float)
    sigma = fwhm_px / 2.3548
    for nm, intensity in spectra.lamp_lines(lamp):
        centre = (poly - nm).roots()
        centre = [c.real for c in centre if abs(c.imag) < 1e-9 and -10 < c.real < pixels + 10]
        if centre:
            values += peak * intensity * numpy.exp(-0.5 * ((p - centre[0]) / sigma) ** 2)
    rng = numpy.random.default_rng(seed)
    return numpy.clip(numpy.round(values + rng.normal(0, 20, pixels)), 0, 65535), poly


def test_chain_steps_give_the_numbers_worked_out_by_hand():
    lines = numpy.array([[110, 210, 310, 410], [130, 230, 330, 430]], dtype=numpy.uint16)
    cases = [
        ({}, [120, 220, 320, 420]),
        ({"dark": [20, 20, 20, 20]}, [100, 200, 300, 400]),
        ({"dark_pixels": [(0, 1)]}, [0, 100, 200, 300]),
        ({"boxcar": 3}, [170, 220, 320, 370]),
        ({"quantity": "transmittance", "reference": [240, 440, 640, 840]}, [0.5] * 4),
        ({"quantity": "absorbance", "reference": [1200, 2200, 3200, 4200]}, [1.0] * 4),
    ]
    for options, expected in cases:
        s = spectra.ProcessingChain(4, **options).process(lines)
        assert s.lines == 2
        numpy.testing.assert_allclose(s.values, expected, atol=1e-9, err_msg=str(options))


def test_saturation_and_missing_reference_are_marked():
    chain = spectra.ProcessingChain(3, quantity="transmittance", reference=[100, 0, 100], saturation_level=4095)
    chain.add(numpy.array([[50, 50, 4095]], dtype=numpy.uint16))
    chain.add(numpy.array([50, 50, 10], dtype=numpy.uint16))
    s = chain.finish()
    assert list(s.saturated) == [False, False, True]
    assert list(s.invalid) == [False, True, False]
    assert math.isnan(s.values[1])


@pytest.mark.parametrize("options, words", [
    ({"boxcar": 2}, "odd"),
    ({"quantity": "absorbance"}, "needs a reference"),
    ({"dark": [1, 2]}, "dark has 2 pixels"),
    ({"quantity": "density"}, "quantity must be"),
])
def test_chain_refuses_options_that_do_not_fit(options, words):
    with pytest.raises(spectra.SpectraError, match=words):
        spectra.ProcessingChain(4, **options)


def test_chain_refuses_lines_of_another_length():
    with pytest.raises(ValueError, match="4 pixels"):
        spectra.ProcessingChain(4).add(numpy.zeros((2, 5), dtype=numpy.uint16))


@pytest.mark.parametrize("dispersion, lamp", [([340.0, 0.25, -8e-6], "hg-ar"), ([536.0, 0.1, -3e-6, 2e-10], "ne")])
def test_calibration_follows_the_truth_with_the_range_ten_percent_off(dispersion, lamp):
    values, truth = lamp_spectrum(dispersion, lamp)
    first, last = truth(0), truth(2047)
    span = last - first
    result = spectra.calibrate(values, lamp, (first + 0.1 * span, last - 0.1 * span))
    fitted = spectra.wavelengths(result["coefficients"], 2048)
    error = fitted - truth(numpy.arange(2048))
    assert numpy.sqrt(numpy.mean(error ** 2)) < 0.05
    assert numpy.max(numpy.abs(error)) < 0.1
    assert result["rms_nm"] < 0.05
    assert len(result["lines"]) >= 8
    # Peaks in nm from the same calibration lie on their reference lines.
    peaks = spectra.find_peaks(values, coefficients=result["coefficients"], max_peaks=5)
    references = spectra.lamp_lines(lamp)[:, 0]
    for p in peaks:
        assert numpy.min(numpy.abs(references - p.wavelength_nm)) < 0.05
        slope = truth.deriv()(p.pixel)
        assert 0.8 * 2.8 * slope < p.fwhm_nm < 1.2 * 2.8 * slope


def test_calibration_refusals_say_why():
    # Mercury seen from 450 nm on: three lines, too few for a cubic.
    values, truth = lamp_spectrum([450.0, 0.25, -8e-6], "hg")
    with pytest.raises(spectra.CalibrationRefused, match="too few lines"):
        spectra.calibrate(values, "hg", (truth(0), truth(2047)))
    with pytest.raises(spectra.SpectraError, match="range must be"):
        spectra.calibrate(values, "hg", (0, 0))
    with pytest.raises(spectra.SpectraError, match="cannot read the lamp file"):
        spectra.calibrate(values, "/nonexistent/lines.txt", (300, 800))


def test_camera_file_lookup_and_damage(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    assert spectra.camera_file("KV000001") is None
    folder = tmp_path / "kelvane" / "cameras"
    folder.mkdir(parents=True)
    (folder / "KV000001.json").write_text(json.dumps({"pixels": 1024, "wavelength": {"coefficients": [340, 0.25]}}))
    found = spectra.camera_file("KV000001")
    assert found["pixels"] == 1024
    assert found["path"] == str(folder / "KV000001.json")
    (folder / "KV000002.json").write_text('{"pixels": -3}')
    with pytest.raises(spectra.SpectraError, match=r"KV000002.json: pixels: must be a whole number"):
        spectra.camera_file("KV000002")
