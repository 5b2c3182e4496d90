"""The line-data stream of an open camera: reads that keep the line boundaries, waits that
let other threads and Ctrl-C in, and the dropping of lines begun before a settings change."""

import ctypes
import math
import signal
import threading
import time

from ._arguments import at_least, seconds
from ._defaults import MAX_PACKET_LENGTH, MIN_PACKET_LENGTH, PACKET_LENGTH, TRANSFERS_PER_SECOND
from ._errors import KelvaneError
from ._library import LOCK, lib

# Longest time (seconds) that a wait for line data holds LOCK in one piece.
WAIT_SLICE = 0.1

# Most bytes that one ls_getpipe call takes: its length is a C int.
MAX_PIECE = 2**31 - 1


# A bulk packet of the high-speed line-data endpoint, in bytes.
BULK_PACKET = 512

# A stream's transfer length serves a rate when it fills within this many seconds (a quarter
# of the library's 1000 ms transfer time-out).
FILL_LIMIT = 0.25


def transfer_length_for(lines_per_second, line_bytes):
    """The bulk transfer length for a camera sending lines_per_second lines of line_bytes
    bytes: about TRANSFERS_PER_SECOND transfers a second (10 ms of data each), in whole lines
    and whole 512-byte packets where it can, within MIN_PACKET_LENGTH and MAX_PACKET_LENGTH;
    the library's default when the rate is unknown (0). The rule of `kelvane capture`
    (tools/kelvane/camera/transfer_length.h), with the same numbers."""
    if not lines_per_second > 0 or line_bytes <= 0:
        return PACKET_LENGTH
    wanted = lines_per_second * line_bytes / TRANSFERS_PER_SECOND
    both = math.lcm(line_bytes, BULK_PACKET)
    unit = both if both <= MAX_PACKET_LENGTH else BULK_PACKET
    if wanted >= unit:
        length = min(int(wanted // unit), MAX_PACKET_LENGTH // unit) * unit
    else:
        length = math.ceil(wanted / BULK_PACKET) * BULK_PACKET
    return max(MIN_PACKET_LENGTH, min(length, MAX_PACKET_LENGTH))


def transfer_length_serves(length, lines_per_second, line_bytes):
    """Whether a stream open with length serves the rate as well: it is the rule's length, or
    it fills within FILL_LIMIT and needs at most twice the aimed transfers a second."""
    per_second = lines_per_second * line_bytes
    if not per_second > 0 or length == transfer_length_for(lines_per_second, line_bytes):
        return True
    return length / per_second <= FILL_LIMIT and per_second / length <= 2 * TRANSFERS_PER_SECOND


class InterruptHeldBack:
    """Holds a Ctrl-C back until the block has ended, then raises it as usual. A copy out of
    the ring buffer and the count of what it copied belong together: a KeyboardInterrupt
    between the two (Python raises it as soon as the C call has returned) would lose the
    bytes copied. Only the main thread receives KeyboardInterrupt, and only a Python-level
    SIGINT handler raises one; elsewhere this does nothing."""

    def __init__(self):
        self.previous = None
        self.caught = None

    def _note(self, signum, frame):
        self.caught = (signum, frame)

    def __enter__(self):
        self.previous = None
        self.caught = None
        if threading.current_thread() is threading.main_thread():
            handler = signal.getsignal(signal.SIGINT)
            if callable(handler):
                signal.signal(signal.SIGINT, self._note)
                self.previous = handler
        return self

    def __exit__(self, kind, error, traceback):
        if self.previous is not None:
            previous, self.previous = self.previous, None
            signal.signal(signal.SIGINT, previous)
            if self.caught is not None:
                previous(*self.caught)
        return False


class LineStream:
    """The reads of the line-data stream, a base of Camera: the camera supplies _check_open()
    and closed; the stream's position and the bytes kept live here.

    The camera's stream has no line markers, so a line is 2 * pixels bytes counted from the
    start of the stream, which the camera begins on a line boundary at the open. The object
    keeps what it has taken from the library's ring buffer and not yet handed out (after a
    time-out of lines(), or an interrupted read), and hands it out first, so that no byte is
    lost or handed out twice and lines stay on their boundaries as long as every read takes
    whole lines.
    """

    def _start_stream(self, transfer_length):
        """The stream of a camera just opened, whose reader thread transfers transfer_length
        bytes at a time."""
        self._packet_length = transfer_length  # the stream's transfer length
        self._taken = 0              # stream bytes taken from the ring buffer since the open
        self._pending = bytearray()  # of them, those not yet handed out, oldest first
        self._discard_until = 0      # stream position before which every byte is dropped
        self._scratch = None         # where dropped bytes are copied to

    def _end_stream(self):
        """Discards the bytes kept (the camera has closed)."""
        self._pending = bytearray()

    @property
    def available(self):
        """Number of stream bytes that a read gets without waiting: those the Camera object
        keeps and those waiting in the ring buffer, less any still to be discarded."""
        with LOCK:
            self._check_open()
            end = self._taken + lib.ls_getpipe(None, 0)
            return max(0, end - max(self._next(), self._discard_until))

    @property
    def fps(self):
        """Throughput of the stream in bytes per second, as last measured by the library
        (0 during the first second)."""
        with LOCK:
            self._check_open()
            return lib.ls_getfps()

    def _next(self):
        """Stream position of the next byte to hand out."""
        return self._taken - len(self._pending)

    def _keep(self, address, count):
        """Puts count bytes handed out at address back in front of the kept bytes."""
        if count > 0:
            with LOCK:
                self._pending[0:0] = ctypes.string_at(address, count)

    def _drop_stale(self):
        """Drops the bytes before _discard_until, first from the kept bytes, then from the ring
        buffer, as far as they have come; True when none are left to drop."""
        stale = self._discard_until - self._next()
        if stale <= 0:
            return True
        kept = min(stale, len(self._pending))
        del self._pending[:kept]
        stale -= kept
        if self._scratch is None:
            self._scratch = ctypes.create_string_buffer(1 << 20)
        while stale > 0:
            with InterruptHeldBack():
                count = lib.ls_getpipe(self._scratch, min(stale, len(self._scratch)))
                if count > 0:
                    self._taken += count
                    stale -= count
            if count <= 0:
                return False
        return True

    def _wait_slice(self, deadline, stop):
        """Waits one slice for stream data; False when the time or the stop has come."""
        if stop is not None and stop.is_set():
            return False
        slice_ = WAIT_SLICE
        if deadline is not None:
            slice_ = min(slice_, deadline - time.monotonic())
            if slice_ <= 0:
                return False
        with LOCK:
            self._check_open()
            lib.ls_waitforpipe(max(1, int(slice_ * 1000)))
        return True

    def _read_into(self, address, length, timeout, stop=None):
        """Copies up to length stream bytes to address, the kept ones first, waiting for them up
        to timeout seconds in all (None: no limit) or until stop (a threading.Event) is set;
        returns the number copied. Waits in slices of WAIT_SLICE, holding LOCK only during a
        slice, so that other threads get their calls in and Ctrl-C ends the wait. When the
        read ends by an exception (Ctrl-C, the camera closed), the bytes copied are kept for
        the next read."""
        timeout = seconds(timeout)
        deadline = None if timeout is None else time.monotonic() + timeout
        done = 0
        try:
            while done < length:
                with LOCK:
                    self._check_open()
                    if self._drop_stale():
                        if self._pending:
                            count = min(length - done, len(self._pending))
                            ctypes.memmove(address + done, bytes(self._pending[:count]), count)
                            del self._pending[:count]
                            done += count
                            continue
                        with InterruptHeldBack():
                            count = lib.ls_getpipe(address + done, min(length - done, MAX_PIECE))
                            if count > 0:
                                self._taken += count
                                done += count
                        if count > 0:
                            continue
                if not self._wait_slice(deadline, stop):
                    break
        except BaseException:
            self._keep(address, done)
            raise
        return done

    def read(self, n_bytes, timeout=1.0):
        """Reads n_bytes of line data from the stream, oldest first, waiting up to timeout
        seconds in all (None: until they have come; Ctrl-C ends the wait). Returns bytes:
        n_bytes of them, fewer only when the time ran out."""
        self._check_open()
        if n_bytes <= 0:
            return b""
        buffer = bytearray(n_bytes)
        view = (ctypes.c_char * n_bytes).from_buffer(buffer)
        try:
            done = self._read_into(ctypes.addressof(view), n_bytes, timeout)
        finally:
            del view
        del buffer[done:]
        return bytes(buffer)

    def lines(self, n, pixels, timeout=5.0):
        """Reads n lines of pixels 16-bit little-endian samples each and returns them as a numpy
        array of shape (n, pixels) and dtype uint16. Lines are cut from the stream as it comes:
        they start on a line boundary as long as every read since the open took whole lines
        (of this length). Raises TimeoutError when the data have not come within timeout
        seconds (None: no limit; Ctrl-C ends the wait); the bytes read until then stay with
        the Camera object and start the next read, so nothing is lost and nothing shifts.
        """
        import numpy
        at_least(n, 0, "n")
        at_least(pixels, 1, "pixels")
        self._check_open()
        data = numpy.empty((n, pixels), dtype="<u2")
        wanted = data.nbytes
        if wanted:
            address = data.ctypes.data
            done = self._read_into(address, wanted, timeout)
            if done < wanted:
                self._keep(address, done)
                raise TimeoutError("kelvane: %d of %d bytes of line data within %s s; "
                                   "they start the next read" % (done, wanted, timeout))
        return data.astype(numpy.uint16, copy=False)

    def stream(self, pixels, lines_per_block=100, timeout=None, stop=None):
        """A generator of line data: yields numpy arrays of shape (lines_per_block, pixels),
        dtype uint16, one after the other from the stream without a gap, until it is stopped:
        by leaving the loop (or closing the generator), by setting stop (a threading.Event,
        from any thread), or by closing the camera. timeout (seconds, None: no limit) is the
        longest wait for one block: TimeoutError when it passes, and the bytes of the
        unfinished block stay for the next read. Ctrl-C ends a wait. pixels and
        lines_per_block below 1 raise ValueError at the call.

        Unless the application gave the bulk transfer length (initialize, set_packet_length),
        the stream's length must serve the camera's line rate, which follows from its
        integration time (one line per integration time): when it does not, the camera is
        opened again with the length of transfer_length_for (what was waiting is dropped), so
        that the transfers carry the full rate and still fill well within the library's
        time-out. transfer_length tells the length in use."""
        at_least(pixels, 1, "pixels")
        at_least(lines_per_block, 1, "lines_per_block")
        self._serve_line_rate(2 * pixels)
        return self._blocks(pixels, lines_per_block, timeout, stop)

    def _blocks(self, pixels, lines_per_block, timeout, stop):
        """The generator behind stream()."""
        import numpy
        while not (stop is not None and stop.is_set()):
            block = numpy.empty((lines_per_block, pixels), dtype="<u2")
            address = block.ctypes.data
            try:
                done = self._read_into(address, block.nbytes, timeout, stop)
            except KelvaneError:
                if self.closed:
                    return
                raise
            if done < block.nbytes:
                self._keep(address, done)
                if stop is not None and stop.is_set():
                    return
                raise TimeoutError("kelvane: %d of %d bytes of a block within %s s"
                                   % (done, block.nbytes, timeout))
            yield block.astype(numpy.uint16, copy=False)

    def wait(self, timeout=1.0):
        """Waits up to timeout seconds (None: no limit) for stream data; returns the number of
        bytes that a read gets without waiting (see available). Waits in slices, so Ctrl-C
        ends it; after an unplug no data come, and a wait without limit lasts until Ctrl-C."""
        timeout = seconds(timeout)
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            with LOCK:
                self._check_open()
                self._drop_stale()
                count = self.available
                if count > 0:
                    return count
            if not self._wait_slice(deadline, None):
                return self.available

    def flush(self):
        """Discards the stream bytes kept by the Camera object and those waiting in the ring
        buffer; returns their number. The stream then goes on wherever the camera is, not
        necessarily at a line boundary (discard_stale keeps the boundaries)."""
        with LOCK:
            count = self.available
            if count > 0:
                self.read(count, timeout=0)
            return count

    def discard_stale(self, pixels, settle_lines=1):
        """Drops the lines that the camera may have begun before a settings change, and returns
        the number of bytes dropped; call it right after the change. The lines kept
        start on line boundaries (2 * pixels bytes, counted from the open).

        When a change took effect: a line has the new settings when the camera began it after
        the call that set the last of them returned (the camera acknowledged it). Lines begun
        earlier are still on their way at that moment: those in the ring buffer (and those the
        Camera object keeps), and those in the bulk transfer that the stream's reader thread
        has under way (one transfer length of the open). Those bytes are dropped, up to the
        next line boundary, and settle_lines whole lines more, for the line the sensor was
        integrating (raise it for a camera that buffers lines of its own). This is the rule of
        `kelvane capture` and its --settle-lines. The bytes are dropped as they come, by the
        reads that follow; no read hands out one of them.
        """
        line = 2 * at_least(pixels, 1, "pixels")
        at_least(settle_lines, 0, "settle_lines")
        with LOCK:
            self._check_open()
            end = self._taken + lib.ls_getpipe(None, 0) + self._packet_length
            end = (-(-end // line) + settle_lines) * line
            self._discard_until = max(self._discard_until, end)
            dropped = max(0, self._discard_until - self._next())
            self._drop_stale()
            return dropped
