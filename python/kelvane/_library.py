"""Loads libkelvane.so.1 and declares its functions with ctypes."""

import ctypes
import os

from . import _prototypes

SONAME = "libkelvane.so.1"


def _candidates():
    """Where the library is looked for, in order: next to the package (a build tree links it
    there), the library directory recorded at installation, then the system loader's search."""
    here = os.path.dirname(os.path.abspath(__file__))
    yield os.path.join(here, SONAME)
    try:
        from . import _installed  # written by cmake --install
    except ImportError:
        pass
    else:
        yield os.path.join(_installed.LIBDIR, SONAME)
    yield SONAME


def _load():
    errors = []
    for candidate in _candidates():
        if os.path.isabs(candidate) and not os.path.exists(candidate):
            continue
        try:
            return ctypes.CDLL(candidate), candidate
        except OSError as error:
            errors.append(str(error))
    raise ImportError("kelvane: cannot load %s (%s)" % (SONAME, "; ".join(errors)))


class Library:
    """The loaded libkelvane.so.1 with every function of its C interface declared.

    Attributes are the C functions (``lib.ls_getinttime(byref(value), 1000)``), with argtypes and
    restype set from their C prototypes. ``path`` is the file that was loaded; ``missing`` lists
    the declared functions that this build of the library does not export.
    """

    def __init__(self):
        self._cdll, self.path = _load()
        self.functions = {}
        self.missing = []
        for name, (result, params) in _prototypes.DECLARED.items():
            try:
                function = getattr(self._cdll, name)
            except AttributeError:
                self.missing.append(name)
                continue
            function.restype = _prototypes.ctypes_of(result)
            function.argtypes = [_prototypes.ctypes_of(p) for p in params]
            self.functions[name] = function

    def has(self, name):
        """True when the loaded library exports the function."""
        return name in self.functions

    def __getattr__(self, name):
        try:
            return self.__dict__["functions"][name]
        except KeyError:
            pass
        if name in _prototypes.DECLARED:
            raise AttributeError("%s (%s) does not export %s" % (SONAME, self.path, name))
        raise AttributeError(name)
