"""The C interface of libkelvane.so.1: every exported function, written as its C prototype.

The prototypes are parsed into ctypes argument and result types, so that the declarations here
read exactly like the lines of kelvane.h and can be compared with them.
"""

import ctypes
import operator
import re

# Every function that libkelvane.so.1 exports, grouped by family.
PROTOTYPES = """
/* Version */
int ls_libversion(void);

/* Device list */
int ls_enumdevices(void);
unsigned char ls_devicecount(void);
int ls_currentdeviceindex(void);
unsigned short ls_getmcu1version(int index);
const char *ls_getvendorname(int index);
const char *ls_getproductname(int index);
const char *ls_getserialnumber(int index);

/* Messages */
const char *ls_geterrorstring(int code);

/* Connection and stream */
void ls_initialize(int fifosize, int packetlength);
int ls_closedevice(void);
int ls_opendevicebyindex(int index);
int ls_opendevicebyserial(const char *serial);
int ls_getpipe(void *dest, int length);
int ls_waitforpipe(unsigned int timeout);
int ls_setpacketlength(int packetlength);
int ls_getfps(void);

/* Device commands */
int ls_ep6stat(unsigned char *status, unsigned int timeout);
int ls_resetfifo(unsigned int timeout);
int ls_cwp(unsigned char setting, unsigned int key, unsigned int timeout);
int ls_dwp(unsigned char setting, unsigned int key, unsigned int timeout);
int ls_psy(unsigned char setting, unsigned int key, unsigned int timeout);
int ls_getpowerpins(unsigned char *pins, unsigned int timeout);
int ls_getsensortype(unsigned short *type, unsigned short *word2, unsigned int timeout);

/* Sensor catalogue */
const char *ls_getsensorname(unsigned short type);
int ls_getsensorconfigmask(unsigned short type, unsigned short *mask, unsigned short *bits);
int ls_getsensormuxmask(unsigned short type, unsigned short *mask, unsigned short *bits);
int ls_getsensordefaultparameter(unsigned short type, unsigned short *p1, unsigned short *p2, unsigned short *p3, unsigned short *p4, unsigned short *p5, unsigned short *p6, unsigned short *p7, unsigned short *p8);
int ls_getminmaxtime(unsigned short type, unsigned int *mintime, unsigned int *maxtime);

/* I2C bridge */
int ls_readi2c(unsigned char address, void *data, unsigned short *length, unsigned char *status, unsigned int timeout);
int ls_writei2c(unsigned char address, void *data, unsigned short length, unsigned char *status, unsigned int timeout);
int ls_readi2cflash(unsigned char address, void *data, unsigned short *length, unsigned char *status, unsigned int timeout);
int ls_writei2cflash(unsigned char address, void *data, unsigned short length, unsigned char *status, unsigned int timeout);
int ls_geti2cstat(unsigned char *status, unsigned int timeout);
const char *ls_geti2cstring(unsigned char status);
int ls_seti2cfreq(unsigned char setting, unsigned int timeout);
int ls_geti2cfreq(unsigned char *setting, unsigned int timeout);

/* ADC registers */
int ls_getadcconfig(unsigned short *value, unsigned int timeout);
int ls_getadcmux(unsigned short *value, unsigned int timeout);
int ls_getadcpga1(unsigned short *value, unsigned int timeout);
int ls_getadcpga2(unsigned short *value, unsigned int timeout);
int ls_getadcpga3(unsigned short *value, unsigned int timeout);
int ls_getadcoffset1(unsigned short *value, unsigned int timeout);
int ls_getadcoffset2(unsigned short *value, unsigned int timeout);
int ls_getadcoffset3(unsigned short *value, unsigned int timeout);
int ls_setadcconfig(unsigned short value, unsigned int timeout);
int ls_setadcmux(unsigned short value, unsigned int timeout);
int ls_setadcpga(unsigned short red, unsigned short green, unsigned short blue, unsigned int timeout);
int ls_setadc3xpga(unsigned short value, unsigned int timeout);
int ls_setadcpga1(unsigned short value, unsigned int timeout);
int ls_setadcpga2(unsigned short value, unsigned int timeout);
int ls_setadcpga3(unsigned short value, unsigned int timeout);
int ls_setadcoffset(unsigned short red, unsigned short green, unsigned short blue, unsigned int timeout);
int ls_setadc3xoffset(unsigned short value, unsigned int timeout);
int ls_setadcoffset1(unsigned short value, unsigned int timeout);
int ls_setadcoffset2(unsigned short value, unsigned int timeout);
int ls_setadcoffset3(unsigned short value, unsigned int timeout);
int ls_savesettings(unsigned int timeout);
int ls_resetsettings(unsigned int timeout);

/* CPU2 registers */
int ls_setmode(unsigned char mode, unsigned int timeout);
int ls_setstate(unsigned char state, unsigned int timeout);
int ls_setinttime(unsigned int inttime, unsigned int timeout);
int ls_getmode(unsigned char *mode, unsigned int timeout);
int ls_getstate(unsigned char *state, unsigned int timeout);
int ls_getinttime(unsigned int *inttime, unsigned int timeout);
int ls_getmcu2version(unsigned short *version, unsigned int timeout);
int ls_getmcu2sensortype(unsigned short *type, unsigned int timeout);
int ls_getpacketlength(int *packetlength, unsigned int timeout);
int ls_customfirmware(unsigned int *indicator, unsigned int timeout);

/* CPU2 firmware update */
int ls_cpu2flashdata(unsigned short length, void *data, unsigned int timeout);
int ls_cpu2flash_f0(unsigned int timeout);
int ls_cpu2flash_f1(unsigned short value, unsigned int timeout);
int ls_cpu2flash_f2(unsigned short *value, unsigned int timeout);
int ls_cpu2flash_f2_lastbyte(unsigned char lastbyte, unsigned short *value, unsigned int timeout);
"""

# C type (spelled without blanks before '*') -> ctypes type; None is void.
CTYPES = {
    "void": None,
    "int": ctypes.c_int,
    "unsigned int": ctypes.c_uint,
    "unsigned short": ctypes.c_ushort,
    "unsigned char": ctypes.c_ubyte,
    "const char*": ctypes.c_char_p,
    "void*": ctypes.c_void_p,
    "int*": ctypes.POINTER(ctypes.c_int),
    "unsigned int*": ctypes.POINTER(ctypes.c_uint),
    "unsigned short*": ctypes.POINTER(ctypes.c_ushort),
    "unsigned char*": ctypes.POINTER(ctypes.c_ubyte),
}

# The range of every integer C type that a parameter can have.
INTEGER_RANGES = {
    "int": (-2**31, 2**31 - 1),
    "unsigned int": (0, 2**32 - 1),
    "unsigned short": (0, 2**16 - 1),
    "unsigned char": (0, 2**8 - 1),
}


class RangeError(OverflowError, ValueError):
    """An integer argument that its C parameter cannot hold. Raised before the call, so that no
    number reaches the library cut to the width of its type.

    ``function`` and ``parameter`` name the C function and parameter, ``c_type`` the
    parameter's type, ``value`` the number given; ``argument`` is the name of the argument the
    application gave (the package's name for it, or the C parameter's).
    """

    def __init__(self, function, parameter, c_type, value, argument=None):
        self.function = function
        self.parameter = parameter
        self.c_type = c_type
        self.value = value
        self.argument = argument or parameter
        low, high = INTEGER_RANGES[c_type]
        super().__init__("%s = %d is out of range: %s passes it as %s %s, %d to %d"
                         % (self.argument, value, function, c_type, parameter, low, high))

    def named(self, argument):
        """The same fault under the application's name for the argument."""
        return RangeError(self.function, self.parameter, self.c_type, self.value, argument)


_FUNCTION = re.compile(r"^(?:KELVANE_API\s+)?(?P<ret>[^()]*?)\b(?P<name>ls_\w+)\s*\((?P<params>[^()]*)\)\s*;")


def normalise_type(text):
    """'unsigned  short *' -> 'unsigned short*'."""
    text = " ".join(text.replace("*", " * ").split())
    return text.replace(" *", "*")


def _param(param):
    """A parameter's (type, name); the name is None when the prototype gives none."""
    param = normalise_type(param)
    if param in CTYPES:
        return param, None
    # The parameter's name is the last identifier.
    match = re.fullmatch(r"(.*?[\s*])(\w+)", param)
    if not match:
        raise ValueError("cannot read parameter %r" % param)
    return normalise_type(match.group(1)), match.group(2)


def _param_type(param):
    return _param(param)[0]


def parse(text):
    """Reads C prototypes of ls_ functions; returns {name: (result type, [parameter types])},
    with the types spelled as C (keys of CTYPES), in the order of the text."""
    functions = {}
    for line in text.splitlines():
        match = _FUNCTION.match(line.strip())
        if not match:
            continue
        params = match.group("params").strip()
        if params in ("", "void"):
            types = []
        else:
            types = [_param_type(p) for p in params.split(",")]
        functions[match.group("name")] = (normalise_type(match.group("ret")), types)
    return functions


def parameter_names(text):
    """Reads C prototypes of ls_ functions; returns {name: [parameter names]} (a parameter
    without a name is called argN, N counting from 1)."""
    names = {}
    for line in text.splitlines():
        match = _FUNCTION.match(line.strip())
        if not match:
            continue
        params = match.group("params").strip()
        params = [] if params in ("", "void") else params.split(",")
        names[match.group("name")] = [_param(p)[1] or "arg%d" % (i + 1)
                                      for i, p in enumerate(params)]
    return names


def check_arguments(function, args):
    """Raises RangeError for the first integer argument that its C parameter of the function
    cannot hold, TypeError for an integer parameter given something that is no integer.
    Other parameters (pointers, texts) are left to ctypes."""
    types = DECLARED[function][1]
    if len(args) != len(types):
        return  # ctypes reports the wrong number of arguments
    for c_type, name, value in zip(types, NAMES[function], args):
        if c_type in INTEGER_RANGES:
            check_value(function, name, c_type, value)


def check_value(function, parameter, c_type, value):
    """Returns value as int when the integer C type holds it; raises RangeError when it does
    not, TypeError when value is no integer. For the values behind pointer parameters too
    (a length that is passed in and out)."""
    low, high = INTEGER_RANGES[c_type]
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError("%s: %s %s must be an integer, not %s"
                        % (function, c_type, parameter, type(value).__name__)) from None
    if not low <= number <= high:
        raise RangeError(function, parameter, c_type, number)
    return number


def ctypes_of(c_type):
    """The ctypes type for a C type spelled as in CTYPES."""
    try:
        return CTYPES[c_type]
    except KeyError:
        raise ValueError("no ctypes type for C type %r" % c_type) from None


DECLARED = parse(PROTOTYPES)
NAMES = parameter_names(PROTOTYPES)
