// Sensor head and analog front end: the ADC registers.
#include "sensor/kq_adc_io.h"

#include "kelvane.h"
#include "sensor/kq_sensortypes.h"
#include "usb/kq_libusb_io.h"
#include "usb/kq_mcu1_protocol.h"

namespace {

using namespace kq_mcu1;

constexpr unsigned short address_bits = 0x7000;
// Nine bits, 0 to 8. They do not overlap the address bits 12 to 14, so an oversized value cannot
// select another register.
constexpr unsigned short value_bits = 0x01FF;

} // namespace

// Both pointers are borrowed and stored without a null check. The objects must outlive this one.
kq_adc_io::kq_adc_io(kq_libusb_io* io, kq_sensortypes* sensortypes)
    : io(io), sensortypes(sensortypes)
{
}

int kq_adc_io::writeadc(unsigned short address, unsigned short value, unsigned int timeout)
{
    unsigned short length = 0;
    // For example, address 0x2000 with value 0x0234 gives 0x2034: bit 9 of the value is dropped.
    const unsigned short word = (address & address_bits) | (value & value_bits);
    return io->vendorwrite(request_adc_register, word, 0, length, nullptr, timeout);
}

int kq_adc_io::readadc(unsigned short address, unsigned short& value, unsigned int timeout)
{
    unsigned char reply[2] = {0, 0};
    unsigned short length = sizeof reply;
    // Cleared before the transfer so that both error returns below leave 0 and not a stale value.
    value = 0;
    const int rc = io->vendorread(request_adc_register, address, 0, length, reply, timeout);
    if (rc != 0) return rc;
    // A transfer can succeed yet deliver fewer bytes, and half a register word is useless.
    if (length != sizeof reply) return KQ_ERR_CONTROL_TRANSFER;
    // Low byte first: a reply of 0x34, 0x12 becomes 0x1234.
    value = static_cast<unsigned short>(reply[0] | (reply[1] << 8));
    return 0;
}

int kq_adc_io::command(unsigned char request, unsigned int timeout)
{
    unsigned short length = 0;
    return io->vendorwrite(request, 0, 0, length, nullptr, timeout);
}

int kq_adc_io::savesettings(unsigned int timeout) { return command(request_adc_save, timeout); }
int kq_adc_io::resetsettings(unsigned int timeout) { return command(request_adc_reset, timeout); }

// Shared path of setadcconfig and setadcmux, which differ in register and catalogue lookup. If the
// sensor query or the lookup fails, its code is returned and nothing is written.
int kq_adc_io::setmasked(unsigned short address, masklookup lookup, unsigned short value,
                         unsigned int timeout)
{
    unsigned short type = 0, word2 = 0;
    int rc = io->getsensortype(type, word2, timeout);
    if (rc != 0) return rc;
    unsigned short mask = 0, bits = 0;
    rc = (sensortypes->*lookup)(type, mask, bits);
    if (rc != 0) return rc;
    // The mask selects the bits a caller may choose, and bits are forced on. With mask 0x00F0 and
    // bits 0x0003, a value of 0x01FF goes out as 0x00F3.
    return writeadc(address, (value & mask) | bits, timeout);
}

int kq_adc_io::setadcconfig(unsigned short value, unsigned int timeout)
{
    return setmasked(reg_config, &kq_sensortypes::get_sensor_configmask, value, timeout);
}

int kq_adc_io::setadcmux(unsigned short value, unsigned int timeout)
{
    return setmasked(reg_mux, &kq_sensortypes::get_sensor_muxmask, value, timeout);
}

int kq_adc_io::setthree(unsigned char request, unsigned short red, unsigned short green,
                        unsigned short blue, unsigned int timeout)
{
    unsigned char data[6];
    const unsigned short values[3] = {red, green, blue};
    for (int i = 0; i < 3; ++i) {
        // Splitting by hand fixes the byte order whatever the host uses: 0x0123 is stored as 0x23,
        // 0x01.
        data[2 * i] = static_cast<unsigned char>(values[i] & 0xFF);
        data[2 * i + 1] = static_cast<unsigned char>(values[i] >> 8);
    }
    unsigned short length = sizeof data;
    const int rc = io->vendorwrite(request, 0, 0, length, data, timeout);
    if (rc != 0) return rc;
    // A short write counts as failure, since some channels may not have been sent.
    return length == sizeof data ? 0 : KQ_ERR_CONTROL_TRANSFER;
}

int kq_adc_io::setadcpga(unsigned short red, unsigned short green, unsigned short blue,
                         unsigned int timeout)
{
    return setthree(request_adc_gains, red, green, blue, timeout);
}

int kq_adc_io::setadcoffset(unsigned short red, unsigned short green, unsigned short blue,
                            unsigned int timeout)
{
    return setthree(request_adc_offsets, red, green, blue, timeout);
}
