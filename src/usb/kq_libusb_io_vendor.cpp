// Vendor control requests to MCU1 and the simple device commands.
#include "usb/kq_libusb_io.h"

#include "kelvane.h"

namespace {

enum : unsigned char {
    REQUEST_CODEWRITEPROTECT = 48,
    REQUEST_POWERSUPPLY = 49,
    REQUEST_DATAWRITEPROTECT = 50,
    REQUEST_POWERPINS = 51,
    REQUEST_SENSORTYPE = 68,
    REQUEST_RESETFIFO = 80,
    REQUEST_EP6STAT = 81,
};

constexpr unsigned char TYPE_VENDOR_OUT = 0x40;
constexpr unsigned char TYPE_VENDOR_IN = 0xC0;
constexpr unsigned char SENSOR_STATUS_OK = 8;  // what the I2C bridge calls I2C_OK
constexpr unsigned short SENSOR_RECORD_MARKER = 0xA5A5;

unsigned short le16(const unsigned char* p)
{
    return static_cast<unsigned short>(p[0] | (p[1] << 8));
}

} // namespace

int kq_libusb_io::vendorrequest(unsigned char requesttype, unsigned char request, unsigned short value,
                                unsigned short index, unsigned short& length, unsigned char* data,
                                unsigned int timeout)
{
    if (!devlist.handle)
        return KQ_ERR_USB_INVALID_HANDLE;
    if (!data)
        length = 0;
    const int rc = libusb_control_transfer(devlist.handle, requesttype, request, value, index, data,
                                           length, timeout);
    if (rc < 0) {
        length = 0;
        return rc;
    }
    length = static_cast<unsigned short>(rc);
    return 0;
}

int kq_libusb_io::vendorwrite(unsigned char request, unsigned short value, unsigned short index,
                              unsigned short& length, unsigned char* data, unsigned int timeout)
{
    return vendorrequest(TYPE_VENDOR_OUT, request, value, index, length, data, timeout);
}

int kq_libusb_io::vendorread(unsigned char request, unsigned short value, unsigned short index,
                             unsigned short& length, unsigned char* data, unsigned int timeout)
{
    return vendorrequest(TYPE_VENDOR_IN, request, value, index, length, data, timeout);
}

int kq_libusb_io::readbyte(unsigned char request, unsigned char& byte, unsigned int timeout)
{
    unsigned char buffer = 0;
    unsigned short length = 1;
    const int rc = vendorread(request, 0, 0, length, &buffer, timeout);
    byte = 0;
    if (rc != 0)
        return rc;
    if (length != 1)
        return KQ_ERR_CONTROL_TRANSFER;
    byte = buffer;
    return 0;
}

int kq_libusb_io::ep6stat(unsigned char& status, unsigned int timeout)
{
    return readbyte(REQUEST_EP6STAT, status, timeout);
}

int kq_libusb_io::getpowerpins(unsigned char& pins, unsigned int timeout)
{
    return readbyte(REQUEST_POWERPINS, pins, timeout);
}

int kq_libusb_io::resetfifo(unsigned int timeout)
{
    unsigned short length = 0;
    return vendorwrite(REQUEST_RESETFIFO, 0, 0, length, nullptr, timeout);
}

int kq_libusb_io::guardedcommand(unsigned char request, unsigned char setting, unsigned int key,
                                 unsigned int timeout)
{
    if (key != KELVANE_CONFIRMATION_KEY)
        return KQ_ERR_POWER_SECURITY;
    unsigned short length = 0;
    return vendorwrite(request, setting, 0, length, nullptr, timeout);
}

int kq_libusb_io::codewriteprotect(unsigned char setting, unsigned int key, unsigned int timeout)
{
    return guardedcommand(REQUEST_CODEWRITEPROTECT, setting, key, timeout);
}

int kq_libusb_io::datawriteprotect(unsigned char setting, unsigned int key, unsigned int timeout)
{
    return guardedcommand(REQUEST_DATAWRITEPROTECT, setting, key, timeout);
}

int kq_libusb_io::powersupply(unsigned char setting, unsigned int key, unsigned int timeout)
{
    return guardedcommand(REQUEST_POWERSUPPLY, setting, key, timeout);
}

int kq_libusb_io::getsensortype(unsigned short& type, unsigned short& word2, unsigned int timeout)
{
    type = 0;
    unsigned char record[7] = {};
    unsigned short length = sizeof record;
    const int rc = vendorread(REQUEST_SENSORTYPE, 0, 0, length, record, timeout);
    if (rc != 0 || length != sizeof record) {
        type = 0;
        word2 = 0;
        return rc != 0 ? rc : KQ_ERR_CONTROL_TRANSFER;
    }
    type = le16(record + 3);
    word2 = le16(record + 5);
    if (record[0] != SENSOR_STATUS_OK)
        return KQ_ERROR_SENSOR_NOT_CONNECTED;
    if (le16(record + 1) != SENSOR_RECORD_MARKER)
        return KQ_ERROR_SENSOR_EEP_INVALID;
    return 0;
}
