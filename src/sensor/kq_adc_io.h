// Sensor head and analog front end: the ADC registers. Single-register reads and writes
// (request 64), the three-channel gain and offset sets (requests 69 and 70), the configuration
// and multiplexer writes masked for the attached sensor, and saving or resetting the camera's
// stored settings (65, 66).
#pragma once

class kq_libusb_io;
class kq_sensortypes;

class kq_adc_io {
public:
    // Register addresses as they go out: the address sits in bits 12 to 14 of the word.
    enum adcregister : unsigned short {
        reg_config = 0x0000,
        reg_mux = 0x1000,
        reg_rpga = 0x2000,
        reg_gpga = 0x3000,
        reg_bpga = 0x4000,
        reg_roffset = 0x5000,
        reg_goffset = 0x6000,
        reg_boffset = 0x7000,
    };

    kq_adc_io(kq_libusb_io* io, kq_sensortypes* sensortypes);

    // Writes (address AND 0x7000) OR (value AND 0x1FF) as the request's value.
    int writeadc(unsigned short address, unsigned short value, unsigned int timeout);
    // Reads the 16-bit register word as MCU1 gives it; 0 on any failure.
    int readadc(unsigned short address, unsigned short& value, unsigned int timeout);

    int savesettings(unsigned int timeout);
    int resetsettings(unsigned int timeout);

    int getadcconfig(unsigned short& value, unsigned int timeout) { return readadc(reg_config, value, timeout); }
    int getadcmux(unsigned short& value, unsigned int timeout) { return readadc(reg_mux, value, timeout); }
    int getadcrpga(unsigned short& value, unsigned int timeout) { return readadc(reg_rpga, value, timeout); }
    int getadcgpga(unsigned short& value, unsigned int timeout) { return readadc(reg_gpga, value, timeout); }
    int getadcbpga(unsigned short& value, unsigned int timeout) { return readadc(reg_bpga, value, timeout); }
    int getadcroffset(unsigned short& value, unsigned int timeout) { return readadc(reg_roffset, value, timeout); }
    int getadcgoffset(unsigned short& value, unsigned int timeout) { return readadc(reg_goffset, value, timeout); }
    int getadcboffset(unsigned short& value, unsigned int timeout) { return readadc(reg_boffset, value, timeout); }

    // Configuration and multiplexer: the sensor type is asked afresh on every call and the
    // catalogue's mask applied: (value AND mask) OR bits.
    int setadcconfig(unsigned short value, unsigned int timeout);
    int setadcmux(unsigned short value, unsigned int timeout);

    int setadcrpga(unsigned short value, unsigned int timeout) { return writeadc(reg_rpga, value, timeout); }
    int setadcgpga(unsigned short value, unsigned int timeout) { return writeadc(reg_gpga, value, timeout); }
    int setadcbpga(unsigned short value, unsigned int timeout) { return writeadc(reg_bpga, value, timeout); }
    int setadcroffset(unsigned short value, unsigned int timeout) { return writeadc(reg_roffset, value, timeout); }
    int setadcgoffset(unsigned short value, unsigned int timeout) { return writeadc(reg_goffset, value, timeout); }
    int setadcboffset(unsigned short value, unsigned int timeout) { return writeadc(reg_boffset, value, timeout); }

    // Three channels at once, sent as full 16-bit values (red, green, blue, low byte first).
    int setadcpga(unsigned short red, unsigned short green, unsigned short blue, unsigned int timeout);
    int setadcoffset(unsigned short red, unsigned short green, unsigned short blue, unsigned int timeout);
    int setadc3xpga(unsigned short value, unsigned int timeout) { return setadcpga(value, value, value, timeout); }
    int setadc3xoffset(unsigned short value, unsigned int timeout) { return setadcoffset(value, value, value, timeout); }

private:
    using masklookup = int (kq_sensortypes::*)(unsigned short, unsigned short&, unsigned short&);
    int setmasked(unsigned short address, masklookup lookup, unsigned short value, unsigned int timeout);
    int setthree(unsigned char request, unsigned short red, unsigned short green,
                 unsigned short blue, unsigned int timeout);
    int command(unsigned char request, unsigned int timeout);

    kq_libusb_io* io;
    kq_sensortypes* sensortypes;
};
