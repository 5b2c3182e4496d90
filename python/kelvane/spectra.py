"""Spectra from camera lines: the same processing chain, peak finder, wavelength calibration
and camera file as the kelvane tool and view use (libkelvane-spectra.so.1).

    >>> from kelvane import spectra
    >>> chain = spectra.ProcessingChain(pixels=2048, dark=dark_values, boxcar=3)
    >>> s = chain.process(lines)              # numpy (N, 2048) uint16 -> Spectrum
    >>> spectra.find_peaks(s.values)          # [Peak(pixel=..., fwhm_pixels=..., height=...)]

The steps of the chain, in order: saturation marked per pixel (any line at or above the
saturation level), dark subtraction per line (a stored dark, or the mean of the masked dark
pixels of each line), nonlinearity correction per line (counts / r(counts), r the detector's
relative response polynomial), averaging, boxcar smoothing (odd width), and the quantity:
counts, or the ratio to a reference taken the same way (transmittance, reflectance), or
absorbance = -log10(transmittance). Pixels where the ratio has no value are NaN and marked
invalid.
"""

import ctypes
import json
from collections import namedtuple

import numpy

from ._library import declare, load_library

SONAME = "libkelvane-spectra.so.1"

KSP_OK = 0
KSP_ERR_ARGUMENT = -1
KSP_ERR_FILE = -2
KSP_ERR_SPACE = -3
KSP_ERR_REFUSED = -4
KSP_ERR_NOT_FOUND = -5

QUANTITIES = ("counts", "transmittance", "reflectance", "absorbance")


class SpectraError(ValueError):
    """A refusal of the spectra library: options that do not fit, a damaged file, a
    calibration that could not be made. ``code`` is its KSP_ERR_ code."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


class CalibrationRefused(SpectraError):
    """The calibration was refused (too few lines, no match, an RMS above the limit)."""


Peak = namedtuple("Peak", "pixel fwhm_pixels height saturated wavelength_nm fwhm_nm")
Spectrum = namedtuple("Spectrum", "values saturated invalid lines")

_cdll = None


def _lib():
    global _cdll
    if _cdll is None:
        cdll, _ = load_library(SONAME, "KELVANE_SPECTRA_LIBRARY")
        size_p = ctypes.POINTER(ctypes.c_size_t)
        u8_p = ctypes.POINTER(ctypes.c_uint8)
        f64_p = ctypes.POINTER(ctypes.c_double)
        declare(cdll, [
            ("ksp_version", ctypes.c_int, []),
            ("ksp_last_error", ctypes.c_char_p, []),
            ("ksp_chain_new", ctypes.c_int, [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]),
            ("ksp_chain_free", None, [ctypes.c_void_p]),
            ("ksp_chain_add_lines", ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint16), ctypes.c_size_t]),
            ("ksp_chain_finish", ctypes.c_int, [ctypes.c_void_p, f64_p, u8_p, u8_p, size_p]),
            ("ksp_find_peaks", ctypes.c_int, [f64_p, u8_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_char_p, size_p]),
            ("ksp_calibrate", ctypes.c_int, [f64_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_char_p, size_p]),
            ("ksp_camera_file_find", ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, size_p]),
            ("ksp_lamp_lines", ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, size_p]),
        ])
        _cdll = cdll
    return _cdll


def _check(code):
    if code != KSP_OK:
        message = _lib().ksp_last_error().decode("utf-8", "replace")
        raise (CalibrationRefused if code == KSP_ERR_REFUSED else SpectraError)(code, message)


def _json_call(function, *args):
    """Calls a function that writes JSON into a buffer, growing the buffer when asked."""
    size = ctypes.c_size_t(4096)
    while True:
        buffer = ctypes.create_string_buffer(size.value)
        code = function(*args, buffer, ctypes.byref(size))
        if code != KSP_ERR_SPACE:
            _check(code)
            return json.loads(buffer.value.decode("utf-8"))


def _doubles(values):
    array = numpy.ascontiguousarray(values, dtype=numpy.float64)
    if array.ndim != 1:
        raise ValueError("values must be one spectrum (a 1-D array)")
    return array, array.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def _listed(values):
    if values is None:
        return None
    return [None if not numpy.isfinite(v) else float(v) for v in numpy.asarray(values, dtype=float).ravel()]


class ProcessingChain:
    """The processing chain for lines of ``pixels`` samples (see the module's description).

    dark: a stored dark spectrum (counts), or None; dark_pixels: [(first, end), ...] masked
    pixels for the electrical dark, used when there is no stored dark; nonlinearity: the
    coefficients of r; boxcar: odd width; quantity: one of QUANTITIES; reference: the
    reference spectrum (counts, taken the same way) for every quantity but counts."""

    def __init__(self, pixels, dark=None, dark_pixels=None, nonlinearity=None, boxcar=1, quantity="counts",
                 reference=None, saturation_level=65535):
        options = {"pixels": int(pixels), "boxcar": int(boxcar), "quantity": quantity,
                   "saturation_level": float(saturation_level)}
        if dark is not None:
            options["dark"] = _listed(dark)
        if reference is not None:
            options["reference"] = _listed(reference)
        if nonlinearity is not None:
            options["nonlinearity"] = [float(c) for c in nonlinearity]
        if dark_pixels:
            options["dark_pixels"] = [[int(a), int(b)] for a, b in dark_pixels]
        handle = ctypes.c_void_p()
        _check(_lib().ksp_chain_new(json.dumps(options).encode(), ctypes.byref(handle)))
        self._handle = handle
        self.pixels = int(pixels)
        self.options = options
        self.pending = 0  # lines added since the last finish()

    def __del__(self):
        handle = getattr(self, "_handle", None)
        if handle and _cdll is not None:
            _cdll.ksp_chain_free(handle)
            self._handle = None

    def add(self, lines):
        """Adds lines: an array of shape (N, pixels) or (pixels,), unsigned 16-bit."""
        array = numpy.ascontiguousarray(lines, dtype=numpy.uint16)
        if array.ndim == 1:
            array = array.reshape(1, -1)
        if array.ndim != 2 or array.shape[1] != self.pixels:
            raise ValueError("lines must have %d pixels each, not shape %s" % (self.pixels, array.shape))
        _check(_lib().ksp_chain_add_lines(self._handle, array.ctypes.data_as(ctypes.POINTER(ctypes.c_uint16)),
                                          array.shape[0]))
        self.pending += array.shape[0]

    def finish(self):
        """The spectrum of the lines added since the last finish()."""
        values = numpy.empty(self.pixels, dtype=numpy.float64)
        saturated = numpy.empty(self.pixels, dtype=numpy.uint8)
        invalid = numpy.empty(self.pixels, dtype=numpy.uint8)
        lines = ctypes.c_size_t()
        _check(_lib().ksp_chain_finish(self._handle, values.ctypes.data_as(ctypes.POINTER(ctypes.c_double)),
                                       saturated.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8)),
                                       invalid.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8)), ctypes.byref(lines)))
        self.pending = 0
        return Spectrum(values, saturated.astype(bool), invalid.astype(bool), lines.value)

    def process(self, lines):
        """The spectrum of these lines alone."""
        self.finish()
        self.add(lines)
        return self.finish()


def wavelengths(coefficients, pixels):
    """The wavelength in nm of each of ``pixels`` pixels: c0 + c1·p + c2·p² + ..."""
    p = numpy.arange(pixels, dtype=numpy.float64)
    return numpy.polynomial.polynomial.polyval(p, numpy.asarray(coefficients, dtype=float))


def find_peaks(values, saturated=None, min_signal_to_noise=8, min_height=0, saturation_level=65535,
               max_peaks=0, coefficients=None):
    """Peaks of a spectrum, by pixel: centre (to a fraction of a pixel), FWHM and height above
    the baseline; with calibration ``coefficients`` also in nm."""
    array, pointer = _doubles(values)
    sat = None
    if saturated is not None:
        sat = numpy.ascontiguousarray(saturated, dtype=numpy.uint8)
    options = {"min_signal_to_noise": float(min_signal_to_noise), "min_height": float(min_height),
               "saturation_level": float(saturation_level), "max_peaks": int(max_peaks)}
    found = _json_call(_lib().ksp_find_peaks, pointer,
                       None if sat is None else sat.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8)),
                       array.size, json.dumps(options).encode())
    peaks = []
    for p in found:
        nm = fwhm_nm = None
        if coefficients is not None:
            poly = numpy.polynomial.Polynomial(coefficients)
            nm = float(poly(p["pixel"]))
            fwhm_nm = float(abs(poly.deriv()(p["pixel"])) * p["fwhm_pixels"])
        peaks.append(Peak(p["pixel"], p["fwhm_pixels"], p["height"], p["saturated"], nm, fwhm_nm))
    return peaks


def calibrate(values, lamp, range_nm, order=3, max_rms_nm=0.5, min_signal_to_noise=8, saturation_level=65535):
    """The wavelength calibration from a lamp spectrum: ``lamp`` is "hg", "ar", "ne", "hg-ar"
    or a file of lines; ``range_nm`` the rough (first, last) wavelengths of the line. Returns a
    dict with "coefficients", "rms_nm", "max_residual_nm", "lines" and "saturated"; raises
    CalibrationRefused with the reason otherwise."""
    array, pointer = _doubles(values)
    options = {"lamp": str(lamp), "range": [float(range_nm[0]), float(range_nm[1])], "order": int(order),
               "max_rms_nm": float(max_rms_nm), "min_signal_to_noise": float(min_signal_to_noise),
               "saturation_level": float(saturation_level)}
    return _json_call(_lib().ksp_calibrate, pointer, array.size, json.dumps(options).encode())


def camera_file(serial, path=None):
    """The camera file of ``serial`` ($XDG_CONFIG_HOME/kelvane/cameras/SERIAL.json, then
    /etc/kelvane/cameras/SERIAL.json), or the file ``path`` names, as a dict with its "path";
    None when there is none. A damaged file raises SpectraError naming the file and field."""
    try:
        return _json_call(_lib().ksp_camera_file_find, (serial or "").encode(), (path or "").encode())
    except SpectraError as error:
        if error.code == KSP_ERR_NOT_FOUND:
            return None
        raise


def lamp_lines(lamp):
    """The reference lines of a built-in lamp or a lamp file: array of (wavelength_nm,
    relative_intensity)."""
    return numpy.array(_json_call(_lib().ksp_lamp_lines, str(lamp).encode()), dtype=float)
