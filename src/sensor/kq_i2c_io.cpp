// Sensor head and analog front end: the I2C bridge's transfers, status and frequency setting.
#include "sensor/kq_i2c_io.h"

#include "kelvane.h"
#include "usb/kq_libusb_io.h"
#include "usb/kq_mcu1_protocol.h"

namespace {

using namespace kq_mcu1;

// Bridge status names by status value; every other value is "I2C_UNKNOWN".
const char* const status_names[] = {
    "I2C_IDLE", "I2C_SENDING", "I2C_RECEIVING", "I2C_PRIME", "I2C_UNKNOWN",
    "I2C_STOP", "I2C_BERROR", "I2C_NACK", "I2C_OK", "I2C_WAITSTOP",
};
const char* const unknown_status_name = "I2C_UNKNOWN";

// Rejects 0 as well as anything above max_transfer, before a USB request is made.
bool valid_length(unsigned short length) { return length >= 1 && length <= max_transfer; }

// Drops the lowest bit, so 0xA0 and 0xA1 both give 0x50.
unsigned short bus_value(unsigned char address) { return address >> 1; }

} // namespace

kq_i2c_io::kq_i2c_io(kq_libusb_io* io) : io(io) {}

// Common path of readi2c and readi2cflash, which differ in the request code. It makes the USB
// transfer, then asks the bridge how the bus side went, and reports success when both are good.
int kq_i2c_io::readbus(unsigned char request, unsigned char address, void* data,
                       unsigned short& length, unsigned char& status, unsigned int timeout)
{
    // This early return leaves length and status as the caller set them.
    if (!valid_length(length)) return KQ_ERR_I2C_INVALID_SIZE;
    int rc = io->vendorread(request, bus_value(address), 0, length,
                            static_cast<unsigned char*>(data), timeout);
    // On a USB failure the bridge is not asked, so status keeps the caller's value and must not be
    // interpreted.
    if (rc != 0) {
        length = 0;
        return rc;
    }
    // A good USB transfer shows that MCU1 answered, not that the I2C device did; the bridge status
    // tells that.
    rc = geti2cstat(status, timeout);
    if (rc != 0) return rc;
    if (status != i2c_ok) {
        // The buffer may have been written by now, but a length of 0 tells the caller not to use
        // it.
        length = 0;
        return KQ_ERR_I2C_TRANSFER;
    }
    return 0;
}

// Write counterpart of readbus with the same order of steps. Length is a local copy here, so the
// caller gets no byte count back.
int kq_i2c_io::writebus(unsigned char request, unsigned char address, void* data,
                        unsigned short length, unsigned char& status, unsigned int timeout)
{
    if (!valid_length(length)) return KQ_ERR_I2C_INVALID_SIZE;
    int rc = io->vendorwrite(request, bus_value(address), 0, length,
                             static_cast<unsigned char*>(data), timeout);
    if (rc != 0) return rc;
    rc = geti2cstat(status, timeout);
    if (rc != 0) return rc;
    return status == i2c_ok ? 0 : KQ_ERR_I2C_TRANSFER;
}

int kq_i2c_io::readi2c(unsigned char address, void* data, unsigned short& length,
                       unsigned char& status, unsigned int timeout)
{
    return readbus(request_i2c, address, data, length, status, timeout);
}

int kq_i2c_io::writei2c(unsigned char address, void* data, unsigned short length,
                        unsigned char& status, unsigned int timeout)
{
    return writebus(request_i2c, address, data, length, status, timeout);
}

int kq_i2c_io::readi2cflash(unsigned char address, void* data, unsigned short& length,
                            unsigned char& status, unsigned int timeout)
{
    return readbus(request_i2c_flash, address, data, length, status, timeout);
}

int kq_i2c_io::writei2cflash(unsigned char address, void* data, unsigned short length,
                             unsigned char& status, unsigned int timeout)
{
    return writebus(request_i2c_flash, address, data, length, status, timeout);
}

int kq_i2c_io::geti2cstat(unsigned char& status, unsigned int timeout)
{
    unsigned char byte = 0;
    unsigned short length = 1;
    const int rc = io->vendorread(request_i2c_status, 0, 0, length, &byte, timeout);
    // Set before the checks, so both error returns leave the unreadable marker and not an old
    // status.
    status = i2c_status_unreadable;
    if (rc != 0) return rc;
    if (length != 1) return KQ_ERR_CONTROL_TRANSFER;
    status = byte;
    return 0;
}

const char* kq_i2c_io::geti2cstring(unsigned char status)
{
    constexpr unsigned count = sizeof status_names / sizeof status_names[0];
    // The bounds check lets any byte value in: 8 gives "I2C_OK", while 10 and above, including the
    // unreadable marker 255, give the unknown name.
    return status < count ? status_names[status] : unknown_status_name;
}

int kq_i2c_io::seti2cfreq(unsigned char setting, unsigned int timeout)
{
    unsigned short length = 0;
    // Bit 0 alone is sent, so 3 acts as 1 and 2 acts as 0.
    return io->vendorwrite(request_i2c_set_frequency, setting & 1, 0, length, nullptr, timeout);
}

int kq_i2c_io::geti2cfreq(unsigned char& setting, unsigned int timeout)
{
    unsigned char byte = 0;
    unsigned short length = 1;
    const int rc = io->vendorread(request_i2c_get_frequency, 0, 0, length, &byte, timeout);
    // A failed read also yields 0, which is a valid setting, so the return code has to tell them
    // apart.
    setting = 0;
    if (rc != 0) return rc;
    if (length != 1) return KQ_ERR_CONTROL_TRANSFER;
    setting = byte & 1;
    return 0;
}
