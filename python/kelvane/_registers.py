"""Camera settings as attributes: one register, three ADC channels at once, and the I2C status
that a failed transfer carries."""

import ctypes

from ._arguments import naming
from ._errors import KelvaneError


class Setting:
    """A camera setting as an attribute of Camera, named as the attribute (until it is
    assigned to one, by the C function it reads with)."""

    def __init__(self, name, doc):
        self.name = name
        self.__doc__ = doc

    def __set_name__(self, owner, name):
        self.name = name


class Register(Setting):
    """A camera setting that reads with get_name(out, timeout) and, unless set_name is None,
    writes with set_name(value, timeout). A value out of the C type's range raises
    RangeError under the attribute's name."""

    def __init__(self, get_name, set_name, ctype, doc):
        super().__init__(get_name, doc)
        self.get_name, self.set_name, self.ctype = get_name, set_name, ctype

    def __get__(self, camera, owner=None):
        if camera is None:
            return self
        value = self.ctype()
        camera._call(self.get_name, ctypes.byref(value))
        return value.value

    def __set__(self, camera, value):
        if self.set_name is None:
            raise AttributeError("%s cannot be set" % self.name)
        with naming(self.name):
            camera._call(self.set_name, value)


class IntegrationTime(Register):
    """The integration time in microseconds: a value outside the attached sensor's limits in
    the library's catalogue is refused before it reaches the camera (as `kelvane set` refuses
    it); camera.set_integration_time(value, force=True) sends it unchecked."""

    def __set__(self, camera, value):
        # A value that the C parameter cannot hold raises RangeError first, as for any register.
        if isinstance(value, int) and 0 <= value <= 0xFFFFFFFF:
            camera.check_integration_time(value)
        super().__set__(camera, value)


def read_only(get_name, ctype, doc):
    """A Register that cannot be set."""
    return Register(get_name, None, ctype, doc)


class Triple(Setting):
    """A setting of three ADC registers (red, green, blue): reads give a tuple; writes take
    one value for all three channels or a sequence of three."""

    def __init__(self, single_names, all_name, triple_name, doc):
        super().__init__(all_name, doc)
        self.single_names, self.all_name, self.triple_name = single_names, all_name, triple_name

    def __get__(self, camera, owner=None):
        if camera is None:
            return self
        values = []
        for name in self.single_names:
            value = ctypes.c_ushort()
            camera._call(name, ctypes.byref(value))
            values.append(value.value)
        return tuple(values)

    def __set__(self, camera, value):
        if hasattr(value, "__index__"):  # one integer of any kind (also numpy's) for all three
            with naming(self.name):
                camera._call(self.all_name, value)
        else:
            red, green, blue = value
            with naming({c: "%s (%s)" % (self.name, c) for c in ("red", "green", "blue")}):
                camera._call(self.triple_name, red, green, blue)


class I2cStatusAttached:
    """Gives a KelvaneError from an I2C transfer the bridge status as ``i2c_status``."""

    def __init__(self, status):
        self.status = status

    def __enter__(self):
        return self

    def __exit__(self, kind, error, traceback):
        if isinstance(error, KelvaneError):
            error.i2c_status = self.status.value
        return False
