#!/usr/bin/env python3
"""What the Python package's checks and lock cost: per call, and when draining the stream.

    build/sim/kelvane-virtual-camera -- env PYTHONPATH=build/python python3 bench/python_read.py

Figures: the time of one call of ls_getpipe(NULL, 0) through the package (argument check and
lock) and through the bare ctypes function; and the drain rate of Camera.read() (1 MiB reads)
against a bare ctypes loop of ls_waitforpipe + ls_getpipe into the same buffer, alternating
in every round, from the virtual camera streaming as fast as it can.
"""

import argparse
import ctypes
import time

import kelvane


def per_call(function, calls):
    start = time.perf_counter()
    for _ in range(calls):
        function(None, 0)
    return (time.perf_counter() - start) / calls * 1e6


def drain_bare(raw, buffer, n_bytes):
    getpipe, waitforpipe = raw.ls_getpipe, raw.ls_waitforpipe
    address, size = ctypes.addressof(buffer), len(buffer)
    done = 0
    start = time.perf_counter()
    while done < n_bytes:
        count = getpipe(address, min(size, n_bytes - done))
        if count > 0:
            done += count
        else:
            waitforpipe(100)
    return n_bytes / (time.perf_counter() - start) / 1e6


def drain_package(camera, n_bytes):
    done = 0
    start = time.perf_counter()
    while done < n_bytes:
        done += len(camera.read(min(1 << 20, n_bytes - done), timeout=10.0))
    return n_bytes / (time.perf_counter() - start) / 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=200000)
    parser.add_argument("--mib", type=int, default=128, help="MiB per drain pass")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--packet-length", type=int, default=65536)
    args = parser.parse_args()

    raw = ctypes.CDLL(kelvane.lib.path)
    raw.ls_getpipe.argtypes = [ctypes.c_void_p, ctypes.c_int]
    raw.ls_waitforpipe.argtypes = [ctypes.c_uint]
    wrapped = per_call(kelvane.lib.ls_getpipe, args.calls)
    bare = per_call(raw.ls_getpipe, args.calls)
    print("call ls_getpipe(NULL, 0): package %.2f us, bare ctypes %.2f us, ratio %.2f"
          % (wrapped, bare, wrapped / bare))

    kelvane.initialize(4 << 20, args.packet_length)
    buffer = ctypes.create_string_buffer(1 << 20)
    n_bytes = args.mib << 20
    with kelvane.Camera.open(index=0) as camera:
        camera.read(1 << 20, timeout=10.0)  # the stream is running
        for round_ in range(args.rounds):
            package = drain_package(camera, n_bytes)
            bare_rate = drain_bare(raw, buffer, n_bytes)
            print("drain %d MiB, transfers of %d bytes, round %d: package %.1f MB/s, bare ctypes "
                  "%.1f MB/s, ratio %.3f" % (args.mib, args.packet_length, round_ + 1, package,
                                             bare_rate, package / bare_rate))


if __name__ == "__main__":
    main()
