// The camera object: owns the components and forwards every operation to one of them.
#pragma once

#include "usb/kq_libusb_io.h"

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

    // CPU2 registers

    // CPU2 firmware update

private:
    // Field order is creation order; destruction runs in reverse, so io outlives every
    // component that points to it.
    std::unique_ptr<kq_libusb_io> io;
};
