// The camera object: owns the components and forwards every operation to one of them.
#pragma once

#include "usb/kq_libusb_io.h"
#include "cpu2/kq_serial_io.h"
#include "cpu2/kq_xmos_io.h"

#include <QString>
#include <memory>

class kq_linecamera {
public:
    kq_linecamera();
    ~kq_linecamera();
    kq_linecamera(const kq_linecamera&) = delete;
    kq_linecamera& operator=(const kq_linecamera&) = delete;

    // Device list
    int enumdevices() { return io->enumdevices(); }
    unsigned short getproductversion(int index) { return io->getproductversion(index); }
    const char* getvendorname(int index) { return io->getvendorname(index); }
    const char* getproductname(int index) { return io->getproductname(index); }
    const char* getserialnumber(int index) { return io->getserialnumber(index); }
    unsigned char getdevicecount() { return io->getdevicecount(); }
    int getcurrentdeviceindex() { return io->getcurrentdeviceindex(); }

    // Messages
    const char* geterrorstring(int code) { return io->geterrorstring(code); }

    // Connection and stream
    void initialize(int fifosize, int packetlength) { io->initialize(fifosize, packetlength); }
    int closedevice() { return io->closedevice(); }
    int opendevicebyindex(int index) { return io->opendevicebyindex(index); }
    int opendevicebyserial(QString serial) { return io->opendevicebyserial(serial); }
    int getpipe(void* data, int length) { return io->getpipe(data, length); }
    int waitforpipe(unsigned int timeout) { return io->waitforpipe(timeout); }
    int setpacketlength(int length) { return io->setpacketlength(length); }
    int getfps() { return io->getfps(); }

    // Device commands
    int ep6stat(unsigned char& status, unsigned int timeout) { return io->ep6stat(status, timeout); }
    int resetfifo(unsigned int timeout) { return io->resetfifo(timeout); }
    int codewriteprotect(unsigned char setting, unsigned int key, unsigned int timeout)
    { return io->codewriteprotect(setting, key, timeout); }
    int datawriteprotect(unsigned char setting, unsigned int key, unsigned int timeout)
    { return io->datawriteprotect(setting, key, timeout); }
    int powersupply(unsigned char setting, unsigned int key, unsigned int timeout)
    { return io->powersupply(setting, key, timeout); }
    int getpowerpins(unsigned char& pins, unsigned int timeout) { return io->getpowerpins(pins, timeout); }
    int getsensortype(unsigned short& type, unsigned short& word2, unsigned int timeout)
    { return io->getsensortype(type, word2, timeout); }

    // Sensor catalogue

    // I2C bridge

    // ADC registers

    // Serial channel
    int readserial(unsigned char selector, void* data, unsigned short& length, unsigned int timeout)
    { return serial->readserial(selector, data, length, timeout); }
    int readserialstr(unsigned char selector, QString& text, unsigned int timeout)
    { return serial->readserialstr(selector, text, timeout); }
    int writeserial(void* data, unsigned short length, unsigned int timeout)
    { return serial->writeserial(data, length, timeout); }
    int writeserialstr(QString text, unsigned int timeout) { return serial->writeserialstr(text, timeout); }

    // CPU2 registers
    int getxmos(unsigned char reg, unsigned int& value, unsigned int timeout)
    { return xmos->getxmos(reg, value, timeout); }
    int setxmos(unsigned char reg, unsigned int value, unsigned int timeout)
    { return xmos->setxmos(reg, value, timeout); }
    int setmode(unsigned char mode, unsigned int timeout) { return xmos->setmode(mode, timeout); }
    int setstate(unsigned char state, unsigned int timeout) { return xmos->setstate(state, timeout); }
    int setinttime(unsigned int inttime, unsigned int timeout) { return xmos->setinttime(inttime, timeout); }
    int getxmosversion(unsigned short& version, unsigned int timeout)
    { return xmos->getxmosversion(version, timeout); }
    int getxmossensortype(unsigned short& type, unsigned int timeout)
    { return xmos->getxmossensortype(type, timeout); }
    int getmode(unsigned char& mode, unsigned int timeout) { return xmos->getmode(mode, timeout); }
    int getstate(unsigned char& state, unsigned int timeout) { return xmos->getstate(state, timeout); }
    int getinttime(unsigned int& inttime, unsigned int timeout) { return xmos->getinttime(inttime, timeout); }
    int getpacketlength(int& packetlength, unsigned int timeout)
    { return xmos->getpacketlength(packetlength, timeout); }
    int iscustomfirmware(unsigned int& custom, unsigned int timeout)
    { return xmos->iscustomfirmware(custom, timeout); }

    // CPU2 firmware update
    int setgetxmosflash(unsigned char command, unsigned char argbyte, unsigned short argument,
                        QString& reply, unsigned int timeout)
    { return xmos->setgetxmosflash(command, argbyte, argument, reply, timeout); }
    int xmosflashdata(unsigned short length, void* data, unsigned int timeout)
    { return xmos->xmosflashdata(length, data, timeout); }
    int xmosflash_f0(unsigned int timeout) { return xmos->xmosflash_f0(timeout); }
    int xmosflash_f1(unsigned short value, unsigned int timeout) { return xmos->xmosflash_f1(value, timeout); }
    int xmosflash_f2(unsigned short& value, unsigned int timeout) { return xmos->xmosflash_f2(value, timeout); }
    int xmosflash_f2_lastbyte(unsigned char lastbyte, unsigned short& value, unsigned int timeout)
    { return xmos->xmosflash_f2_lastbyte(lastbyte, value, timeout); }

private:
    // Field order is creation order; destruction runs in reverse, so io outlives every
    // component that points to it.
    std::unique_ptr<kq_libusb_io> io;
    std::unique_ptr<kq_serial_io> serial;
    std::unique_ptr<kq_xmos_io> xmos;
};
