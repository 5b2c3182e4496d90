"""kelvane calibrate and kelvane spectrum against the virtual camera's lamps, continuum,
absorber, shutter and bent response, whose truth is known: the calibrated axis, the peaks in
nm, the absorbance of the absorber, the response made linear by the camera file's
nonlinearity, and darks and references that carry their conditions. The accuracy cases print
their figures (pytest -rP)."""
import json
import os
import sys
from pathlib import Path

import numpy
import pytest

from conftest import kelvane, shell_under_camera

LAMP_LINES = {
    "hg": [365.015, 404.656, 407.783, 435.833, 546.074, 576.960, 579.066],
    "ar": [696.543, 706.722, 714.704, 727.294, 738.398, 750.387, 751.465, 763.511, 772.376, 794.818, 800.616,
           801.479, 810.369, 811.531],
}


def truth(dispersion):
    return numpy.polynomial.Polynomial([float(c) for c in dispersion.split(",")])


def read_axis(path, pixels=2048):
    coefficients = json.loads(path.read_text())["wavelength"]["coefficients"]
    return numpy.polynomial.Polynomial(coefficients)(numpy.arange(pixels))


@pytest.mark.parametrize("dispersion, lamp", [("340,0.25,-8e-6", "hg-ar"), ("536,0.1,-3e-6,2e-10", "ne")])
@pytest.mark.parametrize("off", [(0.1, -0.1), (-0.1, 0.1)])
def test_calibration_follows_the_truth_with_the_range_ten_percent_off(tmp_path, dispersion, lamp, off):
    t = truth(dispersion)
    first, last = t(0), t(2047)
    span = last - first
    guess = "%.3f:%.3f" % (first + off[0] * span, last + off[1] * span)
    camera_file = tmp_path / "KV000001.json"
    r = kelvane("calibrate", "--lamp", lamp, "--range", guess, "--pixels", 2048, "--camera-file", camera_file,
                camera=["--pattern", "lamp", "--lamp", lamp, "--dispersion", dispersion])
    assert r.returncode == 0, r.stderr
    assert "calibration written to %s" % camera_file in r.stdout
    error = read_axis(camera_file) - t(numpy.arange(2048))
    rms, worst = numpy.sqrt(numpy.mean(error ** 2)), numpy.max(numpy.abs(error))
    print("axis against the truth over all pixels: rms %.4f nm, worst %.4f nm" % (rms, worst))
    assert rms < 0.05
    assert worst < 0.1
    written = json.loads(camera_file.read_text())
    assert written["pixels"] == 2048 and written["serial"] == "KV000001"
    assert written["wavelength"]["lamp"] == lamp and len(written["wavelength"]["lines"]) >= 8


def test_calibration_refusals_write_nothing(tmp_path):
    camera_file = tmp_path / "cam.json"
    # Mercury seen from 450 nm on: three lines, too few for a cubic.
    r = kelvane("calibrate", "--lamp", "hg", "--range", "450:900", "--pixels", 2048, "--camera-file", camera_file,
                camera=["--pattern", "lamp", "--lamp", "hg", "--dispersion", "450,0.25,-8e-6"])
    assert r.returncode == 1
    assert "calibration refused: too few lines" in r.stderr and "nothing was written" in r.stderr
    assert not camera_file.exists()
    # A guess far off: no match.
    r = kelvane("calibrate", "--lamp", "hg-ar", "--range", "900:1300", "--pixels", 2048, "--camera-file",
                camera_file, camera=["--pattern", "lamp"])
    assert r.returncode == 1 and not camera_file.exists()
    # No guess and no calibration to start from.
    r = kelvane("calibrate", "--lamp", "hg-ar", "--pixels", 2048, "--camera-file", camera_file,
                camera=["--pattern", "lamp"])
    assert r.returncode == 2 and "--range" in r.stderr


def test_saturated_lines_are_left_out_and_named(tmp_path):
    camera_file = tmp_path / "cam.json"
    r = shell_under_camera('$K set -t 40000 >/dev/null && $K calibrate --lamp hg-ar --range 340:818 --pixels 2048 '
                           '--order 2 --camera-file %s' % camera_file, camera=["--pattern", "lamp"])
    assert r.returncode == 0, r.stderr
    assert "left out: saturated peak" in r.stdout
    assert numpy.max(numpy.abs(read_axis(camera_file) - truth("340,0.25,-8e-6")(numpy.arange(2048)))) < 0.1


@pytest.fixture
def calibrated(tmp_path):
    camera_file = tmp_path / "KV000001.json"
    r = kelvane("calibrate", "--lamp", "hg-ar", "--range", "350:800", "--pixels", 2048, "--camera-file",
                camera_file, camera=["--pattern", "lamp"])
    assert r.returncode == 0, r.stderr
    return camera_file


def test_peaks_in_nm_lie_on_the_lamps_lines(calibrated):
    r = kelvane("spectrum", "--camera-file", calibrated, "--average", 10, "--peaks", 8, "--json",
                camera=["--pattern", "lamp"])
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert len(out["wavelength_nm"]) == len(out["values"]) == 2048
    assert out["calibration"]["lamp"] == "hg-ar"
    references = numpy.array(LAMP_LINES["hg"] + LAMP_LINES["ar"])
    resolved = [nm for nm in references if numpy.sum(numpy.abs(references - nm) < 2.0) == 1]
    offsets = []
    for peak in out["peaks"]:
        nearest = min(references, key=lambda nm: abs(nm - peak["wavelength_nm"]))
        if nearest in resolved:
            assert abs(peak["wavelength_nm"] - nearest) < 0.05, peak
            assert 0.4 < peak["fwhm_nm"] < 0.9
            offsets.append(abs(peak["wavelength_nm"] - nearest))
    print("%d resolved peaks off their lines by %.4f nm at most" % (len(offsets), max(offsets)))
    assert len(offsets) >= 5


def test_absorbance_of_the_known_absorber(tmp_path):
    dark, reference = tmp_path / "dark.csv", tmp_path / "reference.csv"
    scene = ["--pattern", "continuum"]
    assert kelvane("spectrum", "--pixels", 2048, "--average", 50, "-o", dark,
                   camera=[*scene, "--shutter-closed"]).returncode == 0
    r = kelvane("spectrum", "--pixels", 2048, "--average", 50, "--dark", dark, "-o", reference, camera=scene)
    assert r.returncode == 0, r.stderr
    r = kelvane("spectrum", "--pixels", 2048, "--average", 50, "--dark", dark, "--reference", reference,
                "--quantity", "absorbance", "--json", camera=[*scene, "--absorber", "550,40,0.5"])
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    centre = int(numpy.argmin(numpy.abs(truth("340,0.25,-8e-6")(numpy.arange(2048)) - 550)))
    print("band-centre absorbance %.4f (truth 0.5)" % out["values"][centre])
    assert abs(out["values"][centre] - 0.5) < 0.01
    assert abs(out["values"][50]) < 0.01, "far from the band nothing is absorbed"
    assert out["processing"]["dark"]["origin"] == str(dark)
    assert out["processing"]["reference"]["origin"] == str(reference)
    assert out["processing"]["quantity"] == "absorbance"


def straightness(levels, times):
    """The largest deviation of levels from the straight line through the origin fitted to
    them over times (least squares), relative to the line."""
    levels, times = numpy.asarray(levels, float), numpy.asarray(times, float)
    slope = numpy.dot(levels, times) / numpy.dot(times, times)
    return float(numpy.max(numpy.abs(levels / (slope * times) - 1)))


def test_response_is_linear_over_integration_times_once_the_nonlinearity_is_corrected(tmp_path):
    # The camera's response bends by K: counts = s (1 + K s / 65535). Its relative response
    # at c counts is r(c) = c / s = (1 + sqrt(1 + 4 u)) / 2, u = K c / 65535, which the
    # camera file carries as its series to the third power.
    k, times = 0.05, (4000, 8000, 12000, 16000, 20000)
    u = k / 65535
    camera_file = tmp_path / "KV000001.json"
    camera_file.write_text(json.dumps({"pixels": 2048, "nonlinearity": {"coefficients": [1.0, u, -u ** 2, 2 * u ** 3]}}))
    scene = ["--pattern", "continuum", "--nonlinearity", str(k)]
    each = "for t in %s; do $K set -t $t >/dev/null && %%s || exit 1; done" % " ".join(map(str, times))
    spectrum = "$K spectrum --pixels 2048 --average 20"
    r = shell_under_camera(each % ("%s -o %s/dark$t.csv" % (spectrum, tmp_path)), camera=[*scene, "--shutter-closed"])
    assert r.returncode == 0, r.stderr
    r = shell_under_camera(each % ("%s --dark %s/dark$t.csv --json > %s/raw$t.json && "
                                   "%s --dark %s/dark$t.csv --camera-file %s --json > %s/corrected$t.json"
                                   % (spectrum, tmp_path, tmp_path, spectrum, tmp_path, camera_file, tmp_path)),
                           camera=scene)
    assert r.returncode == 0, r.stderr

    def levels(kind):
        values = [numpy.array(json.loads((tmp_path / ("%s%d.json" % (kind, t))).read_text())["values"]) for t in times]
        lit = values[-1] > 0.5 * values[-1].max()  # where the filament is bright
        return [float(numpy.mean(v[lit])) for v in values]

    corrected, raw = straightness(levels("corrected"), times), straightness(levels("raw"), times)
    print("counts per microsecond off a straight line through the origin: %.4f %% corrected, %.3f %% not"
          % (100 * corrected, 100 * raw))
    assert corrected <= 0.001
    assert raw > 0.005, "without the correction the bent response shows"


def test_a_dark_from_other_settings_is_refused_with_the_difference(tmp_path):
    dark = tmp_path / "dark.csv"
    assert kelvane("spectrum", "--pixels", 1024, "-o", dark, camera=["--pattern", "spectrum"]).returncode == 0
    header = dark.read_text().splitlines()[:8]
    assert header[0] == "# kelvane spectrum" and any(h.startswith("# settings: ") for h in header)
    script = '$K set -t 20000 >/dev/null && $K spectrum --pixels 1024 --dark %s %s'
    r = shell_under_camera(script % (dark, ""), camera=["--pattern", "spectrum"])
    assert r.returncode == 2
    assert "integration_time_us 20000 now, 10000 then" in r.stderr and "--force" in r.stderr
    r = shell_under_camera(script % (dark, "--force -o %s" % (tmp_path / "s.csv")), camera=["--pattern", "spectrum"])
    assert r.returncode == 0, r.stderr
    r = kelvane("spectrum", "--pixels", 2048, "--dark", dark, camera=["--pattern", "spectrum"])
    assert r.returncode == 2 and "2048 pixels now, 1024 then" in r.stderr


@pytest.mark.parametrize("text, field", [('{"pixels": "x"}', "pixels"),
                                         ('{"wavelength": {"coefficients": [1]}}', "wavelength.coefficients"),
                                         ("{", "not JSON")])
def test_a_damaged_camera_file_is_named_by_every_command(tmp_path, text, field):
    camera_file = tmp_path / "KV000001.json"
    camera_file.write_text(text)
    for command in (["spectrum"], ["info"]):
        r = kelvane(*command, "--camera-file", camera_file)
        assert r.returncode == 1, (command, r.stdout)
        assert str(camera_file) in r.stderr and field in r.stderr, r.stderr


def test_info_shows_the_camera_file_and_its_calibration(calibrated):
    r = kelvane("info", "--camera-file", calibrated, "--json")
    assert r.returncode == 0, r.stderr
    info = json.loads(r.stdout)
    assert info["camera_file"]["path"] == str(calibrated)
    assert info["camera_file"]["wavelength"]["lamp"] == "hg-ar"
    text = kelvane("info", "--camera-file", calibrated)
    assert "camera file" in text.stdout and str(calibrated) in text.stdout and "rms_nm" in text.stdout


@pytest.fixture(scope="module")
def dark_and_reference(tmp_path_factory):
    """A dark (shutter closed) and a reference (dark subtracted) of the continuum, as kelvane
    spectrum saves them."""
    folder = tmp_path_factory.mktemp("saved")
    dark, reference = folder / "dark.csv", folder / "reference.csv"
    assert kelvane("spectrum", "--pixels", 2048, "--average", 20, "-o", dark,
                   camera=["--pattern", "continuum", "--shutter-closed"]).returncode == 0
    r = kelvane("spectrum", "--pixels", 2048, "--average", 20, "--dark", dark, "-o", reference,
                camera=["--pattern", "continuum"])
    assert r.returncode == 0, r.stderr
    return dark, reference


def python_spectra():
    """The Python package's kelvane.spectra, from the build."""
    sys.path.insert(0, os.path.join(os.environ["KELVANE_BUILD_DIR"], "python"))
    return pytest.importorskip("kelvane.spectra", reason="the Python package is not built")


def saved_values(path):
    rows = [line.split(",") for line in path.read_text().splitlines() if line[:1].isdigit()]
    return numpy.array([float(row[-2]) for row in rows])


# Each case: the virtual camera's scene, the capture's processing options ({dark} and
# {reference}: the saved ones; {camera_file}: a calibration of the lamp), and the Python
# chain's options.
CAPTURE_CASES = {
    "counts, average 4": (["--pattern", "lamp"], ["--pixels", 2048, "--average", 4], {}),
    "dark subtracted": (["--pattern", "continuum"], ["--pixels", 2048, "--average", 2, "--dark", "{dark}"],
                        {"dark": "{dark}"}),
    "absorbance with boxcar": (["--pattern", "continuum", "--absorber", "550,40,0.5"],
                               ["--pixels", 2048, "--average", 3, "--dark", "{dark}", "--reference", "{reference}",
                                "--quantity", "absorbance", "--boxcar", 5],
                               {"dark": "{dark}", "reference": "{reference}", "quantity": "absorbance",
                                "boxcar": 5}),
    "calibrated, peaks, line length from the camera file": (["--pattern", "lamp"],
                                                            ["--camera-file", "{camera_file}", "--average", 5,
                                                             "--peaks", 6], {}),
}


@pytest.mark.parametrize("case", CAPTURE_CASES)
def test_capture_spectra_are_what_python_makes_of_the_same_lines(tmp_path, h5py, dark_and_reference, case):
    h5 = h5py
    spectra = python_spectra()
    scene, options, chain_options = CAPTURE_CASES[case]
    dark, reference = dark_and_reference
    names = {"dark": dark, "reference": reference, "camera_file": tmp_path / "KV000001.json"}
    if "--camera-file" in options:
        r = kelvane("calibrate", "--lamp", "hg-ar", "--range", "350:800", "--pixels", 2048, "--camera-file",
                    names["camera_file"], camera=["--pattern", "lamp"])
        assert r.returncode == 0, r.stderr
    given = [str(o).format(**names) for o in options]
    output = tmp_path / "capture.h5"
    r = kelvane("capture", "-n", 60, "-o", output, *given, camera=scene)
    assert r.returncode == 0, r.stderr
    average = int(given[given.index("--average") + 1])
    assert "%d spectra" % (60 // average) in r.stdout
    chain_options = {k: saved_values(Path(str(v).format(**names))) if k in ("dark", "reference") else v
                     for k, v in chain_options.items()}
    with h5.File(output, "r") as f:
        lines = f["entry/instrument/detector/data"][()]
        got = f["entry/spectra"]
        process = f["entry/process"]
        assert process["average"][()] == average
        assert process["quantity"][()].decode() == chain_options.get("quantity", "counts")
        calibrated = "--camera-file" in options
        if calibrated:
            coefficients = json.loads(names["camera_file"].read_text())["wavelength"]["coefficients"]
            numpy.testing.assert_allclose(process["calibration/coefficients"][()], coefficients, rtol=1e-12)
            numpy.testing.assert_allclose(got["wavelength_nm"][()], spectra.wavelengths(coefficients, 2048),
                                          rtol=1e-12)
            assert got.attrs["axes"][1] == "wavelength_nm"
        for name in ("dark", "reference"):
            if name in chain_options:
                assert process[name + "/origin"][()].decode() == str(names[name])
        chain = spectra.ProcessingChain(2048, **chain_options)
        for row, first in enumerate(got["first_line"][()].tolist()):
            want = chain.process(lines[first:first + average])
            numpy.testing.assert_allclose(got["data"][row], want.values, rtol=1e-12, atol=1e-12, equal_nan=True)
            numpy.testing.assert_array_equal(got["mask"][row], want.saturated * 1 + want.invalid * 2)
            if calibrated:
                peaks = spectra.find_peaks(numpy.nan_to_num(want.values, nan=0.0), want.saturated, max_peaks=6,
                                           coefficients=coefficients)
                stored = got["peaks"][row][:len(peaks)]
                assert len(peaks) >= 4
                numpy.testing.assert_allclose(stored["pixel"], [p.pixel for p in peaks], rtol=1e-12)
                numpy.testing.assert_allclose(stored["wavelength_nm"], [p.wavelength_nm for p in peaks], rtol=1e-12)
                numpy.testing.assert_allclose(stored["fwhm_nm"], [p.fwhm_nm for p in peaks], rtol=1e-9)
        assert len(got["first_line"]) == 60 // average


def test_capture_refuses_processing_into_other_outputs_and_names_both_ways_to_a_line_length(tmp_path):
    r = kelvane("capture", "-n", 10, "-p", 2048, "--average", 2, "-o", tmp_path / "x.h5", "-o", tmp_path / "x.csv")
    assert r.returncode == 2 and "HDF5 files only" in r.stderr and "x.csv" in r.stderr
    assert not (tmp_path / "x.h5").exists()
    r = kelvane("capture", "-n", 10, "-o", tmp_path / "x.h5")
    assert r.returncode == 2 and "--pixels" in r.stderr and "camera's file" in r.stderr, r.stderr
