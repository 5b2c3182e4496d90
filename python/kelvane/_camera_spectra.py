"""The camera's spectra: its camera file, wavelength axis and spectra from fresh lines."""

import datetime

import numpy

from . import spectra


class SpectrumResult:
    """One spectrum taken from the camera.

    values: the quantity per pixel (float, NaN where it has no value); pixel: the pixel
    numbers; wavelengths: nm per pixel, or None when the camera is not calibrated;
    saturated / invalid: per-pixel masks; peaks: kelvane.spectra.Peak list (with nm when
    calibrated); metadata: serial, pixels, settings, processing, calibration and time, as
    saved with a spectrum. A SpectrumResult can be given as another spectrum's dark or
    reference: its metadata is then checked against the measurement's.
    """

    def __init__(self, values, wavelengths, saturated, invalid, peaks, metadata):
        self.values = values
        self.pixel = numpy.arange(len(values))
        self.wavelengths = wavelengths
        self.saturated = saturated
        self.invalid = invalid
        self.peaks = peaks
        self.metadata = metadata

    def __repr__(self):
        return "SpectrumResult(%d pixels, %s, %d lines)" % (
            len(self.values), self.metadata["processing"]["quantity"], self.metadata["processing"]["average"])


def _differences(then, now):
    out = []
    for key in ("serial", "pixels"):
        if then.get(key) != now.get(key):
            out.append("%s %s now, %s then" % (key, now.get(key), then.get(key)))
    settings_then, settings_now = then.get("settings", {}), now.get("settings", {})
    for key in sorted(set(settings_then) | set(settings_now)):
        if settings_then.get(key) != settings_now.get(key):
            out.append("%s %s now, %s then" % (key, settings_now.get(key), settings_then.get(key)))
    return out


class SpectraAccess:
    """Camera methods for spectra (mixed into Camera)."""

    #: A camera file to use instead of the one looked up by serial (a path), or None.
    camera_file_path = None

    def camera_file(self):
        """The camera's file as a dict (see kelvane.spectra.camera_file), or None."""
        return spectra.camera_file(self.serial, self.camera_file_path)

    def _pixels(self, pixels, file):
        if pixels is None:
            pixels = (file or {}).get("pixels")
        if pixels is None:
            raise ValueError("pixels: the camera file of %s does not give the line length; pass pixels="
                             % self.serial)
        return int(pixels)

    def wavelengths(self, pixels=None):
        """The wavelength in nm of each pixel, from the camera file's calibration; None when
        the camera has no calibration."""
        file = self.camera_file()
        calibration = (file or {}).get("wavelength")
        if not calibration:
            return None
        return spectra.wavelengths(calibration["coefficients"], self._pixels(pixels, file))

    def settings_snapshot(self):
        """The settings that a spectrum depends on, read back from the camera."""
        return {"integration_time_us": int(self.integration_time), "mode": int(self.mode),
                "gains": [int(g) for g in self.gains], "offsets": [int(o) for o in self.offsets]}

    def _checked(self, name, given, now, force):
        if given is None:
            return None
        if isinstance(given, SpectrumResult):
            problems = _differences(given.metadata, now)
            if problems and not force:
                raise ValueError("the %s was taken under other conditions: %s (force=True accepts it)"
                                 % (name, "; ".join(problems)))
            if given.metadata["processing"]["quantity"] != "counts":
                raise ValueError("the %s must be a spectrum of counts" % name)
            return given.values
        return numpy.asarray(given, dtype=float)

    def spectrum(self, average=1, dark=None, reference=None, quantity="counts", boxcar=1, pixels=None,
                 peaks=0, force=False, timeout=5.0):
        """One spectrum from ``average`` lines taken after this call began (never stale ones).

        dark: None, "electrical" (the mean of the camera file's masked dark pixels in each
        line), a SpectrumResult of counts taken with the shutter closed, or an array;
        reference: a SpectrumResult or array of counts (taken the same way) for transmittance,
        reflectance or absorbance. A dark or reference taken with another serial, line length
        or settings is refused with the difference named (force=True accepts it). boxcar: odd
        width of the smoothing; peaks: how many of the highest peaks to find (0: none).
        """
        file = self.camera_file()
        pixels = self._pixels(pixels, file)
        now = {"serial": self.serial, "pixels": pixels, "settings": self.settings_snapshot()}
        dark_pixels = None
        stored_dark = None
        if isinstance(dark, str):
            if dark != "electrical":
                raise ValueError('dark must be None, "electrical", a SpectrumResult or an array')
            dark_pixels = (file or {}).get("dark_pixels")
            if not dark_pixels:
                raise ValueError("an electrical dark needs dark_pixels in the camera file")
        else:
            stored_dark = self._checked("dark", dark, now, force)
        stored_reference = self._checked("reference", reference, now, force)
        nonlinearity = ((file or {}).get("nonlinearity") or {}).get("coefficients")
        chain = spectra.ProcessingChain(pixels, dark=stored_dark, dark_pixels=dark_pixels,
                                        nonlinearity=nonlinearity, boxcar=boxcar, quantity=quantity,
                                        reference=stored_reference)
        self.discard_stale(pixels)
        result = chain.process(self.lines(int(average), pixels, timeout=timeout))
        calibration = (file or {}).get("wavelength")
        coefficients = calibration["coefficients"] if calibration else None
        axis = spectra.wavelengths(coefficients, pixels) if coefficients else None
        found = []
        if peaks:
            found = spectra.find_peaks(numpy.nan_to_num(result.values), saturated=result.saturated,
                                       max_peaks=peaks, coefficients=coefficients)
        metadata = dict(now)
        metadata["processing"] = {
            "average": int(average), "boxcar": int(boxcar), "quantity": quantity,
            "dark": ("electrical" if dark_pixels else
                     dark.metadata if isinstance(dark, SpectrumResult) else
                     "array" if stored_dark is not None else None),
            "reference": (reference.metadata if isinstance(reference, SpectrumResult) else
                          "array" if stored_reference is not None else None),
            "nonlinearity": nonlinearity,
        }
        metadata["calibration"] = ({k: calibration.get(k) for k in ("coefficients", "rms_nm", "date", "lamp")}
                                   if calibration else None)
        metadata["time"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        return SpectrumResult(result.values, axis, result.saturated, result.invalid, found, metadata)
