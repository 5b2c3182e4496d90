// Library frame: the exported C functions. Each forwards to one operation of the camera object;
// no exception leaves this file, and a null out-pointer gives EINVAL.
#include "kelvane.h"

#include "frame/kq_linecamera.h"

#include <cerrno>
#include <new>

namespace {

// Exposes one camera object, shared by the whole process, as plain C functions. A typical call
// tests its out-pointers, then runs one method of the object inside a wrapper that turns
// exceptions into an errno value or, for functions returning a count or a text, into a fixed
// fallback. Out-pointers are dereferenced inside the wrapped call, so the camera object writes
// straight into the caller's variables. Since there is a single object and no handle, all callers
// work on the same camera, and this layer does no locking between them.
kq_linecamera linecamera;

// Runs f, turning any exception into a result: ENOMEM for an allocation failure,
// EIO otherwise.
template <class F>
int guarded(F f) noexcept
{
    // These results are positive errno values, while CPU2's error codes lie at -10000 or below, so
    // a caller can tell the two apart.
    try {
        return f();
    } catch (const std::bad_alloc&) {
        // Caught by its own type first; the handler for everything else would report it as EIO.
        return ENOMEM;
    } catch (...) {
        return EIO;
    }
}

// The same for functions that return a value or a text: fallback on any exception.
template <class T, class F>
T guarded_value(T fallback, F f) noexcept
{
    try {
        return f();
    } catch (...) {
        // The reason for the failure is lost here: the caller sees the fallback and nothing more.
        return fallback;
    }
}

template <class... P>
bool any_null(P*... p)
{
    // The fold joins the tests with "or" and stops at the first null pointer, so pointers of
    // different types can be checked in one call.
    return ((p == nullptr) || ...);
}

} // namespace

extern "C" {

// ---- Version ----
int ls_libversion(void) { return KELVANE_VERSION_MAJOR << 8 | KELVANE_VERSION_MINOR; }

// ---- Device list ----
int ls_enumdevices(void) { return guarded_value(0, [] { return linecamera.enumdevices(); }); }
unsigned char ls_devicecount(void) { return linecamera.getdevicecount(); }
int ls_currentdeviceindex(void) { return linecamera.getcurrentdeviceindex(); }
unsigned short ls_getmcu1version(int index) { return linecamera.getproductversion(index); }
// An exception gives an empty text, not a null pointer, so the result can still be printed.
const char* ls_getvendorname(int index)
{ return guarded_value<const char*>("", [=] { return linecamera.getvendorname(index); }); }
const char* ls_getproductname(int index)
{ return guarded_value<const char*>("", [=] { return linecamera.getproductname(index); }); }
const char* ls_getserialnumber(int index)
{ return guarded_value<const char*>("", [=] { return linecamera.getserialnumber(index); }); }

// ---- Messages ----
const char* ls_geterrorstring(int code) { return linecamera.geterrorstring(code); }

// ---- Connection and stream ----
int ls_closedevice(void) { return guarded([] { return linecamera.closedevice(); }); }
int ls_opendevicebyindex(int index) { return guarded([=] { return linecamera.opendevicebyindex(index); }); }
// The text is read as Latin-1, one byte per character, so a serial number in UTF-8 with other than
// ASCII characters would not match.
int ls_opendevicebyserial(const char* serial)
{
    // The conversion allocates, so it is done inside the wrapper, where a failed allocation
    // becomes ENOMEM. QString turns a null pointer into a null string, which is why no pointer
    // test is needed here.
    return guarded([=] { return linecamera.opendevicebyserial(QString::fromLatin1(serial)); });
}
void ls_initialize(int fifosize, int packetlength) { linecamera.initialize(fifosize, packetlength); }
// An exception is reported as 0, so a return of 0 does not by itself prove that the call went
// well.
int ls_getpipe(void* data, int length) { return guarded_value(0, [=] { return linecamera.getpipe(data, length); }); }
// Here too 0 is the fallback after an exception.
int ls_waitforpipe(unsigned int timeout) { return guarded_value(0, [=] { return linecamera.waitforpipe(timeout); }); }
int ls_setpacketlength(int packetlength) { return linecamera.setpacketlength(packetlength); }
// The fallback is 0, so a failed measurement cannot be told from a rate of 0.
int ls_getfps(void) { return guarded_value(0, [] { return linecamera.getfps(); }); }

// ---- Device commands ----
int ls_ep6stat(unsigned char* status, unsigned int timeout)
{
    // The test must come before the wrapped call: dereferencing a null pointer throws nothing, so
    // the wrapper could not turn it into a result.
    if (any_null(status)) return EINVAL;
    // The lambda copies the pointer, not the variable; *status then binds to the caller's own
    // byte.
    return guarded([=] { return linecamera.ep6stat(*status, timeout); });
}
int ls_resetfifo(unsigned int timeout) { return guarded([=] { return linecamera.resetfifo(timeout); }); }
// Only pointers are tested in this layer, so setting and key go on exactly as given.
int ls_cwp(unsigned char setting, unsigned int key, unsigned int timeout)
{ return guarded([=] { return linecamera.codewriteprotect(setting, key, timeout); }); }
int ls_dwp(unsigned char setting, unsigned int key, unsigned int timeout)
{ return guarded([=] { return linecamera.datawriteprotect(setting, key, timeout); }); }
int ls_psy(unsigned char setting, unsigned int key, unsigned int timeout)
{ return guarded([=] { return linecamera.powersupply(setting, key, timeout); }); }
int ls_getpowerpins(unsigned char* pins, unsigned int timeout)
{
    if (any_null(pins)) return EINVAL;
    return guarded([=] { return linecamera.getpowerpins(*pins, timeout); });
}
int ls_getsensortype(unsigned short* type, unsigned short* word2, unsigned int timeout)
{
    // Both pointers are required, even when the caller wants only one of the two words.
    if (any_null(type, word2)) return EINVAL;
    return guarded([=] { return linecamera.getsensortype(*type, *word2, timeout); });
}

// ---- Sensor catalogue ----
int ls_getsensorconfigmask(unsigned short type, unsigned short* mask, unsigned short* bits)
{
    // The catalogue calls take the sensor type from the caller and have no time-out, unlike the
    // device commands above.
    if (any_null(mask, bits)) return EINVAL;
    return guarded([=] { return linecamera.get_sensor_configmask(type, *mask, *bits); });
}
int ls_getsensormuxmask(unsigned short type, unsigned short* mask, unsigned short* bits)
{
    if (any_null(mask, bits)) return EINVAL;
    return guarded([=] { return linecamera.get_sensor_muxmask(type, *mask, *bits); });
}
int ls_getsensordefaultparameter(unsigned short type, unsigned short* p1, unsigned short* p2,
                                 unsigned short* p3, unsigned short* p4, unsigned short* p5,
                                 unsigned short* p6, unsigned short* p7, unsigned short* p8)
{
    // One null pointer among the eight refuses the whole call before anything is written, so the
    // caller must pass a variable even for parameters it does not need.
    if (any_null(p1, p2, p3, p4, p5, p6, p7, p8)) return EINVAL;
    return guarded([=] {
        return linecamera.get_sensor_default_parameter(type, *p1, *p2, *p3, *p4, *p5, *p6, *p7, *p8);
    });
}
// The text -?- is given only when the lookup throws; it stands in for a name, so the result can be
// shown as it is.
const char* ls_getsensorname(unsigned short type)
{ return guarded_value<const char*>("-?-", [=] { return linecamera.get_sensor_name(type); }); }
int ls_getminmaxtime(unsigned short type, unsigned int* mintime, unsigned int* maxtime)
{
    // Refusing both together avoids a half-filled range, with one limit set and the other left as
    // it was.
    if (any_null(mintime, maxtime)) return EINVAL;
    return guarded([=] { return linecamera.get_minmax_time(type, *mintime, *maxtime); });
}

// ---- I2C bridge ----
int ls_readi2c(unsigned char address, void* data, unsigned short* length, unsigned char* status,
               unsigned int timeout)
{
    // Only length and status are dereferenced here; data is handed on as given.
    if (any_null(length, status)) return EINVAL;
    // *length goes in as a reference: the caller sets it before the call and may find it changed
    // afterwards, so set it again before each read.
    return guarded([=] { return linecamera.readi2c(address, data, *length, *status, timeout); });
}
int ls_writei2c(unsigned char address, void* data, unsigned short length, unsigned char* status,
                unsigned int timeout)
{
    // The length is passed by value here, so unlike in the read, the caller's own count stays as
    // it was.
    if (any_null(status)) return EINVAL;
    return guarded([=] { return linecamera.writei2c(address, data, length, *status, timeout); });
}
int ls_seti2cfreq(unsigned char setting, unsigned int timeout)
{ return guarded([=] { return linecamera.seti2cfreq(setting, timeout); }); }
int ls_geti2cfreq(unsigned char* setting, unsigned int timeout)
{
    if (any_null(setting)) return EINVAL;
    return guarded([=] { return linecamera.geti2cfreq(*setting, timeout); });
}
int ls_geti2cstat(unsigned char* status, unsigned int timeout)
{
    if (any_null(status)) return EINVAL;
    return guarded([=] { return linecamera.geti2cstat(*status, timeout); });
}
// Takes a status byte, such as the I2C calls store, and needs no time-out. I2C_UNKNOWN is returned
// if the lookup throws.
const char* ls_geti2cstring(unsigned char status)
{ return guarded_value<const char*>("I2C_UNKNOWN", [=] { return linecamera.geti2cstring(status); }); }
int ls_writei2cflash(unsigned char address, void* data, unsigned short length,
                     unsigned char* status, unsigned int timeout)
{
    // Has the same parameters and the same pointer test as the plain I2C write, but runs a
    // separate method of the camera object.
    if (any_null(status)) return EINVAL;
    return guarded([=] { return linecamera.writei2cflash(address, data, length, *status, timeout); });
}
int ls_readi2cflash(unsigned char address, void* data, unsigned short* length,
                    unsigned char* status, unsigned int timeout)
{
    // As in the plain read, length is both input and output and must be set before the call.
    if (any_null(length, status)) return EINVAL;
    return guarded([=] { return linecamera.readi2cflash(address, data, *length, *status, timeout); });
}

// ---- ADC registers ----
int ls_savesettings(unsigned int timeout) { return guarded([=] { return linecamera.savesettings(timeout); }); }
int ls_resetsettings(unsigned int timeout) { return guarded([=] { return linecamera.resetsettings(timeout); }); }
int ls_getadcconfig(unsigned short* value, unsigned int timeout)
{
    if (any_null(value)) return EINVAL;
    return guarded([=] { return linecamera.getadcconfig(*value, timeout); });
}
int ls_getadcmux(unsigned short* value, unsigned int timeout)
{
    if (any_null(value)) return EINVAL;
    return guarded([=] { return linecamera.getadcmux(*value, timeout); });
}
// The C names number the channels where the camera object uses letters: 1 is r, 2 is g and 3 is b,
// for gains and offsets alike.
int ls_getadcpga1(unsigned short* value, unsigned int timeout)
{
    if (any_null(value)) return EINVAL;
    return guarded([=] { return linecamera.getadcrpga(*value, timeout); });
}
int ls_getadcpga2(unsigned short* value, unsigned int timeout)
{
    if (any_null(value)) return EINVAL;
    return guarded([=] { return linecamera.getadcgpga(*value, timeout); });
}
int ls_getadcpga3(unsigned short* value, unsigned int timeout)
{
    if (any_null(value)) return EINVAL;
    return guarded([=] { return linecamera.getadcbpga(*value, timeout); });
}
// Offset 1 is the r channel, by the same numbering as the gains; swapping the forwards would
// compile without a warning, as all have the same types.
int ls_getadcoffset1(unsigned short* value, unsigned int timeout)
{
    if (any_null(value)) return EINVAL;
    return guarded([=] { return linecamera.getadcroffset(*value, timeout); });
}
int ls_getadcoffset2(unsigned short* value, unsigned int timeout)
{
    if (any_null(value)) return EINVAL;
    return guarded([=] { return linecamera.getadcgoffset(*value, timeout); });
}
int ls_getadcoffset3(unsigned short* value, unsigned int timeout)
{
    if (any_null(value)) return EINVAL;
    return guarded([=] { return linecamera.getadcboffset(*value, timeout); });
}
int ls_setadcconfig(unsigned short value, unsigned int timeout)
{ return guarded([=] { return linecamera.setadcconfig(value, timeout); }); }
int ls_setadcmux(unsigned short value, unsigned int timeout)
{ return guarded([=] { return linecamera.setadcmux(value, timeout); }); }
// Takes a single value, whereas ls_setadcpga takes one for each of the three channels.
int ls_setadc3xpga(unsigned short value, unsigned int timeout)
{ return guarded([=] { return linecamera.setadc3xpga(value, timeout); }); }
int ls_setadcpga1(unsigned short value, unsigned int timeout)
{ return guarded([=] { return linecamera.setadcrpga(value, timeout); }); }
int ls_setadcpga2(unsigned short value, unsigned int timeout)
{ return guarded([=] { return linecamera.setadcgpga(value, timeout); }); }
int ls_setadcpga3(unsigned short value, unsigned int timeout)
{ return guarded([=] { return linecamera.setadcbpga(value, timeout); }); }
// The counterpart of ls_setadc3xpga for the offsets, again with one value for the call.
int ls_setadc3xoffset(unsigned short value, unsigned int timeout)
{ return guarded([=] { return linecamera.setadc3xoffset(value, timeout); }); }
int ls_setadcoffset1(unsigned short value, unsigned int timeout)
{ return guarded([=] { return linecamera.setadcroffset(value, timeout); }); }
int ls_setadcoffset2(unsigned short value, unsigned int timeout)
{ return guarded([=] { return linecamera.setadcgoffset(value, timeout); }); }
int ls_setadcoffset3(unsigned short value, unsigned int timeout)
{ return guarded([=] { return linecamera.setadcboffset(value, timeout); }); }
// The order is red, green, blue, which matches channels 1, 2 and 3 of the single setters. All
// three have the same type, so a mixed-up order goes unnoticed by the compiler.
int ls_setadcpga(unsigned short red, unsigned short green, unsigned short blue, unsigned int timeout)
{ return guarded([=] { return linecamera.setadcpga(red, green, blue, timeout); }); }
int ls_setadcoffset(unsigned short red, unsigned short green, unsigned short blue, unsigned int timeout)
{ return guarded([=] { return linecamera.setadcoffset(red, green, blue, timeout); }); }

// ---- CPU2 registers ----
int ls_setmode(unsigned char mode, unsigned int timeout)
{ return guarded([=] { return linecamera.setmode(mode, timeout); }); }
int ls_setstate(unsigned char state, unsigned int timeout)
{ return guarded([=] { return linecamera.setstate(state, timeout); }); }
int ls_setinttime(unsigned int inttime, unsigned int timeout)
{ return guarded([=] { return linecamera.setinttime(inttime, timeout); }); }
// MCU2 in the C names is the processor that the camera object's methods call xmos and other
// functions here call CPU2.
int ls_getmcu2version(unsigned short* version, unsigned int timeout)
{
    if (any_null(version)) return EINVAL;
    return guarded([=] { return linecamera.getxmosversion(*version, timeout); });
}
// Has one out-value, while ls_getsensortype needs two pointers and runs a different method.
int ls_getmcu2sensortype(unsigned short* type, unsigned int timeout)
{
    if (any_null(type)) return EINVAL;
    return guarded([=] { return linecamera.getxmossensortype(*type, timeout); });
}
int ls_getmode(unsigned char* mode, unsigned int timeout)
{
    if (any_null(mode)) return EINVAL;
    return guarded([=] { return linecamera.getmode(*mode, timeout); });
}
int ls_getstate(unsigned char* state, unsigned int timeout)
{
    if (any_null(state)) return EINVAL;
    return guarded([=] { return linecamera.getstate(*state, timeout); });
}
// The integration time is a full unsigned 32-bit value, so the caller's variable must be that
// wide.
int ls_getinttime(unsigned int* inttime, unsigned int timeout)
{
    if (any_null(inttime)) return EINVAL;
    return guarded([=] { return linecamera.getinttime(*inttime, timeout); });
}
// The length is signed, unlike the other register values read here, so the caller needs a plain
// int.
int ls_getpacketlength(int* packetlength, unsigned int timeout)
{
    if (any_null(packetlength)) return EINVAL;
    return guarded([=] { return linecamera.getpacketlength(*packetlength, timeout); });
}
// The answer arrives through custom; the return value says only whether the query worked.
int ls_customfirmware(unsigned int* custom, unsigned int timeout)
{
    if (any_null(custom)) return EINVAL;
    return guarded([=] { return linecamera.iscustomfirmware(*custom, timeout); });
}

// ---- CPU2 firmware update ----
int ls_cpu2flashdata(unsigned short length, void* data, unsigned int timeout)
{ return guarded([=] { return linecamera.xmosflashdata(length, data, timeout); }); }
int ls_cpu2flash_f0(unsigned int timeout) { return guarded([=] { return linecamera.xmosflash_f0(timeout); }); }
// The value is only sent, so there is no out-pointer to test; the return code alone tells whether
// the step was accepted.
int ls_cpu2flash_f1(unsigned short value, unsigned int timeout)
{ return guarded([=] { return linecamera.xmosflash_f1(value, timeout); }); }
int ls_cpu2flash_f2(unsigned short* value, unsigned int timeout)
{
    // Tested before anything is sent, so a null pointer leaves the device's update state
    // untouched.
    if (any_null(value)) return EINVAL;
    return guarded([=] { return linecamera.xmosflash_f2(*value, timeout); });
}
// Like the plain f2 step this yields a 16-bit value, but it carries one more data byte to the
// device along with the command.
int ls_cpu2flash_f2_lastbyte(unsigned char lastbyte, unsigned short* value, unsigned int timeout)
{
    if (any_null(value)) return EINVAL;
    return guarded([=] { return linecamera.xmosflash_f2_lastbyte(lastbyte, *value, timeout); });
}

} // extern "C"
