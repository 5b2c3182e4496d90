// Second controller link: the serial channel's transfers to and from CPU2.
#include "cpu2/kq_serial_io.h"

#include "kelvane.h"
#include "usb/kq_libusb_io.h"
#include "usb/kq_mcu1_protocol.h"

#include <QByteArray>

namespace {
using kq_mcu1::max_transfer;
using kq_mcu1::request_serial;
}

// Moves bytes and Latin-1 text between the host and CPU2 by vendor transfers on the USB object it
// is given, which it does not own. The text calls are built on the byte calls, which check the
// length before any transfer starts. A fetch also tells MCU1, in the request value, a time-out
// derived from the one the host uses.
kq_serial_io::kq_serial_io(kq_libusb_io* io)
    : io(io)
{
}

kq_serial_io::fetchtimeout kq_serial_io::settletimeout(unsigned int timeout)
{
    // Clamping also keeps the code within one byte: 1000 ms gives 8 and 25500 ms gives 253. In
    // between, 1550 ms gives 13, as the division drops the odd 50 ms.
    if (timeout > max_fetch_timeout)
        timeout = max_fetch_timeout;
    else if (timeout < min_fetch_timeout)
        timeout = min_fetch_timeout;
    return {timeout, static_cast<unsigned char>(timeout / 100 - 2)};
}

QString kq_serial_io::replytext(const unsigned char* data, unsigned short length)
{
    unsigned short end = 0;
    while (end < length && data[end] != 0)
        ++end;
    return QString::fromLatin1(reinterpret_cast<const char*>(data), end);
}

int kq_serial_io::readserial(unsigned char selector, void* data, unsigned short& length,
                             unsigned int timeout)
{
    if (length == 0 || length > max_transfer)
        return KQ_ERR_SER_INVALID_SIZE;
    const fetchtimeout settled = settletimeout(timeout);
    // The code fills the high byte and the selector the low one: code 8 with selector 3 gives
    // 0x0803.
    const auto value = static_cast<unsigned short>((settled.code << 8) | selector);
    return io->vendorread(request_serial, value, 0, length, static_cast<unsigned char*>(data),
                          settled.transfer);
}

int kq_serial_io::readserialstr(unsigned char selector, QString& text, unsigned int timeout)
{
    unsigned char buffer[max_transfer + 1] = {};
    unsigned short length = max_transfer;
    const int rc = readserial(selector, buffer, length, timeout);
    if (rc != 0) {
        // A failed fetch empties text, so the caller never keeps an earlier reply by mistake.
        text.clear();
        return rc;
    }
    text = replytext(buffer, length);
    return 0;
}

int kq_serial_io::writeserial(void* data, unsigned short length, unsigned int timeout)
{
    if (length == 0 || length > max_transfer)
        return KQ_ERR_SER_INVALID_SIZE;
    unsigned short moved = length;
    const int rc = io->vendorwrite(request_serial, 0, 0, moved, static_cast<unsigned char*>(data),
                                   timeout);
    if (rc != 0)
        return rc;
    // The transfer may succeed yet move fewer bytes than asked; that counts as a failure too.
    return moved == length ? 0 : KQ_ERR_CONTROL_TRANSFER;
}

int kq_serial_io::writeserialstr(QString text, unsigned int timeout)
{
    if (text.isEmpty() || text.size() > max_transfer)
        return KQ_ERR_SER_INVALID_SIZE;
    QByteArray bytes = text.toLatin1();
    return writeserial(bytes.data(), static_cast<unsigned short>(bytes.size()), timeout);
}
