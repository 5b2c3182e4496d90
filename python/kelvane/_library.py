"""Loads libkelvane.so.1 and declares its functions with ctypes."""

import ctypes
import os
import sys
import threading

from . import _prototypes

SONAME = "libkelvane.so.1"


def _candidates(soname=SONAME, variable="KELVANE_LIBRARY"):
    """The files to load a library of the project from, in the order that python/README.md
    gives (Where the package finds libkelvane.so.1): the environment variable names the file
    (KELVANE_LIBRARY for libkelvane.so.1, KELVANE_SPECTRA_LIBRARY for libkelvane-spectra.so.1);
    a bare soname is the system loader's search."""
    override = os.environ.get(variable)
    if override:
        yield os.path.abspath(override)
        return
    here = os.path.dirname(os.path.abspath(__file__))
    yield os.path.join(here, soname)
    try:
        from . import _installed  # written by cmake --install
    except ImportError:
        pass
    else:
        yield os.path.join(_installed.LIBDIR, soname)
    yield soname
    multiarch = getattr(sys.implementation, "_multiarch", None)
    for libdir in ["lib"] + (["lib/" + multiarch] if multiarch else []) + ["lib64"]:
        yield os.path.join("/usr/local", libdir, soname)


def load_library(soname=SONAME, variable="KELVANE_LIBRARY"):
    """The first of _candidates() that loads, and its path."""
    errors = []
    for candidate in _candidates(soname, variable):
        if os.path.isabs(candidate) and not os.path.exists(candidate):
            errors.append("%s: no such file" % candidate)
            continue
        try:
            return ctypes.CDLL(candidate), candidate
        except OSError as error:
            errors.append(str(error))
    raise ImportError("kelvane: cannot load %s (%s)" % (soname, "; ".join(errors)))


def declare(cdll, functions):
    """Gives each function of cdll named in functions, rows of (name, restype, argtypes), its
    result and argument types; returns cdll."""
    for name, restype, argtypes in functions:
        function = getattr(cdll, name)
        function.restype = restype
        function.argtypes = argtypes
    return cdll


# Every call into the library holds this lock. ctypes releases the GIL while a C function
# runs, and the library must be called from one thread at a time (a close or a listing that
# overlapped a read would delete the ring buffer under it). Re-entrant, so that the package
# can hold it across a sequence of calls that belongs together (an open and the reading of
# the opened camera's records, a check that the camera is open and the call that follows).
LOCK = threading.RLock()

# fork(): a thread that held LOCK at the fork does not exist in the child, so the child would
# wait for LOCK for ever at its first call (the library itself gives the child a clean start:
# no camera open). The child gets LOCK as the forking thread had it: held by it when it held
# it, free when another thread held it. The parent never waits for LOCK to fork.
_held_at_fork = []


def _before_fork():
    _held_at_fork.append(LOCK.acquire(blocking=False))


def _after_fork_in_parent():
    if _held_at_fork.pop():
        LOCK.release()


def _after_fork_in_child():
    if _held_at_fork.pop():
        LOCK.release()
    else:
        LOCK._at_fork_reinit()


os.register_at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent,
                    after_in_child=_after_fork_in_child)


class Function:
    """One C function of the library: checks its integer arguments against their C types
    (RangeError, TypeError), then calls it holding LOCK. ``argtypes``, ``restype`` and the
    other attributes are those of the ctypes function."""

    def __init__(self, name, cfunction):
        self.__name__ = name
        self._cfunction = cfunction
        types = _prototypes.DECLARED[name][1]
        self._arity = len(types)
        # (position, lowest, highest) of each integer parameter, for the common case of a
        # plain int in range; anything else goes through the full check for its message.
        self._ranges = [(i,) + _prototypes.INTEGER_RANGES[t] for i, t in enumerate(types)
                        if t in _prototypes.INTEGER_RANGES]

    def __call__(self, *args):
        if len(args) == self._arity:
            for i, low, high in self._ranges:
                value = args[i]
                if type(value) is not int or not low <= value <= high:
                    _prototypes.check_arguments(self.__name__, args)
                    break
        with LOCK:
            return self._cfunction(*args)

    def __getattr__(self, name):
        return getattr(self.__dict__["_cfunction"], name)

    def __repr__(self):
        return "<kelvane function %s>" % self.__name__


class Library:
    """The loaded libkelvane.so.1 with every function of its C interface declared.

    Attributes are the C functions (``lib.ls_getinttime(byref(value), 1000)``), with argtypes and
    restype set from their C prototypes. Each call checks its integer arguments against their C
    types and holds the package's lock (LOCK), so calls from several Python threads never
    overlap. ``path`` is the file that was loaded. A library that does not export every
    declared function is not this package's: the import fails, naming those it lacks.
    """

    def __init__(self):
        self._cdll, self.path = load_library()
        lacking = [name for name in _prototypes.DECLARED if not hasattr(self._cdll, name)]
        if lacking:
            raise ImportError("kelvane: %s (%s) does not export %s"
                              % (SONAME, self.path, ", ".join(lacking)))
        self.functions = {}
        for name, (result, params) in _prototypes.DECLARED.items():
            function = getattr(self._cdll, name)
            function.restype = _prototypes.ctypes_of(result)
            function.argtypes = [_prototypes.ctypes_of(p) for p in params]
            self.functions[name] = Function(name, function)

    def __getattr__(self, name):
        try:
            return self.__dict__["functions"][name]
        except KeyError:
            raise AttributeError(name) from None


lib = Library()


def library_version():
    """The library's version number (259 is 1.3)."""
    return lib.ls_libversion()
