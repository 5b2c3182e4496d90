"""Checks and conversions of the application's arguments before they reach the library."""

import contextlib
import math

from ._prototypes import RangeError


def seconds(value):
    """A time-out in seconds, checked: None or infinity is no limit (None)."""
    if value is None:
        return None
    if math.isnan(value) or value < 0:
        raise ValueError("time-out must be a number of seconds, 0 or more, not %r" % value)
    return None if math.isinf(value) else value


def milliseconds(value):
    """A USB transfer time-out in seconds as the library's unsigned milliseconds; None is no
    limit (0). Longer time-outs than the type holds are cut to its largest value."""
    value = seconds(value)
    if value is None:
        return 0
    return max(1, min(int(round(value * 1000)), 0xFFFFFFFF))


def at_least(value, least, name):
    """value, an integer count (pixels, lines), checked to be least or more: a ValueError
    naming the argument otherwise (a count of 0 pixels would read nothing, for ever)."""
    if value < least:
        raise ValueError("%s must be %d or more, not %r" % (name, least, value))
    return value


@contextlib.contextmanager
def naming(names):
    """Gives a RangeError of the calls inside the application's name for the argument: names
    is that name (for every parameter) or a dict from C parameter names to names."""
    try:
        yield
    except RangeError as error:
        name = names if isinstance(names, str) else names.get(error.parameter)
        if name is None:
            raise
        raise error.named(name) from None
