"""kelvane view's HTTP and WebSocket transport, at the socket level: refused upgrades, the
limits on requests, pages and connections, time-outs, HEAD and Connection: close, masked
WebSocket frames, settings that take the camera long, and HTTPS."""
import base64
import http.client
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import threading
import time

import pytest

from view_support import View, view  # noqa: F401 (fixture)

KEY = "dGhlIHNhbXBsZSBub25jZQ=="
# What the view may grow by: under floods of 100 MB (far below what they send), and with
# the most pages that do not read (8 sockets of at most 4 MB each, and the frames kept for
# them); and what it may keep once those pages have gone.
FLOOD_BOUND_KB = 50 * 1024
PAGES_BOUND_KB = 100 * 1024


def connect(view, source="127.0.0.1", wrap=None, receive_buffer=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(30)
    s.bind((source, 0))
    s.connect((view.host, view.port))
    return wrap(s) if wrap else s


def read_to_eof(s, deadline=30):
    """Everything the server sends until it closes; fails when it does not close in time."""
    s.settimeout(1)
    data = b""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk
    pytest.fail(f"the server did not close the connection; it sent {data[:300]!r}")


def one_response(data):
    """(status, headers, body) of data holding exactly one response; fails on anything after it."""
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {k.lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
    length = int(headers.get("content-length", 0))
    assert len(rest) == length, f"bytes after the response: {rest[length:length + 200]!r}"
    return status, headers, rest


def upgrade_request(path, host, origin=None, extra=""):
    lines = [f"GET {path} HTTP/1.1", f"Host: {host}", "Upgrade: websocket", "Connection: Upgrade",
             f"Sec-WebSocket-Key: {KEY}", "Sec-WebSocket-Version: 13"]
    if origin:
        lines.append(f"Origin: {origin}")
    return ("\r\n".join(lines) + extra + "\r\n\r\n").encode()


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


class Page:
    """A WebSocket page over a raw socket: the handshake, the server's frames, masked frames out."""

    def __init__(self, view, wrap=None, origin=None, scheme="http", receive_buffer=None):
        self.socket = connect(view, wrap=wrap, receive_buffer=receive_buffer)
        host = f"{view.host}:{view.port}"
        self.socket.sendall(upgrade_request(f"/ws?token={view.token}", host, origin or f"{scheme}://{host}"))
        self.buffer = b""
        head = self._read_until(b"\r\n\r\n")
        self.status = int(head.split(b" ")[1])
        self.frames = 0
        self.texts = 0

    def _read_until(self, marker):
        while marker not in self.buffer:
            chunk = self.socket.recv(65536)
            assert chunk, self.buffer
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(marker)
        return head

    def _read_exactly(self, n):
        while len(self.buffer) < n:
            chunk = self.socket.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def message(self):
        """(opcode, payload) of the next message from the server, whose frames must be unmasked."""
        opcode, payload, fin = self._frame()
        while not fin:
            _, more, fin = self._frame()
            payload += more
        return opcode, payload

    def _frame(self):
        first, second = self._read_exactly(2)
        assert not second & 0x80, "a masked frame from the server"
        length = second & 0x7f
        if length == 126:
            length = struct.unpack(">H", self._read_exactly(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self._read_exactly(8))[0]
        return first & 0x0f, self._read_exactly(length), bool(first & 0x80)

    def send(self, opcode, payload, masked=True, fin=True):
        mask = os.urandom(4) if masked else b""
        header = bytes([(0x80 if fin else 0) | opcode])
        bit = 0x80 if masked else 0
        if len(payload) < 126:
            header += bytes([bit | len(payload)])
        else:
            header += bytes([bit | 126]) + struct.pack(">H", len(payload))
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload)) if masked else payload
        self.socket.sendall(header + mask + body)

    def next_frame(self):
        """Waits for the next binary frame and acknowledges it; counts frames and status texts."""
        while True:
            opcode, payload = self.message()
            if opcode == 1:
                self.texts += 1
                continue
            assert opcode == 2, opcode
            self.frames += 1
            self.frame_bytes = len(payload)
            self.send(1, b"ack")
            return payload

    def close(self):
        self.socket.close()


class Watcher(threading.Thread):
    """A legitimate page that draws every frame while the test does other things."""

    def __init__(self, page):
        super().__init__(daemon=True)
        self.page = page
        self.stop = threading.Event()
        self.error = None

    def run(self):
        try:
            while not self.stop.is_set():
                self.page.next_frame()
        except Exception as e:  # noqa: BLE001 (reported by the test)
            self.error = e

    def frames_after(self, count, what, timeout=60):
        deadline = time.monotonic() + timeout
        while self.page.frames < count + 1 and time.monotonic() < deadline and not self.error:
            time.sleep(0.05)
        assert self.page.frames > count and not self.error, (what, self.error)


REFUSED = [
    ("no token", "/ws", "{host}", None),
    ("wrong token", "/ws?token=" + "0" * 64, "{host}", None),
    ("foreign host", "/ws?token={token}", "evil.example:{port}", None),
    ("foreign origin", "/ws?token={token}", "{host}", "http://evil.example"),
    ("null origin", "/ws?token={token}", "{host}", "null"),
    ("origin of another port", "/ws?token={token}", "{host}", "http://127.0.0.1:1"),
    ("the page", "/", "{host}", None),
    ("the page's script", "/view.js", "{host}", None),
    ("the API", "/api/status", "{host}", None),
    ("metrics", "/metrics", "{host}", None),
    ("below /ws", "/ws/x", "{host}", None),
]


def test_a_refused_upgrade_gets_one_403_and_nothing_after_it(view):
    host = f"127.0.0.1:{view.port}"
    for what, path, host_header, origin in REFUSED:
        s = connect(view)
        s.sendall(upgrade_request(path.format(token=view.token), host_header.format(host=host, port=view.port),
                                  origin))
        data = read_to_eof(s)
        s.close()
        assert b"101" not in data.split(b"\r\n", 1)[0] and b"Switching" not in data, what
        status, headers, _ = one_response(data)
        assert status == 403, (what, data[:200])
        assert "set-cookie" not in headers
    assert view.status()["pages"] == 0


def test_limits_get_their_status_and_a_closed_connection(view):
    host = f"127.0.0.1:{view.port}"
    cases = [
        ("header too long", f"GET /api/status HTTP/1.1\r\nHost: {host}\r\nX: {'a' * 9000}\r\n\r\n", 431),
        # Answered from the declared length, before any of the body was sent.
        ("body declared too long", f"POST /api/settings?token={view.token} HTTP/1.1\r\nHost: {host}\r\n"
                                   "Content-Type: application/json\r\nContent-Length: 104857600\r\n\r\n", 413),
        ("8 GiB declared", f"POST /api/settings HTTP/1.1\r\nHost: {host}\r\nContent-Length: 8589934592\r\n\r\n", 413),
        ("chunked body", f"POST /api/settings?token={view.token} HTTP/1.1\r\nHost: {host}\r\n"
                         "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{}\r\n", 501),
        ("malformed request line", f"GET /api/status HTTP/9\r\nHost: {host}\r\n\r\n", 400),
        ("two Host headers", f"GET /api/status?token={view.token} HTTP/1.1\r\nHost: {host}\r\nHost: {host}\r\n\r\n",
         403),
    ]
    for what, request, status in cases:
        s = connect(view)
        s.sendall(request.encode())
        got, headers, _ = one_response(read_to_eof(s))
        s.close()
        assert got == status, what
        assert headers["connection"] == "close", what


@pytest.mark.parametrize("content_type", [None, "text/plain", "application/x-www-form-urlencoded",
                                          "application/jsonx"])
def test_a_body_that_is_not_sent_as_json_gets_415(view, content_type):
    code, answer = view.request("POST", "/api/settings", body=json.dumps({"integration_time": 20000}),
                                headers={"Content-Type": content_type} if content_type else {})
    assert code == 415, answer
    assert view.post("/api/settings", {"integration_time": 10000})[0] == 200  # with the type, it is taken


def test_head_is_get_without_the_body_and_connection_close_closes(view):
    connection = http.client.HTTPConnection(view.host, view.port, timeout=60)
    for path in ("/api/status?token=" + view.token, "/", "/metrics?token=" + view.token):
        connection.request("GET", path)
        get = connection.getresponse()
        body = get.read()
        connection.request("HEAD", path)
        head = connection.getresponse()
        assert head.read() == b""
        assert head.status == get.status == 200, path
        assert head.getheader("Content-Type") == get.getheader("Content-Type")
        if path == "/":
            assert int(head.getheader("Content-Length")) == len(body)
    connection.close()
    for request in (f"GET /api/status?token={view.token} HTTP/1.1\r\nHost: 127.0.0.1:{view.port}\r\n"
                    "Connection: close\r\n\r\n",
                    f"GET /api/status?token={view.token} HTTP/1.0\r\nHost: 127.0.0.1:{view.port}\r\n\r\n"):
        s = connect(view)
        s.sendall(request.encode())
        status, headers, body = one_response(read_to_eof(s))
        s.close()
        assert status == 200 and json.loads(body)["camera"]["serial"] == "KV000001"
        assert headers["connection"] == "close"


def close_code_after(page, messages=300):
    """The code of the close frame that comes within the next messages (frames and status
    texts perhaps before it); fails when the server sends on without closing."""
    for _ in range(messages):
        try:
            opcode, payload = page.message()
        except (EOFError, ConnectionResetError):
            pytest.fail("closed without a close frame")
        if opcode == 8:
            try:
                rest = page.socket.recv(100)
            except ConnectionResetError:  # acknowledgements that the server no longer read
                rest = b""
            assert rest == b""  # and then the connection closes
            return struct.unpack(">H", payload[:2])[0]
        if opcode == 2:
            page.send(1, b"ack")
    pytest.fail(f"no close frame in {messages} messages")


def test_an_unmasked_client_frame_closes_the_page_and_the_view_goes_on(view):
    page = Page(view)
    assert page.status == 101
    page.next_frame()
    page.send(1, b"ack", masked=False)
    assert close_code_after(page) == 1002  # protocol error
    page.close()
    view.wait_status(lambda s: s["pages"] == 0, "the page gone")
    assert view.status()["state"] in ("streaming", "starting")


def test_a_message_too_long_closes_the_page(view):
    page = Page(view)
    for i in range(20):
        page.send(0 if i else 1, b"x" * 100, fin=False)  # a message in pieces, longer than a page ever sends
    assert close_code_after(page) == 1009  # too big
    page.close()
    view.wait_status(lambda s: s["pages"] == 0, "the page gone")


def flood(view, request, size):
    """Sends request and then size bytes after it, as long as the server takes them."""
    s = connect(view)
    chunk = b"a" * (1 << 20)
    try:
        s.sendall(request)
        for _ in range(size // len(chunk)):
            s.sendall(chunk)
    except (BrokenPipeError, ConnectionResetError):
        pass
    finally:
        s.close()


def test_memory_stays_bounded_under_floods_and_a_page_keeps_its_frames(tmp_path, monkeypatch):
    # A ring buffer of 1 MiB, filled once before the first figure: the view's memory then
    # grows with what clients do only. Under AddressSanitizer, freed memory is used again at
    # once rather than held in quarantine, and handed back to the system.
    monkeypatch.setenv("ASAN_OPTIONS", os.environ.get("ASAN_OPTIONS", "") +
                       ":quarantine_size_mb=0:allocator_release_to_os_interval_ms=100")
    view = View(tmp_path, view_args=("--fifo-size", str(1 << 20)))
    try:
        check_memory_under_floods(view)
    finally:
        assert view.stop() == 0, view.stderr


def check_memory_under_floods(view):
    view.wait_status(lambda s: s["bytes"] > 2 << 20, "the ring buffer filled once")
    pid = view.view_pid()
    watcher = Watcher(Page(view))
    watcher.start()
    watcher.frames_after(0, "the first frame")
    before = rss_kb(pid)
    host = f"127.0.0.1:{view.port}"
    hundred_mb = 100 << 20
    attacks = [
        # A body of 100 MB, declared, then one without a length, then a header without end.
        f"POST /api/settings HTTP/1.1\r\nHost: {host}\r\nContent-Length: {hundred_mb}\r\n\r\n".encode(),
        f"POST /api/settings HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n\r\n".encode(),
        f"GET / HTTP/1.1\r\nHost: {host}\r\nX: ".encode(),
    ]
    for request in attacks:
        frames = watcher.page.frames
        flood(view, request, hundred_mb)
        watcher.frames_after(frames, request[:40])
    flooded = rss_kb(pid)
    # Pages that acknowledge every frame without reading it: at most the pages allowed, each
    # with a bounded backlog.
    idle = [Page(view, receive_buffer=4096) for _ in range(7)]
    assert [p.status for p in idle] == [101] * 7
    stop_acks = threading.Event()

    def acknowledge_without_reading():
        while not stop_acks.is_set():
            for p in idle:
                p.send(1, b"ack")
            time.sleep(0.005)

    acks = threading.Thread(target=acknowledge_without_reading, daemon=True)
    acks.start()
    frames = watcher.page.frames
    # A page whose socket holds its backlog gets no frame: each frame then counts as skipped
    # for each such page.
    skipped = view.status()["frames_skipped"]
    view.wait_status(lambda s: s["frames_skipped"] > skipped + 7 * 30, "the idle pages held back")
    watcher.frames_after(frames, "frames beside the idle pages")
    during = rss_kb(pid)
    stop_acks.set()
    acks.join()
    for p in idle:
        p.close()
    view.wait_status(lambda s: s["pages"] == 1, "the idle pages gone")
    after = rss_kb(pid)
    watcher.stop.set()
    print(f"view RSS: {before} kB before, {flooded} kB after the floods, {during} kB with 7 idle pages, "
          f"{after} kB once they have gone (frames of {watcher.page.frame_bytes} bytes)")
    assert flooded - before < FLOOD_BOUND_KB, (before, flooded)
    # A sanitizer's allocator keeps what was freed, and ThreadSanitizer's shadow of each byte
    # in use comes on top; without one, what the pages held is handed back once they go.
    sanitizer = os.environ.get("KELVANE_SANITIZE", "")
    pages_bound = PAGES_BOUND_KB * (4 if sanitizer == "thread" else 1)
    assert during - before < pages_bound, (before, during)
    assert after - before < (pages_bound if sanitizer else FLOOD_BOUND_KB), (before, after)


def test_pages_beyond_the_cap_get_503(view):
    pages = [Page(view) for _ in range(8)]
    assert [p.status for p in pages] == [101] * 8
    assert view.status()["pages"] == 8
    s = connect(view)
    s.sendall(upgrade_request(f"/ws?token={view.token}", f"127.0.0.1:{view.port}"))
    status, _, _ = one_response(read_to_eof(s))
    assert status == 503
    pages[0].close()
    view.wait_status(lambda s: s["pages"] == 7, "a page gone")
    again = Page(view)
    assert again.status == 101
    for p in pages[1:] + [again]:
        p.close()


def test_connections_over_the_caps_are_closed_at_once(view):
    # 32 from one address at most, 128 in all; the 33rd and the 129th are closed unanswered.
    held = [connect(view) for _ in range(32)]
    extra = connect(view)
    assert read_to_eof(extra) == b""
    for source in ("127.0.0.2", "127.0.0.3", "127.0.0.4"):
        held += [connect(view, source) for _ in range(32)]
    extra = connect(view, "127.0.0.5")
    assert read_to_eof(extra) == b""
    # The connections held are served.
    last = held[-1]
    last.sendall(f"GET /api/status?token={view.token} HTTP/1.1\r\nHost: 127.0.0.1:{view.port}\r\n"
                 "Connection: close\r\n\r\n".encode())
    assert one_response(read_to_eof(last))[0] == 200
    for s in held:
        s.close()


def test_slow_and_idle_connections_are_closed_by_the_server(view):
    host = f"127.0.0.1:{view.port}"
    silent = connect(view)
    slow_header = connect(view)
    slow_header.sendall(f"GET /api/status HTTP/1.1\r\nHost: {host}\r\n".encode())
    slow_body = connect(view)
    slow_body.sendall(f"POST /api/settings?token={view.token} HTTP/1.1\r\nHost: {host}\r\n"
                      "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{".encode())
    idle = connect(view)
    idle.sendall(f"GET /api/status?token={view.token} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    assert read_to_eof(silent, 60) == b""
    for s in (slow_header, slow_body):
        assert one_response(read_to_eof(s, 60))[0] == 408
    status, headers, _ = one_response(read_to_eof(idle, 60))
    assert status == 200 and headers.get("connection") != "close"


def test_a_settings_change_that_takes_the_camera_long_holds_no_one_else(tmp_path):
    # CPU2 answers no read: every read of its registers waits for the library's time-out.
    v = View(tmp_path, camera=("--control-fault", "32/in:never"))
    try:
        page = Page(v)
        page.next_frame()
        slow = connect(v)
        body = json.dumps({"integration_time": 20000}).encode()
        slow.sendall(f"POST /api/settings?token={v.token} HTTP/1.1\r\nHost: 127.0.0.1:{v.port}\r\n"
                     f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                     "Connection: close\r\n\r\n".encode() + body)
        # While the camera's thread is busy with the change, other requests are answered
        # and the change's answer has not come.
        for _ in range(3):
            assert v.status()["camera"]["serial"] == "KV000001"
            slow.setblocking(False)
            with pytest.raises(BlockingIOError):
                slow.recv(1)
            slow.setblocking(True)
        status, _, answer = one_response(read_to_eof(slow, 60))
        assert status == 400 and json.loads(answer)["code"], answer
        frames = page.frames
        while page.frames < frames + 5:
            page.next_frame()
        page.close()
    finally:
        assert v.stop() == 0, v.stderr


def make_certificate(directory):
    if not shutil.which("openssl"):
        pytest.skip("needs the openssl command (Debian's openssl)")
    cert, key = directory / "cert.pem", directory / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, capture_output=True)
    return cert, key


def test_a_tls_view_answers_over_https_only(tmp_path):
    cert, key = make_certificate(tmp_path)
    v = View(tmp_path / "view", view_args=("--tls-cert", str(cert), "--tls-key", str(key)))
    try:
        assert v.first_line == f"view: https://127.0.0.1:{v.port}/?token={v.token}"
        context = ssl.create_default_context(cafile=str(cert))
        connection = http.client.HTTPSConnection(v.host, v.port, timeout=60, context=context)
        connection.request("GET", "/api/status", headers={"Authorization": "Bearer " + v.token})
        response = connection.getresponse()
        assert response.status == 200 and json.loads(response.read())["camera"]["serial"] == "KV000001"
        connection.close()
        page = Page(v, wrap=lambda s: context.wrap_socket(s, server_hostname="127.0.0.1"), scheme="https")
        assert page.status == 101
        page.next_frame()
        page.close()
        # Plain HTTP on the same port gets no answer.
        s = connect(v)
        s.sendall(f"GET /api/status?token={v.token} HTTP/1.1\r\nHost: 127.0.0.1:{v.port}\r\n\r\n".encode())
        assert b"KV000001" not in read_to_eof(s)
    finally:
        assert v.stop() == 0, v.stderr


def test_tls_files_must_come_in_pairs_and_load(tmp_path):
    from conftest import kelvane
    cert, key = make_certificate(tmp_path)
    r = kelvane("view", "--pixels", 2048, "--port", 0, "--tls-cert", cert)
    assert r.returncode == 2 and "--tls-key" in r.stderr
    (tmp_path / "empty.pem").write_text("")
    for args, named in [((cert, tmp_path / "empty.pem"), "empty.pem"), ((tmp_path / "empty.pem", key), "empty.pem"),
                        ((tmp_path / "missing.pem", key), "missing.pem")]:
        r = kelvane("view", "--pixels", 2048, "--port", 0, "--tls-cert", args[0], "--tls-key", args[1])
        assert r.returncode == 1 and named in r.stderr, r.stderr
        assert "view:" not in r.stdout
