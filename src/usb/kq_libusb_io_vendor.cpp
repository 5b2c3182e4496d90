// USB transport: vendor control requests to MCU1 and the simple device commands.
#include "usb/kq_libusb_io.h"

#include "kelvane.h"
#include "usb/kq_mcu1_protocol.h"

namespace {

using namespace kq_mcu1;

// Sends vendor control requests to the open camera and turns their outcome into result codes. The
// public commands go through thin read and write wrappers to one function that makes the libusb
// transfer. A transfer that moves fewer bytes than asked still counts as a success there, so the
// callers that expect data compare the length themselves.
unsigned short le16(const unsigned char* p)
{
    return static_cast<unsigned short>(p[0] | (p[1] << 8));
}

} // namespace

int kq_libusb_io::vendorrequest(unsigned char requesttype, unsigned char request, unsigned short value,
                                unsigned short index, unsigned short& length, unsigned char* data,
                                unsigned int timeout)
{
    // This return leaves length as the caller set it; a failed transfer sets it to 0.
    if (!devlist.handle)
        return KQ_ERR_USB_INVALID_HANDLE;
    // Without a buffer the request must have no data stage, whatever length the caller passed.
    if (!data)
        length = 0;
    const int rc = libusb_control_transfer(devlist.handle, requesttype, request, value, index, data,
                                           length, timeout);
    if (rc < 0) {
        length = 0;
        return rc;
    }
    // On entry length is the number of bytes wanted, on return the number moved.
    length = static_cast<unsigned short>(rc);
    return 0;
}

int kq_libusb_io::vendorwrite(unsigned char request, unsigned short value, unsigned short index,
                              unsigned short& length, unsigned char* data, unsigned int timeout)
{
    return vendorrequest(type_vendor_out, request, value, index, length, data, timeout);
}

int kq_libusb_io::vendorread(unsigned char request, unsigned short value, unsigned short index,
                             unsigned short& length, unsigned char* data, unsigned int timeout)
{
    return vendorrequest(type_vendor_in, request, value, index, length, data, timeout);
}

int kq_libusb_io::readbyte(unsigned char request, unsigned char& byte, unsigned int timeout)
{
    unsigned char buffer = 0;
    unsigned short length = 1;
    const int rc = vendorread(request, 0, 0, length, &buffer, timeout);
    // Cleared before the checks, so a failed or empty read leaves 0 and no stale value.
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
    return readbyte(request_ep6_status, status, timeout);
}

int kq_libusb_io::getpowerpins(unsigned char& pins, unsigned int timeout)
{
    return readbyte(request_power_pins, pins, timeout);
}

int kq_libusb_io::resetfifo(unsigned int timeout)
{
    unsigned short length = 0;
    return vendorwrite(request_reset_fifo, 0, 0, length, nullptr, timeout);
}

int kq_libusb_io::guardedcommand(unsigned char request, unsigned char setting, unsigned int key,
                                 unsigned int timeout)
{
    // The key is compared before anything else, so a wrong key gives this code even when no camera
    // is open, and no request is sent.
    if (key != KELVANE_CONFIRMATION_KEY)
        return KQ_ERR_POWER_SECURITY;
    unsigned short length = 0;
    return vendorwrite(request, setting, 0, length, nullptr, timeout);
}

int kq_libusb_io::codewriteprotect(unsigned char setting, unsigned int key, unsigned int timeout)
{
    return guardedcommand(request_code_write_protect, setting, key, timeout);
}

int kq_libusb_io::datawriteprotect(unsigned char setting, unsigned int key, unsigned int timeout)
{
    return guardedcommand(request_data_write_protect, setting, key, timeout);
}

int kq_libusb_io::powersupply(unsigned char setting, unsigned int key, unsigned int timeout)
{
    return guardedcommand(request_power_supply, setting, key, timeout);
}

int kq_libusb_io::getsensortype(unsigned short& type, unsigned short& word2, unsigned int timeout)
{
    type = 0;
    unsigned char record[7] = {};
    unsigned short length = sizeof record;
    const int rc = vendorread(request_sensor_record, 0, 0, length, record, timeout);
    if (rc != 0 || length != sizeof record) {
        type = 0;
        word2 = 0;
        return rc != 0 ? rc : KQ_ERR_CONTROL_TRANSFER;
    }
    // Byte 0 is the status, 1 to 2 the marker, 3 to 4 the type: 03 10 gives 0x1003. Both outputs
    // are filled before the status and marker checks, so only a result of 0 vouches for them.
    type = le16(record + 3);
    word2 = le16(record + 5);
    if (record[0] != i2c_ok)
        return KQ_ERROR_SENSOR_NOT_CONNECTED;
    if (le16(record + 1) != sensor_record_marker)
        return KQ_ERROR_SENSOR_EEP_INVALID;
    return 0;
}
