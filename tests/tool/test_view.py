"""kelvane view over HTTP and WebSocket: the address line, the token, Host and Origin checks,
the settings API and its checks, the dark reference, /metrics, unplug and replug, signals."""
import asyncio
import json
import signal
import socket
import struct

import pytest
import websockets

from conftest import TOOL, kelvane, under_camera
from view_support import PIXELS, View, metric, parse_prometheus, view  # noqa: F401 (fixture)


def test_first_line_is_the_address_with_a_fresh_token(tmp_path):
    first = View(tmp_path / "a")
    second = View(tmp_path / "b")
    try:
        for v in (first, second):
            assert v.first_line == f"view: http://127.0.0.1:{v.port}/?token={v.token}"
            assert len(v.token) >= 32 and int(v.token, 16) >= 0  # at least 128 bits, hexadecimal
        assert first.token != second.token
        assert first.port != second.port
    finally:
        assert first.stop() == 0, first.stderr
        assert second.stop() == 0, second.stderr


def test_status_names_the_camera_and_counts_lines(view):
    s = view.wait_status(lambda s: s["state"] == "streaming" and s["lines"] > 0, "streaming")
    camera = s["camera"]
    assert camera["serial"] == "KV000001"
    assert camera["sensor_name"] == "ILX554B"
    assert camera["pixels"] == PIXELS
    assert camera["integration_time_limits"] == {"min": 1053, "max": 2100000000}
    assert s["settings"]["integration_time"] == 10000
    later = view.wait_status(lambda t: t["lines"] > s["lines"], "more lines")
    assert later["bytes"] >= later["lines"] * 2 * PIXELS
    view.wait_status(lambda t: t["library_bytes_per_second"] > 0 and t["lines_per_second"] > 0, "rates")


@pytest.mark.parametrize("method,path", [("GET", "/api/status"), ("GET", "/metrics"), ("GET", "/api/dark"),
                                         ("GET", "/ws"), ("POST", "/api/settings"), ("POST", "/api/dark"),
                                         ("POST", "/api/view")])
def test_without_the_token_every_request_is_refused(view, method, path):
    body = json.dumps({"integration_time": 20000}) if method == "POST" else None
    code, answer = view.request(method, path, body=body, token=False,
                                headers={"Content-Type": "application/json"} if body else None)
    assert code == 403
    assert "token" in answer["error"]
    code, _ = view.request(method, path + "?token=" + "0" * len(view.token), body=body, token=False)
    assert code == 403
    # Nothing reached the camera.
    assert view.status()["settings"]["integration_time"] == 10000


def test_the_token_comes_as_a_bearer_header_or_in_the_query_and_never_in_a_cookie(view):
    import http.client
    connection = http.client.HTTPConnection(view.host, view.port, timeout=60)
    for path, headers, status in [
            ("/?token=" + view.token, {}, 200),
            ("/api/status", {"Authorization": "Bearer " + view.token}, 200),
            ("/api/status?token=" + view.token, {}, 200),
            ("/api/status", {"Authorization": "Bearer " + "0" * len(view.token)}, 403),
            ("/api/status", {"Authorization": "Basic " + view.token}, 403),
            # A cookie is no way in, whatever its name.
            ("/api/status", {"Cookie": f"kelvane_view_{view.port}={view.token}"}, 403),
            ("/api/status", {"Cookie": f"token={view.token}"}, 403),
            ("/metrics", {"Authorization": "Bearer " + view.token}, 200)]:
        connection.request("GET", path, headers=headers)
        response = connection.getresponse()
        response.read()
        assert response.status == status, (path, headers)
        assert response.getheader("Set-Cookie") is None, path
        if response.getheader("Connection") == "close":
            connection.close()
            connection = http.client.HTTPConnection(view.host, view.port, timeout=60)
    connection.close()


@pytest.mark.parametrize("path", ["/", "/index.html", "/view.js", "/view.css"])
def test_the_pages_own_files_need_no_token_but_the_servers_own_host(view, path):
    # What a reload asks for, without the token (the page keeps it in its session): the
    # page's code, nothing of the camera.
    code, text = view.request("GET", path, token=False)
    assert code == 200 and "KV000001" not in text
    code, _ = view.request("GET", path, token=False, headers={"Host": f"evil.example:{view.port}"})
    assert code == 403


@pytest.mark.parametrize("host", ["evil.example:{port}", "127.0.0.1:1", "localhost.evil.example:{port}",
                                  "", "127.0.0.1:{port}x"])
def test_a_foreign_host_header_is_refused(view, host):
    code, answer = view.request("GET", "/api/status", headers={"Host": host.format(port=view.port)})
    assert code == 403, answer


@pytest.mark.parametrize("host", ["127.0.0.1:{port}", "localhost:{port}", "LOCALHOST:{port}"])
def test_the_servers_own_host_names_are_served(view, host):
    code, _ = view.request("GET", "/api/status", headers={"Host": host.format(port=view.port)})
    assert code == 200


def frame_header(message):
    length = struct.unpack_from("<I", message)[0]
    return json.loads(message[4:4 + length])


async def first_frame(uri, origin):
    async with websockets.connect(uri, origin=origin, max_size=None) as ws:
        while True:
            message = await asyncio.wait_for(ws.recv(), 60)
            if isinstance(message, bytes):
                return frame_header(message)


def test_websocket_from_the_servers_own_origin_gets_frames(view):
    header = asyncio.run(first_frame(f"ws://127.0.0.1:{view.port}/ws?token={view.token}",
                                     f"http://127.0.0.1:{view.port}"))
    assert header["pixels"] == PIXELS and header["last_line"] >= 0


@pytest.mark.parametrize("origin,token", [("http://evil.example", True), (None, False),
                                          ("http://127.0.0.1:1", True)])
def test_websocket_refused_without_token_or_from_a_foreign_origin(view, origin, token):
    uri = f"ws://127.0.0.1:{view.port}/ws" + (f"?token={view.token}" if token else "")
    with pytest.raises(websockets.exceptions.InvalidStatusCode) as refused:
        asyncio.run(first_frame(uri, origin))
    assert refused.value.status_code == 403
    assert view.status()["pages"] == 0


BAD_BODIES = [
    ("not json", None),
    ("[1, 2]", None),
    ("{}", None),
    ('{"integration_tim": 20000}', "integration_tim"),
    ('{"integration_time": "20000"}', "integration_time"),
    ('{"integration_time": 20000.5}', "integration_time"),
    ('{"integration_time": true}', "integration_time"),
    ('{"integration_time": 1052}', "integration_time"),
    ('{"integration_time": 2100000001}', "integration_time"),
    ('{"integration_time": -1}', "integration_time"),
    ('{"integration_time": 99999999999999999999999}', "integration_time"),
    ('{"gains": [1, 2]}', "gains"),
    ('{"gains": 512}', "gains"),
    ('{"gains": [1, 2, "3"]}', "gains"),
    ('{"offsets": -1}', "offsets"),
    ('{"offsets": {"red": 1}}', "offsets"),
    ('{"mode": 4}', "mode"),
    ('{"mode": null}', "mode"),
    ('{"mode": 1, "colour": 2}', "colour"),
    ('{"mode": 1}\0{"mode": 9}', None),
    ('{"mode": 1} x', None),
    ('{"mode": 1}{"mode": 2}', None),
    ('{"gains": [[[[[1]]]]]}', None),
    ('{"gains": 1e400}', None),
]
RANGES = {"1052": (1053, 2100000000), "2100000001": (1053, 2100000000), "512": (0, 511), "4}": (0, 3)}


def test_bad_settings_bodies_get_400_and_the_stream_goes_on(view):
    before = view.wait_status(lambda s: s["state"] == "streaming", "streaming")
    for body, field in BAD_BODIES:
        code, answer = view.post("/api/settings", body)
        assert code == 400, (body, answer)
        assert answer["error"], body
        if field:
            assert answer["field"] == field, (body, answer)
        for text, (low, high) in RANGES.items():
            if body.endswith(text) or body.endswith(text + "}"):
                assert answer["range"] == {"min": low, "max": high}, (body, answer)
    after = view.wait_status(lambda s: s["lines"] > before["lines"] + 100, "lines after the bad bodies")
    assert after["state"] == "streaming"
    assert after["settings"] == before["settings"]


def nested(depth, value="1"):
    return "[" * depth + value + "]" * depth


def nested_objects(depth, value="1"):
    return '{"a": ' * depth + value + "}" * depth


BODY_TEMPLATES = [("/api/settings", '{"gains": %s}', nested), ("/api/settings", '{"offsets": %s}', nested_objects),
                  ("/api/dark", '{"lines": %s}', nested), ("/api/view", '{"average": %s}', nested_objects)]


def post_before_reading(view, path, body):
    """The status of a POST answered from its head; the body is sent after the answer."""
    with socket.create_connection((view.host, view.port), timeout=60) as s:
        s.sendall(f"POST {path}?token={view.token} HTTP/1.1\r\nHost: {view.host}:{view.port}\r\n"
                  f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n".encode())
        status = int(s.recv(4096).split(b" ", 2)[1])
        try:
            s.sendall(body.encode())
        except OSError:
            pass  # the view closed the connection after its answer
        return status


def test_deeply_nested_bodies_are_refused_and_the_view_goes_on(view):
    before = view.wait_status(lambda s: s["state"] == "streaming", "streaming")
    for path, template, make in BODY_TEMPLATES:
        # 1,000 deep (2 to 7 KB, within the body limit): refused by the JSON reader.
        code, answer = view.post(path, template % make(1000))
        assert code == 400, (path, answer)
        if path == "/api/settings":
            assert answer["error"] == "the body nests arrays and objects more than 4 deep", answer
        # 100,000 deep (200 KB and more, the depth that overflowed the stack): refused from its
        # declared length.
        assert post_before_reading(view, path, template % make(100000)) == 413
    after = view.wait_status(lambda s: s["lines"] > before["lines"] + 100, "lines after the deep bodies")
    assert after["state"] == "streaming" and after["settings"] == before["settings"]
    assert view.process.poll() is None


def test_settings_are_applied_and_read_back(view):
    code, answer = view.post("/api/settings", {"gains": [10, 20, 30], "offsets": 7, "mode": 2,
                                               "integration_time": 15000})
    assert code == 200, answer
    assert answer["settings"] == {"gains": [10, 20, 30], "offsets": [7, 7, 7], "mode": 2,
                                  "integration_time": 15000}
    assert view.status()["settings"] == answer["settings"]


def test_a_dark_reference_is_the_mean_of_the_lines_asked_for(view):
    view.wait_status(lambda s: s["state"] == "streaming", "streaming")
    code, answer = view.post("/api/dark", {"lines": 20})
    assert code == 202, answer
    view.wait_status(lambda s: s["dark_version"] >= 1, "the dark reference")
    code, dark = view.request("GET", "/api/dark")
    assert code == 200 and dark["lines"] == 20 and len(dark["values"]) == PIXELS
    # The spectrum's continuum at its edge, with noise of +-32 averaged over 20 lines.
    assert 256 + 0.1 * 20000 < dark["values"][0] < 256 + 0.2 * 20000
    for body in ({"lines": 0}, {"lines": "5"}, {"clear": False}, [], {"lines": 5, "clear": True}):
        code, _ = view.post("/api/dark", body)
        assert code == 400, body
    assert view.post("/api/dark", {"clear": True})[0] == 200
    view.wait_status(lambda s: s["dark_version"] >= 2, "the dark cleared")
    assert view.request("GET", "/api/dark")[1]["lines"] == 0


def test_metrics_parse_and_the_line_count_grows(view):
    view.wait_status(lambda s: s["lines"] > 0, "lines")
    code, text = view.request("GET", "/metrics")
    assert code == 200
    first = parse_prometheus(text)
    lines = metric(first, "kelvane_view_lines_total")
    assert lines > 0
    assert first[("kelvane_view_state", (("state", "streaming"),))] == 1
    assert sum(v for (n, _), v in first.items() if n == "kelvane_view_state") == 1
    for name in ("kelvane_view_bytes_total", "kelvane_view_ring_buffer_fill_ratio", "kelvane_view_pages",
                 "kelvane_view_reconnects_total", "kelvane_view_library_bytes_per_second"):
        metric(first, name)
    view.wait_status(lambda s: s["lines"] > lines, "more lines")
    assert metric(parse_prometheus(view.request("GET", "/metrics")[1]), "kelvane_view_lines_total") > lines


# The longest serial a USB string descriptor carries (126 characters), with every character
# that a label value escapes.
ODD_SERIAL = 'K"V\\01\n' + "x" * 117 + '\\"'


def test_metrics_parse_with_a_long_serial_that_needs_escapes(tmp_path):
    assert len(ODD_SERIAL) == 126
    v = View(tmp_path, camera=("--serial", ODD_SERIAL))
    try:
        v.wait_status(lambda s: s["lines"] > 0, "lines")
        assert v.status()["camera"]["serial"] == ODD_SERIAL
        samples = parse_prometheus(v.request("GET", "/metrics")[1])
        labelled = {n: value for (n, labels), value in samples.items() if labels == (("serial", ODD_SERIAL),)}
        assert len(labelled) == 9, samples
        assert labelled["kelvane_view_lines_total"] > 0
    finally:
        assert v.stop() == 0, v.stderr


def test_unplug_shows_the_camera_lost_and_a_replug_streams_on(view):
    before = view.wait_status(lambda s: s["state"] == "streaming", "streaming")
    view.control("unplug")
    lost = view.wait_status(lambda s: s["state"] == "camera lost", "camera lost")
    assert lost["last_error"]
    code, answer = view.post("/api/settings", {"mode": 1})
    assert code == 503 and "settings" in answer
    view.control("plug")
    back = view.wait_status(lambda s: s["state"] == "streaming" and s["reconnects"] == 1, "stream after replug")
    view.wait_status(lambda s: s["lines"] > back["lines"] + 50, "lines after replug")
    assert back["camera"]["serial"] == before["camera"]["serial"]
    assert metric(parse_prometheus(view.request("GET", "/metrics")[1]), "kelvane_view_reconnects_total") == 1


@pytest.mark.parametrize("sig,status", [(signal.SIGTERM, 0), (signal.SIGINT, 130)])
def test_a_signal_closes_the_camera_and_ends_the_view(tmp_path, sig, status):
    v = View(tmp_path)
    v.wait_status(lambda s: s["lines"] > 0, "lines")
    assert v.stop(sig) == status
    assert "view: camera closed (ok)" in v.stderr
    assert v.process.poll() is not None


def test_a_wrong_option_or_missing_camera_fails_before_serving(tmp_path):
    import subprocess
    from conftest import kelvane
    r = kelvane("view", "--pixels", PIXELS, "--bind", "not-an-address", "--port", 0)
    assert r.returncode == 2 and "--bind" in r.stderr
    r = kelvane("view", "--pixels", PIXELS, "--port", 0, camera=("--cameras", "0"))
    assert r.returncode == 1 and "view:" not in r.stdout
    r = kelvane("view", "--port", 0)
    assert r.returncode == 2
    del subprocess


def test_binding_beyond_loopback_warns(tmp_path):
    v = View(tmp_path, view_args=("--bind", "0.0.0.0"))
    try:
        code, _ = v.request("GET", "/api/status", headers={"Host": f"127.0.0.1:{v.port}"})
        assert code == 200
        code, _ = v.request("GET", "/api/status", headers={"Host": f"evil.example:{v.port}"})
        assert code == 403
    finally:
        assert v.stop() == 0, v.stderr
    assert "anyone who can reach it and holds the token can change the camera's settings" in v.stderr


def test_a_camera_that_sends_nothing_shows_as_stalled_not_lost(tmp_path):
    v = View(tmp_path, camera=("--never-answer-bulk",))
    try:
        s = v.wait_status(lambda s: s["state"] == "stalled", "the stalled state")
        assert s["lines"] == 0 and s["seconds_since_data"] >= 2
        assert s["camera"]["serial"] == "KV000001"
    finally:
        assert v.stop() == 0


async def binary_frame(ws):
    """The next frame (header, whole message), skipping status messages."""
    while True:
        message = await asyncio.wait_for(ws.recv(), 60)
        if isinstance(message, bytes):
            return frame_header(message)


async def slow_and_fast_pages(view):
    uri = f"ws://127.0.0.1:{view.port}/ws?token={view.token}"
    origin = f"http://127.0.0.1:{view.port}"
    async with websockets.connect(uri, origin=origin, max_size=None) as slow, \
            websockets.connect(uri, origin=origin, max_size=None) as fast:
        # The slow page takes the two frames it may have unacknowledged, and then nothing.
        slow_first = [await binary_frame(slow), await binary_frame(slow)]
        fast_frames = []
        for _ in range(20):
            fast_frames.append(await binary_frame(fast))
            await fast.send("ack")
        # Once it acknowledges, it gets the newest frame with every row it missed.
        await slow.send("ack")
        slow_next = await binary_frame(slow)
        return slow_first, fast_frames, slow_next


def test_a_page_that_does_not_keep_up_gets_fewer_frames_and_holds_no_one_back(view):
    view.wait_status(lambda s: s["state"] == "streaming", "streaming")
    slow_first, fast, slow_next = asyncio.run(slow_and_fast_pages(view))
    sequences = [f["seq"] for f in fast]
    assert sequences == sorted(sequences) and len(set(sequences)) == 20
    # The fast page went on while the slow one held two frames; the slow page's next frame
    # is a newer one, not the next in line.
    assert slow_next["seq"] > slow_first[1]["seq"] + 10
    # Its waterfall rows follow on from the rows it had, without a gap.
    last = slow_first[1]["rows"][-1]
    assert slow_next["rows"][0]["first"] == last["first"] + last["count"]
    for frames in (fast, [slow_first[1], slow_next]):
        for f in frames:
            for a, b in zip(f["rows"], f["rows"][1:]):
                assert b["first"] == a["first"] + a["count"]
    assert view.status()["frames_skipped"] > 0


def test_the_favicon_is_served(view):
    code, body = view.request("GET", "/favicon.ico")
    assert code == 200
    assert body.startswith("<svg")


# ---- the processing chain, darks, references, peaks, saved spectra, recording ----

def parse_frame(message):
    """(header, latest, mean, latest_saturated, mean_saturated) of a frame (FrameEncoder.h)."""
    import numpy
    header = frame_header(message)
    p = header["pixels"]
    offset = 4 + struct.unpack_from("<I", message)[0]
    offset += -offset % 4
    latest = numpy.frombuffer(message, "<f4", p, offset)
    mean = numpy.frombuffer(message, "<f4", p, offset + 4 * p)
    saturated = numpy.frombuffer(message, "u1", 2 * p, offset + 8 * p)
    return header, latest, mean, saturated[:p], saturated[p:]


def frame_where(view, condition, timeout=60):
    """The first frame whose header satisfies condition, parsed."""
    async def wait():
        uri = f"ws://127.0.0.1:{view.port}/ws?token={view.token}"
        async with websockets.connect(uri, origin=f"http://127.0.0.1:{view.port}", max_size=None) as ws:
            while True:
                message = await ws.recv()
                if isinstance(message, bytes):
                    await ws.send("ack")
                    frame = parse_frame(message)
                    if condition(frame[0]):
                        return frame
    return asyncio.run(asyncio.wait_for(wait(), timeout))


def test_transmittance_against_a_reference_of_the_same_light_and_counts_unchanged(view):
    import numpy
    view.wait_status(lambda s: s["state"] == "streaming", "streaming")
    code, answer = view.post("/api/processing", {"quantity": "transmittance"})
    assert code == 409 and "needs a reference" in answer["error"], answer
    for body in ({"quantity": "watts"}, {"boxcar": 4}, {"peaks": -1}, {"average": 0}, {"colour": 1}, []):
        assert view.post("/api/processing", body)[0] == 400, body
    assert view.post("/api/reference", {"lines": 50})[0] == 202
    view.wait_status(lambda s: s["processing"]["reference"] is not None, "the reference")
    code, answer = view.post("/api/processing", {"quantity": "transmittance", "average": 50})
    assert code == 200 and answer["processing"]["quantity"] == "transmittance", answer
    header, latest, mean, _, _ = frame_where(view, lambda h: h["quantity"] == "transmittance" and h["average"] == 50)
    assert header["unit"] == "ratio"
    # The same light: the ratio is 1 within the noise (+-32 counts on thousands).
    assert abs(numpy.median(mean) - 1) < 0.01 and abs(numpy.median(latest) - 1) < 0.05
    assert view.post("/api/processing", {"quantity": "counts"})[0] == 200
    header, latest, mean, _, _ = frame_where(view, lambda h: h["quantity"] == "counts")
    # Counts are the camera's samples as they came, whole numbers up to full scale.
    assert numpy.all(latest == numpy.round(latest)) and latest.max() <= 65535 and numpy.median(latest) > 1000
    assert header["unit"] == "counts"


def test_darks_and_references_are_refused_once_the_settings_differ(view):
    view.wait_status(lambda s: s["state"] == "streaming", "streaming")
    assert view.post("/api/dark", {"lines": 10})[0] == 202
    assert view.post("/api/reference", {"lines": 10})[0] == 202
    view.wait_status(lambda s: s["processing"]["dark"] and s["processing"]["reference"], "dark and reference")
    assert view.post("/api/processing", {"quantity": "absorbance"})[0] == 200
    assert view.post("/api/settings", {"integration_time": 15000})[0] == 200
    s = view.wait_status(lambda s: s["processing"]["quantity"] == "counts", "the fall back to counts")
    p = s["processing"]
    assert p["asked"] == "absorbance" and "integration_time_us 15000 now" in p["problem"], p
    assert any("integration_time_us" in d for d in p["dark"]["differences"]), p
    for quantity in ("dark subtracted", "absorbance"):
        code, answer = view.post("/api/processing", {"quantity": quantity})
        assert code == 409 and "integration_time_us 15000 now, 10000 then" in answer["error"], answer
    # A dark taken again under the settings now is taken.
    assert view.post("/api/dark", {"lines": 10})[0] == 202
    view.wait_status(lambda s: s["processing"]["dark"]["differences"] == [], "the dark taken again")
    assert view.post("/api/processing", {"quantity": "dark subtracted"})[0] == 200


@pytest.fixture
def calibrated(tmp_path):
    camera_file = tmp_path / "KV000001.json"
    r = kelvane("calibrate", "--lamp", "hg-ar", "--range", "350:800", "--pixels", PIXELS, "--camera-file",
                camera_file, camera=["--pattern", "lamp"])
    assert r.returncode == 0, r.stderr
    return camera_file


def test_lamp_peaks_in_frames_axis_and_saved_spectrum_from_the_camera_file(tmp_path, calibrated):
    from test_spectra import LAMP_LINES
    v = View(tmp_path / "view", pattern="lamp", pixels=None, view_args=["--camera-file", str(calibrated)])
    try:
        s = v.wait_status(lambda s: s["state"] == "streaming", "streaming")
        assert s["camera"]["pixels"] == PIXELS  # from the camera file: no --pixels given
        assert len(s["axis"]["wavelength_nm"]) == PIXELS and s["axis"]["calibration"]["lamp"] == "hg-ar"
        header, *_ = frame_where(v, lambda h: h["average"] == 10 and len(h["peaks"]) >= 5)
        references = LAMP_LINES["hg"] + LAMP_LINES["ar"]
        resolved = [nm for nm in references if sum(abs(r - nm) < 2.0 for r in references) == 1]
        on_lines = 0
        for peak in header["peaks"]:
            nearest = min(references, key=lambda nm: abs(nm - peak["wavelength_nm"]))
            if nearest in resolved and abs(peak["wavelength_nm"] - nearest) < 0.05:
                on_lines += 1
                assert 0.4 < peak["fwhm_nm"] < 0.9, peak
        assert on_lines >= 4, header["peaks"]

        code, text = v.request("GET", "/api/spectrum.csv")
        assert code == 200, text
        head = {}
        for line in text.splitlines():
            if line.startswith("# ") and ": " in line:
                key, value = line[2:].split(": ", 1)
                head[key] = json.loads(value)
        assert head["serial"] == "KV000001" and head["pixels"] == PIXELS
        assert set(head["settings"]) == {"integration_time_us", "mode", "gains", "offsets"}
        assert head["processing"]["average"] == 10 and head["processing"]["quantity"] == "counts"
        assert head["processing"]["dark"] is None and head["processing"]["reference"] is None
        assert head["calibration"]["lamp"] == "hg-ar" and head["calibration"]["rms_nm"] < 0.05
        assert head["time"].endswith("Z")
        rows = [line for line in text.splitlines() if not line.startswith("#")]
        assert rows[0] == "pixel,wavelength_nm,value,saturated" and len(rows) == PIXELS + 1
    finally:
        assert v.stop() == 0, v.stderr


def test_the_line_length_is_asked_for_when_neither_option_nor_camera_file_has_it(tmp_path):
    r = under_camera([TOOL, "view", "--port", "0"], camera=["--pattern", "spectrum"])
    assert r.returncode == 2 and "give --pixels" in r.stderr, r.stderr


def test_record_writes_the_captures_file_and_ends_it_on_stop_and_on_exit(tmp_path, h5py):
    import numpy
    v = View(tmp_path / "view", pattern="counter", view_args=["--record-dir", str(tmp_path)])
    try:
        v.wait_status(lambda s: s["state"] == "streaming", "streaming")
        code, _ = v.request("POST", "/api/record", body='{"action": "start"}', token=False,
                            headers={"Content-Type": "application/json"})
        assert code == 403
        assert v.post("/api/record", {"action": "start", "file": "/tmp/x.h5"})[0] == 400
        code, answer = v.post("/api/record", {"action": "start"})
        assert code == 200, answer
        first = answer["file"]
        assert first.startswith(str(tmp_path) + "/kelvane-KV000001-") and first.endswith(".h5")
        code, answer = v.post("/api/record", {"action": "start"})
        assert code == 409 and "already recording" in answer["error"]
        v.wait_status(lambda s: s["recording"]["lines_written"] >= 100, "lines recorded")
        code, answer = v.post("/api/record", {"action": "stop"})
        assert code == 200 and answer["lines_written"] >= 100 and answer["error"] == "", answer
        assert v.status()["recording"]["active"] is False
        assert v.post("/api/record", {"action": "stop"})[0] == 409
        files = [first]
        for end in ("unplug", "signal"):
            code, answer = v.post("/api/record", {"action": "start"})
            assert code == 200 and answer["file"] not in files
            files.append(answer["file"])
            v.wait_status(lambda s: s["recording"]["lines_written"] >= 10, "lines recorded again")
            if end == "unplug":
                v.control("unplug")
                v.wait_status(lambda s: s["state"] == "camera lost" and not s["recording"]["active"],
                              "the recording ended with the camera")
                assert v.post("/api/record", {"action": "start"})[0] == 503
                v.control("plug")
                v.wait_status(lambda s: s["state"] == "streaming" and s["reconnects"] == 1, "stream after replug")
    finally:
        assert v.stop() == 0, v.stderr
    for path, reason in zip(files, ("complete", "camera lost", "terminated")):
        with h5py.File(path, "r") as f:
            lines = f["entry/instrument/detector/data"][...]
            assert f["lines"].shape == lines.shape and lines.shape[1] == PIXELS and lines.dtype == numpy.dtype("<u2")
            assert int(f["entry/lines_received"][()]) == len(lines) > 0
            assert f["entry/end_reason"][()].decode().rstrip("\0") == reason
            assert f.attrs["camera.serial"] in (b"KV000001", "KV000001")
            assert int(f.attrs["capture.pixels"]) == PIXELS
            # The counter pattern runs on without a gap from the first recorded line to the last.
            words = numpy.frombuffer(lines.tobytes(), "<u4")
            assert numpy.all(numpy.diff(words.astype(numpy.int64)) % (1 << 32) == 1)
            # Beside the lines, the spectra the page showed: counts, the mean of its 10 lines.
            spectra, process = f["entry/spectra"], f["entry/process"]
            assert process["quantity"][()].decode() == "counts" and process["average"][()] == 10
            assert len(spectra["first_line"]) == len(lines) // 10 > 0
            for row, first in enumerate(spectra["first_line"][()].tolist()):
                numpy.testing.assert_allclose(spectra["data"][row], lines[first:first + 10].mean(axis=0), rtol=1e-12)
