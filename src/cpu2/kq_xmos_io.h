// Second controller link: CPU2's register protocol (over the serial channel) and its firmware
// update commands (vendor request 241).
#pragma once

#include "cpu2/kq_xmos_reply.h"

#include <QString>

// Declares the host's access to CPU2: general register calls, named calls for single registers,
// and the firmware update steps. Register traffic goes through the serial object, while update
// traffic uses the USB object directly. Calls return 0 on success and hand their results back
// through reference parameters.
class kq_libusb_io;
class kq_serial_io;

class kq_xmos_io {
public:
    kq_xmos_io(kq_libusb_io* io, kq_serial_io* serial);

    static QString copy2char(QString text, unsigned char first, unsigned char second);

    // Register protocol
    int getxmos(unsigned char reg, unsigned int& value, unsigned int timeout);
    // Returns 0 only once CPU2's status register, fetched after the command, reads 0.
    int setxmos(unsigned char reg, unsigned int value, unsigned int timeout);
    int setmode(unsigned char mode, unsigned int timeout);
    int setstate(unsigned char state, unsigned int timeout);
    int setinttime(unsigned int inttime, unsigned int timeout);
    int getxmosversion(unsigned short& version, unsigned int timeout);
    int getxmossensortype(unsigned short& type, unsigned int timeout);
    int getmode(unsigned char& mode, unsigned int timeout);
    int getstate(unsigned char& state, unsigned int timeout);
    int getinttime(unsigned int& inttime, unsigned int timeout);
    int getpacketlength(int& packetlength, unsigned int timeout);
    int iscustomfirmware(unsigned int& custom, unsigned int timeout);

    // Firmware update
    int setgetxmosflash(unsigned char command, unsigned char argbyte, unsigned short argument,
                        QString& reply, unsigned int timeout);
    // Returns 0 only when all length bytes were moved.
    int xmosflashdata(unsigned short length, void* data, unsigned int timeout);
    int xmosflash_f0(unsigned int timeout);
    int xmosflash_f1(unsigned short value, unsigned int timeout);
    int xmosflash_f2(unsigned short& value, unsigned int timeout);
    int xmosflash_f2_lastbyte(unsigned char lastbyte, unsigned short& value, unsigned int timeout);

private:
    // The order must match the register table in the source file, which is indexed by these
    // values.
    enum class named { version, mode, state, inttime, customfirmware, packetlength, sensortype };
    // Defined in the source file, so it can be instantiated only there.
    template <class T> int readnamed(named reg, T& out, unsigned int timeout);
    int writenamed(named reg, unsigned int value, unsigned int timeout);
    int flashcommand(kq_xmos_reply::flashstep step, unsigned char argbyte, unsigned short argument,
                     unsigned short& value, unsigned int timeout);

    // Both pointers are borrowed: nothing here deletes them, so the two objects must outlive this
    // one.
    kq_libusb_io* io;
    kq_serial_io* serial;
};
