"""Two Python threads that use the library at the same time: one reads line data, the other
lists the cameras and opens one. The package's lock keeps their calls from overlapping (a
listing or an open deletes the ring buffer that a read is copying from)."""

import os
import signal
import struct
import threading
import time

import kelvane
import pytest

from conftest import CAMERAS

pytestmark = pytest.mark.camera

DEADLINE = 120.0  # seconds; generous for the sanitizer builds on two cores


def is_counter(data):
    words = len(data) // 4
    first = struct.unpack_from("<I", data)[0]
    return data[:words * 4] == struct.pack("<%dI" % words, *((first + i) & 0xFFFFFFFF for i in range(words)))


def test_a_reader_and_a_lister_never_overlap():
    done = threading.Event()
    progress = threading.Condition()
    reads = [0]
    faults = []

    def reader():
        camera = None
        while not done.is_set():
            try:
                if camera is None or camera.closed:
                    camera = kelvane.Camera.open(index=0)
                data = camera.read(64 * 1024, timeout=5.0)
                # A read never mixes the streams of two opens: it ends with the camera.
                if data and not is_counter(data):
                    faults.append("a read of %d bytes is not one stretch of the stream" % len(data))
                    return
                with progress:
                    reads[0] += 1
                    progress.notify_all()
            except kelvane.KelvaneError as error:
                if error.code != kelvane.KQ_ERR_USB_INVALID_HANDLE:  # closed by the lister
                    faults.append(repr(error))
                    return
            except Exception as error:  # pragma: no cover - reported below
                faults.append(repr(error))
                return

    thread = threading.Thread(target=reader)
    thread.start()
    try:
        end = time.monotonic() + DEADLINE
        for round_ in range(40):
            # Wait until the reader has read again since the last listing, so the two
            # threads really take turns.
            with progress:
                seen = reads[0]
                assert progress.wait_for(lambda: reads[0] > seen or faults,
                                         end - time.monotonic()), "the reader made no progress"
            assert not faults, faults
            if round_ % 2:
                assert len(kelvane.list_cameras()) == CAMERAS
            else:
                # The reader may open its camera again at once, which closes this one.
                with kelvane.Camera.open(index=round_ % CAMERAS) as other:
                    assert other.index == round_ % CAMERAS
    finally:
        done.set()
        thread.join(DEADLINE)
    assert not thread.is_alive()
    assert not faults, faults
    assert reads[0] >= 40


def wait_for_child(pid, deadline):
    """The child's exit status, or None when it has not ended by the deadline (then killed)."""
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def test_a_child_forked_while_another_thread_reads_can_call_the_package():
    # The reader holds the package's lock for most of each wait; a child forked then must
    # not wait for a lock whose holder exists only in the parent.
    camera = kelvane.Camera.open(index=0)
    reading = threading.Event()
    done = threading.Event()
    faults = []

    def reader():
        while not done.is_set():
            try:
                camera.read(64 * 1024, timeout=5.0)
            except Exception as error:  # pragma: no cover - reported below
                faults.append(repr(error))
                return
            reading.set()

    thread = threading.Thread(target=reader)
    thread.start()
    statuses = []
    try:
        assert reading.wait(DEADLINE), "the reader made no progress"
        end = time.monotonic() + DEADLINE
        for _ in range(5):
            pid = os.fork()
            if pid == 0:
                # In the child the parent's camera counts as closed and none is listed.
                try:
                    ok = camera.closed and kelvane.list_cameras() == [] and kelvane.current_camera() is None
                    os._exit(0 if ok else 1)
                finally:
                    os._exit(2)
            statuses.append(wait_for_child(pid, end))
    finally:
        done.set()
        thread.join(DEADLINE)
    assert statuses == [0] * 5, "0: the child's calls worked, None: it hung"
    assert not faults, faults
    # The parent's stream goes on.
    assert len(camera.read(64 * 1024, timeout=5.0)) == 64 * 1024
    camera.close()
