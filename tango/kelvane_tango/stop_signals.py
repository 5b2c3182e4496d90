"""The signals that end a device server (SIGTERM, SIGHUP, SIGINT): the running recordings are
completed first, then the signal ends the process as it would have.

Tango's server loop runs in C++ in the main thread, where a Python signal handler would only
run once the loop returns. So the signals are blocked in every thread, from before the first
one starts (the library starts one when the kelvane package loads; threads inherit the mask),
and one thread of its own waits for them."""

import ctypes
import os
import signal
import threading

#: How a recording that a signal ends is marked, as `kelvane capture` marks it.
END_REASONS = {signal.SIGTERM: "terminated", signal.SIGHUP: "terminated", signal.SIGINT: "interrupted"}


def block():
    """Call in the main thread before anything starts a thread (before importing kelvane)."""
    signal.pthread_sigmask(signal.SIG_BLOCK, set(END_REASONS))


def wait_in_thread(on_signal):
    """Calls on_signal(end_reason) from a thread of its own at the first of the signals, then
    lets the signal end the process."""
    threading.Thread(target=_wait, args=(on_signal,), name="kelvane-tango signals", daemon=True).start()


def _wait(on_signal):
    signum = signal.sigwait(set(END_REASONS))
    try:
        on_signal(END_REASONS[signum])
    finally:
        # The default action, set in C: signal.signal() works in the main thread only (and
        # Python's own SIGINT handler would only raise there).
        ctypes.CDLL(None).signal(signum, ctypes.c_void_p(0))  # SIG_DFL
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signum})
        os.kill(os.getpid(), signum)
