"""kelvane.recording: the HDF5 file of `kelvane capture` from bytes a program has read itself,
written by the tool's writer (libkelvane-capture.so.1)."""

import numpy
import pytest

from kelvane import recording

h5py = pytest.importorskip("h5py", reason="python3-h5py is not installed")

pytestmark = pytest.mark.nocamera

PIXELS = 64
METADATA = {"camera": {"serial": "KV000009", "product": "line camera"},
            "cpu2": {"inttime": 12000, "mode": 1},
            "adc": {"gain_red": 3, "gain_green": 4, "gain_blue": 5},
            "capture": {"pixels": PIXELS, "start_time": "2026-01-02T03:04:05.678Z", "tool_version": "9.9"}}


def test_lines_cut_anywhere_between_writes_arrive_whole(tmp_path):
    lines = numpy.arange(300 * PIXELS, dtype="<u2").reshape(300, PIXELS)
    data = lines.tobytes()
    cuts = [0, 1, 127, 128, 5000, 5001, 20000, len(data) - 3, len(data)]
    with recording.Recorder(tmp_path / "r.h5", PIXELS, METADATA) as rec:
        for first, end in zip(cuts, cuts[1:]):
            assert rec.write(data[first:end], host_time=1.0e9 + first)
        rec.write(numpy.arange(PIXELS // 2, dtype="<u2"))  # half a line: not in the file
    assert rec.lines == 300 and not rec.write(data[:128])  # closed: takes nothing
    with h5py.File(tmp_path / "r.h5", "r") as f:
        assert numpy.array_equal(f["entry/instrument/detector/data"][...], lines)
        assert f["entry/end_reason"][()] == b"complete" and f["entry/lines_received"][()] == 300
        detector = f["entry/instrument/detector"]
        assert detector["serial_number"][()] == b"KV000009" and detector["count_time"][()] == 12000
        assert list(detector["adc_gain"][...]) == [3, 4, 5]
        assert f.attrs["creator"] == "kelvane 9.9" and f.attrs["camera.product"] == "line camera"
        # One block per write that completed a line: where its first line starts, and when.
        blocks = detector["blocks"][...]
        assert list(blocks["first_line"]) == [0, 1, 39, 156, 299]
        assert blocks["host_time"][0] == 1.0e9 + 127 and blocks["host_time"][1] == 1.0e9 + 128


@pytest.mark.parametrize("path, pixels, metadata, code, words", [
    ("missing/r.h5", PIXELS, METADATA, recording.KCAP_ERR_FILE, "missing/r.h5"),
    ("r.h5", 0, METADATA, recording.KCAP_ERR_ARGUMENT, "pixels must be 1 or more"),
    ("r.h5", PIXELS, [1, 2], recording.KCAP_ERR_ARGUMENT, "JSON object"),
])
def test_a_recording_that_cannot_be_made_says_why_and_leaves_nothing(tmp_path, path, pixels, metadata, code, words):
    with pytest.raises(recording.RecordingError, match=words) as refused:
        recording.Recorder(tmp_path / path, pixels, metadata)
    assert refused.value.code == code
    assert list(tmp_path.iterdir()) == []


def test_the_end_reason_is_kept(tmp_path):
    rec = recording.Recorder(tmp_path / "lost.h5", PIXELS, METADATA)
    rec.write(numpy.zeros((10, PIXELS), dtype="<u2"))
    assert rec.close("camera lost") == 10 and rec.close() == 10  # the second close does nothing
    with h5py.File(tmp_path / "lost.h5", "r") as f:
        assert f["entry/end_reason"][()] == b"camera lost" and f["entry/end_time"][()] != b""
