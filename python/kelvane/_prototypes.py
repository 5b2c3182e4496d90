"""The C interface of libkelvane.so.1: every exported function, written as its C prototype.

The prototypes are parsed into ctypes argument and result types, so that the declarations here
read exactly like the lines of kelvane.h and can be compared with them.
"""

import ctypes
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

_FUNCTION = re.compile(r"^(?:KELVANE_API\s+)?(?P<ret>[^()]*?)\b(?P<name>ls_\w+)\s*\((?P<params>[^()]*)\)\s*;")


def normalise_type(text):
    """'unsigned  short *' -> 'unsigned short*'."""
    text = " ".join(text.replace("*", " * ").split())
    return text.replace(" *", "*")


def _param_type(param):
    param = normalise_type(param)
    if param in CTYPES:
        return param
    # Drop the parameter's name: the last identifier.
    match = re.fullmatch(r"(.*?[\s*])(\w+)", param)
    if not match:
        raise ValueError("cannot read parameter %r" % param)
    return normalise_type(match.group(1))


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


def ctypes_of(c_type):
    """The ctypes type for a C type spelled as in CTYPES."""
    try:
        return CTYPES[c_type]
    except KeyError:
        raise ValueError("no ctypes type for C type %r" % c_type) from None


DECLARED = parse(PROTOTYPES)
