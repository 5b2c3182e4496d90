// Sensor head and analog front end: the I2C bridge in MCU1. Reads and writes of I2C devices
// (request 16) and of the flash memory (request 240), the bridge status (17) with its names,
// the bus frequency bit (18, 19).
#pragma once

class kq_libusb_io;

class kq_i2c_io {
public:
    explicit kq_i2c_io(kq_libusb_io* io);

    // address is the 8-bit write-address form (7-bit address shifted left by one); the
    // request carries it shifted right by one. Lengths are 1 to 64 bytes.
    int readi2c(unsigned char address, void* data, unsigned short& length, unsigned char& status,
                unsigned int timeout);
    int writei2c(unsigned char address, void* data, unsigned short length, unsigned char& status,
                 unsigned int timeout);
    int readi2cflash(unsigned char address, void* data, unsigned short& length,
                     unsigned char& status, unsigned int timeout);
    int writei2cflash(unsigned char address, void* data, unsigned short length,
                      unsigned char& status, unsigned int timeout);

    // Status of the last bus transfer; 255 when it cannot be read.
    int geti2cstat(unsigned char& status, unsigned int timeout);
    // Name of a bridge status; never null.
    const char* geti2cstring(unsigned char status);

    int seti2cfreq(unsigned char setting, unsigned int timeout);
    int geti2cfreq(unsigned char& setting, unsigned int timeout);

private:
    int readbus(unsigned char request, unsigned char address, void* data, unsigned short& length,
                unsigned char& status, unsigned int timeout);
    int writebus(unsigned char request, unsigned char address, void* data, unsigned short length,
                 unsigned char& status, unsigned int timeout);

    kq_libusb_io* io;
};
