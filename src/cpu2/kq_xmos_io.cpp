// Second controller link: CPU2's registers and firmware update commands.
#include "cpu2/kq_xmos_io.h"

#include "cpu2/kq_serial_io.h"
#include "kelvane.h"
#include "usb/kq_libusb_io.h"
#include "usb/kq_mcu1_protocol.h"

namespace {

using kq_mcu1::request_cpu2_flash;
// Reads and writes CPU2's registers over the serial channel, and sends its firmware update
// commands straight over USB. The named getters and setters look up number, width and write mask
// in one table and then run the general register fetch or set. A set takes two exchanges: the
// command goes out, then the status register is fetched to learn whether CPU2 took it. Update
// commands build one vendor read each and hand the reply to the same checker that knows what each
// step must answer.
constexpr unsigned short flash_reply_length = 64;

// CPU2's named registers: number, the width of the value handed to the caller, and the mask
// applied to a value written (0: read-only).
struct xmosregister {
    unsigned char number;
    unsigned int width;
    unsigned int writemask;
};
// In the order of kq_xmos_io::named.
constexpr xmosregister registers[] = {
    {0, 16, 0},             // version
    {1, 8, 0x3},            // mode
    {2, 8, 0x1},            // state
    {3, 32, 0xFFFFFFFFu},   // integration time
    {252, 32, 0},           // custom-firmware indicator
    {253, 32, 0},           // packet length (signed)
    {254, 16, 0},           // sensor type
};

// Command code of each firmware update step, in the order of kq_xmos_reply::flashstep.
constexpr unsigned char flashcodes[] = {0, 1, 2, 0xAA};

// Width 32 is handled apart because shifting a 32-bit value by 32 is undefined. For width 16 the
// mask is 0xFFFF, so 0x12345 becomes 0x2345.
unsigned int cut(unsigned int value, unsigned int width)
{
    return width >= 32 ? value : value & ((1u << width) - 1);
}

} // namespace

kq_xmos_io::kq_xmos_io(kq_libusb_io* io, kq_serial_io* serial)
    : io(io)
    , serial(serial)
{
}

QString kq_xmos_io::copy2char(QString text, unsigned char first, unsigned char second)
{
    return kq_xmos_reply::copy2char(text, first, second);
}

// ---- Register protocol ----

int kq_xmos_io::getxmos(unsigned char reg, unsigned int& value, unsigned int timeout)
{
    // Zeroed before the transfer, so the caller reads 0 after a failed fetch too.
    value = 0;
    QString reply;
    const int rc = serial->readserialstr(reg, reply, timeout);
    if (rc != 0)
        return rc;
    return kq_xmos_reply::registerreply(reply, reg, value);
}

int kq_xmos_io::setxmos(unsigned char reg, unsigned int value, unsigned int timeout)
{
    // A zero result here means only that the bytes went out; whether CPU2 accepted the value is
    // known after the status fetch below.
    const int rc = serial->writeserialstr(kq_xmos_reply::setcommand(reg, value), timeout);
    if (rc != 0)
        return rc;
    // The status fetch is getxmos on register 255, with its value read as an error number.
    QString reply;
    const int statusrc = serial->readserialstr(kq_xmos_reply::status_register, reply, timeout);
    if (statusrc != 0)
        return statusrc;
    return kq_xmos_reply::statusreply(reply);
}

template <class T>
int kq_xmos_io::readnamed(named reg, T& out, unsigned int timeout)
{
    // The enum value is the table index, so a register added to one must be added at the same
    // place in the other.
    const xmosregister& r = registers[static_cast<int>(reg)];
    unsigned int value = 0;
    const int rc = getxmos(r.number, value, timeout);
    // Stored even when the fetch failed; value is 0 then, so out is 0 and only the returned code
    // tells this from a real zero.
    out = static_cast<T>(cut(value, r.width));
    return rc;
}

int kq_xmos_io::writenamed(named reg, unsigned int value, unsigned int timeout)
{
    const xmosregister& r = registers[static_cast<int>(reg)];
    // Bits outside the mask are dropped without an error: mode 5 with mask 0x3 is sent as 1. A
    // read-only register has mask 0, so any value would go out as 0.
    return setxmos(r.number, value & r.writemask, timeout);
}

int kq_xmos_io::setmode(unsigned char mode, unsigned int timeout) { return writenamed(named::mode, mode, timeout); }
// Only bit 0 survives the mask, so state 2 is sent as 0.
int kq_xmos_io::setstate(unsigned char state, unsigned int timeout) { return writenamed(named::state, state, timeout); }
int kq_xmos_io::setinttime(unsigned int inttime, unsigned int timeout) { return writenamed(named::inttime, inttime, timeout); }
int kq_xmos_io::getxmosversion(unsigned short& version, unsigned int timeout) { return readnamed(named::version, version, timeout); }
// Only the low 16 bits reach the caller: a reply value of 65537 is given as 1.
int kq_xmos_io::getxmossensortype(unsigned short& type, unsigned int timeout) { return readnamed(named::sensortype, type, timeout); }
int kq_xmos_io::getmode(unsigned char& mode, unsigned int timeout) { return readnamed(named::mode, mode, timeout); }
int kq_xmos_io::getstate(unsigned char& state, unsigned int timeout) { return readnamed(named::state, state, timeout); }
int kq_xmos_io::getinttime(unsigned int& inttime, unsigned int timeout) { return readnamed(named::inttime, inttime, timeout); }
// The value arrives as unsigned 32 bits and turns signed again in the cast: a reply of -5 travels
// as 4294967291 and ends as -5.
int kq_xmos_io::getpacketlength(int& packetlength, unsigned int timeout) { return readnamed(named::packetlength, packetlength, timeout); }
int kq_xmos_io::iscustomfirmware(unsigned int& custom, unsigned int timeout) { return readnamed(named::customfirmware, custom, timeout); }

// ---- Firmware update ----

int kq_xmos_io::setgetxmosflash(unsigned char command, unsigned char argbyte, unsigned short argument,
                                QString& reply, unsigned int timeout)
{
    // Emptied first, so a failed transfer leaves no old reply behind.
    reply.clear();
    unsigned char buffer[flash_reply_length + 1] = {};
    unsigned short length = flash_reply_length;
    // The command sits in the low byte and the argument byte in the high one: command 0xAA with
    // argument byte 0x12 gives 0x12AA.
    const auto value = static_cast<unsigned short>(command | (argbyte << 8));
    const int rc = io->vendorread(request_cpu2_flash, value, argument, length, buffer, timeout);
    if (rc != 0)
        return rc;
    reply = kq_serial_io::replytext(buffer, length);
    return 0;
}

int kq_xmos_io::xmosflashdata(unsigned short length, void* data, unsigned int timeout)
{
    unsigned short moved = length;
    // Data blocks use the same vendor request as the commands, but as a write with value and index
    // 0.
    const int rc = io->vendorwrite(request_cpu2_flash, 0, 0, moved, static_cast<unsigned char*>(data), timeout);
    if (rc != 0)
        return rc;
    // A block that was only partly taken is reported as a failed transfer.
    return moved == length ? 0 : KQ_ERR_CONTROL_TRANSFER;
}

int kq_xmos_io::flashcommand(kq_xmos_reply::flashstep step, unsigned char argbyte,
                             unsigned short argument, unsigned short& value, unsigned int timeout)
{
    QString reply;
    // Indexed by the step's enum value, so flashcodes must keep the order of flashstep.
    const int rc = setgetxmosflash(flashcodes[static_cast<int>(step)], argbyte, argument,
                                   reply, timeout);
    if (rc != 0)
        return rc;
    return kq_xmos_reply::flashreply(reply, step, argument, value);
}

int kq_xmos_io::xmosflash_f0(unsigned int timeout)
{
    unsigned short unused = 0;
    return flashcommand(kq_xmos_reply::flashstep::f0, 0, 0, unused, timeout);
}

int kq_xmos_io::xmosflash_f1(unsigned short value, unsigned int timeout)
{
    unsigned short unused = 0;
    // The value goes out as the transfer's index and is also what the reply must echo for the step
    // to succeed.
    return flashcommand(kq_xmos_reply::flashstep::f1, 0, value, unused, timeout);
}

int kq_xmos_io::xmosflash_f2(unsigned short& value, unsigned int timeout)
{
    return flashcommand(kq_xmos_reply::flashstep::f2, 0, 0, value, timeout);
}

int kq_xmos_io::xmosflash_f2_lastbyte(unsigned char lastbyte, unsigned short& value, unsigned int timeout)
{
    // The last byte travels in the high byte of the request value. On success value holds the
    // reply's number, or 0xFFFF when CPU2 answers with reply number 3.
    return flashcommand(kq_xmos_reply::flashstep::f2_lastbyte, lastbyte, 0, value, timeout);
}
