"""Helpers of the tests of kelvane capture: the capture command against the virtual camera's
counter pattern (or its spectrum), and HDF5 attribute values as JSON holds them."""
import json

import numpy as np

from conftest import kelvane

PIXELS = 256
LINE_BYTES = 2 * PIXELS
SPECTRUM = ["--pattern", "spectrum", "--pixels", str(PIXELS)]


def run_capture(tmp_path, *args, camera=()):
    """kelvane capture of PIXELS pixels without progress lines, in tmp_path; the finished process."""
    return kelvane("capture", "--pixels", PIXELS, "--progress", "none", *args, camera=camera, cwd=tmp_path)


def capture(tmp_path, *args, camera=()):
    """run_capture with the --json summary: (the finished process, the summary or None)."""
    r = run_capture(tmp_path, "--json", *args, camera=camera)
    summary = json.loads(r.stdout) if r.stdout.strip().startswith("{") else None
    return r, summary


def plain(value):
    """An h5py attribute value as JSON would hold it."""
    if isinstance(value, np.ndarray):
        return [plain(v) for v in value]
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, bytes):
        return value.decode()
    return value
