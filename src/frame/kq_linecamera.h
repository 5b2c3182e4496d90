// Library frame: the camera object, which owns the components and forwards every operation to
// one of them.
#pragma once

#include "sensor/kq_adc_io.h"
#include "sensor/kq_i2c_io.h"
#include "sensor/kq_sensortypes.h"
#include "usb/kq_libusb_io.h"
#include "cpu2/kq_serial_io.h"
#include "cpu2/kq_xmos_io.h"

#include <QString>
#include <memory>

// Gives callers one flat interface over six heap-allocated components. A forwarding method makes a
// single inline call, passes its arguments on and hands back what the component returns, so error
// codes and output arguments arrive unchanged from below. The I2C, ADC, serial and CPU2 components
// are constructed with a raw pointer to the one USB object held here, so they share the connection
// that the open and close methods manage. The ADC component also gets the sensor catalogue, and
// the CPU2 component gets the serial one. This class adds no locking, argument checks or cached
// state of its own.
class kq_linecamera {
public:
    // Builds the USB object first because its raw pointer goes into four of the later
    // constructors. If one of those throws, the unique_ptr members already built release their
    // objects.
    kq_linecamera();
    // Releases xmos before the serial object it was given, and adc before the sensor catalogue it
    // points to.
    ~kq_linecamera();
    // A copy would need its own set of components wired to its own USB object. Declaring the copy
    // operations also keeps the compiler from generating moves, so pass this object by reference
    // or pointer.
    kq_linecamera(const kq_linecamera&) = delete;
    kq_linecamera& operator=(const kq_linecamera&) = delete;

    // Device list
    int enumdevices() { return io->enumdevices(); }
    unsigned short getproductversion(int index) { return io->getproductversion(index); }
    // The pointer is passed through as io returns it; the text is not copied here, so this class
    // does nothing to extend its lifetime.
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
    // The QString arrives by value, but Qt shares the text between copies, so this costs a
    // reference count and not a new buffer.
    int opendevicebyserial(QString serial) { return io->opendevicebyserial(serial); }
    int getpipe(void* data, int length) { return io->getpipe(data, length); }
    int waitforpipe(unsigned int timeout) { return io->waitforpipe(timeout); }
    // Goes to the USB object, while getpacketlength asks the CPU2 component. Nothing in this class
    // carries a length from one to the other.
    int setpacketlength(int length) { return io->setpacketlength(length); }
    int getfps() { return io->getfps(); }

    // Device commands
    int ep6stat(unsigned char& status, unsigned int timeout) { return io->ep6stat(status, timeout); }
    int resetfifo(unsigned int timeout) { return io->resetfifo(timeout); }
    // The key is supplied by the caller on each call and passed on; this class keeps no copy of
    // it.
    int codewriteprotect(unsigned char setting, unsigned int key, unsigned int timeout)
    { return io->codewriteprotect(setting, key, timeout); }
    int datawriteprotect(unsigned char setting, unsigned int key, unsigned int timeout)
    { return io->datawriteprotect(setting, key, timeout); }
    int powersupply(unsigned char setting, unsigned int key, unsigned int timeout)
    { return io->powersupply(setting, key, timeout); }
    int getpowerpins(unsigned char& pins, unsigned int timeout) { return io->getpowerpins(pins, timeout); }
    // setadcconfig and setadcmux run this same query before they write, so an error from it can
    // also come back as their return code.
    int getsensortype(unsigned short& type, unsigned short& word2, unsigned int timeout)
    { return io->getsensortype(type, word2, timeout); }

    // Sensor catalogue
    int get_sensor_configmask(unsigned short type, unsigned short& mask, unsigned short& bits)
    { return sensortypes->get_sensor_configmask(type, mask, bits); }
    // Shares its signature with get_sensor_configmask so that the ADC component can take either
    // one through a single member pointer type. Changing one signature alone breaks that.
    int get_sensor_muxmask(unsigned short type, unsigned short& mask, unsigned short& bits)
    { return sensortypes->get_sensor_muxmask(type, mask, bits); }
    int get_sensor_default_parameter(unsigned short type, unsigned short& p1, unsigned short& p2,
                                     unsigned short& p3, unsigned short& p4, unsigned short& p5,
                                     unsigned short& p6, unsigned short& p7, unsigned short& p8)
    { return sensortypes->get_sensor_default_parameter(type, p1, p2, p3, p4, p5, p6, p7, p8); }
    const char* get_sensor_name(unsigned short type) { return sensortypes->get_sensor_name(type); }
    int get_minmax_time(unsigned short type, unsigned int& mintime, unsigned int& maxtime)
    { return sensortypes->get_minmax_time(type, mintime, maxtime); }

    // I2C bridge
    int readi2c(unsigned char address, void* data, unsigned short& length, unsigned char& status,
                unsigned int timeout)
    { return i2c->readi2c(address, data, length, status, timeout); }
    // Length is a plain input here, whereas readi2c takes it by reference: the buffer size goes
    // in, and 0 comes back when the transfer fails.
    int writei2c(unsigned char address, void* data, unsigned short length, unsigned char& status,
                 unsigned int timeout)
    { return i2c->writei2c(address, data, length, status, timeout); }
    int seti2cfreq(unsigned char setting, unsigned int timeout) { return i2c->seti2cfreq(setting, timeout); }
    int geti2cfreq(unsigned char& setting, unsigned int timeout) { return i2c->geti2cfreq(setting, timeout); }
    // The four I2C transfer methods already make this query after a successful USB transfer and
    // return its result in their status argument.
    int geti2cstat(unsigned char& status, unsigned int timeout) { return i2c->geti2cstat(status, timeout); }
    const char* geti2cstring(unsigned char status) { return i2c->geti2cstring(status); }
    // A block longer than the transfer limit is refused, not split, so the caller has to divide it
    // into several calls.
    int writei2cflash(unsigned char address, void* data, unsigned short length,
                      unsigned char& status, unsigned int timeout)
    { return i2c->writei2cflash(address, data, length, status, timeout); }
    int readi2cflash(unsigned char address, void* data, unsigned short& length,
                     unsigned char& status, unsigned int timeout)
    { return i2c->readi2cflash(address, data, length, status, timeout); }

    // ADC registers
    int writeadc(unsigned short address, unsigned short value, unsigned int timeout)
    { return adc->writeadc(address, value, timeout); }
    // A failed read leaves 0 in value, which a register may also hold, so the return code must be
    // checked.
    int readadc(unsigned short address, unsigned short& value, unsigned int timeout)
    { return adc->readadc(address, value, timeout); }
    int savesettings(unsigned int timeout) { return adc->savesettings(timeout); }
    int resetsettings(unsigned int timeout) { return adc->resetsettings(timeout); }
    // Returns the register word without applying the sensor mask. After setadcconfig it can
    // therefore differ from the value that was passed in.
    int getadcconfig(unsigned short& value, unsigned int timeout) { return adc->getadcconfig(value, timeout); }
    int getadcmux(unsigned short& value, unsigned int timeout) { return adc->getadcmux(value, timeout); }
    int getadcrpga(unsigned short& value, unsigned int timeout) { return adc->getadcrpga(value, timeout); }
    int getadcgpga(unsigned short& value, unsigned int timeout) { return adc->getadcgpga(value, timeout); }
    int getadcbpga(unsigned short& value, unsigned int timeout) { return adc->getadcbpga(value, timeout); }
    int getadcroffset(unsigned short& value, unsigned int timeout) { return adc->getadcroffset(value, timeout); }
    int getadcgoffset(unsigned short& value, unsigned int timeout) { return adc->getadcgoffset(value, timeout); }
    int getadcboffset(unsigned short& value, unsigned int timeout) { return adc->getadcboffset(value, timeout); }
    // The timeout is given to the sensor query and then again to the register write, so the whole
    // call can take longer than one timeout.
    int setadcconfig(unsigned short value, unsigned int timeout) { return adc->setadcconfig(value, timeout); }
    int setadcmux(unsigned short value, unsigned int timeout) { return adc->setadcmux(value, timeout); }
    // Sends the three gains in one request at full 16-bit width. The single-channel setters go
    // through writeadc, which keeps nine bits: 0x0200 passed to setadcrpga goes out as 0, but is
    // sent unchanged from here.
    int setadcpga(unsigned short red, unsigned short green, unsigned short blue, unsigned int timeout)
    { return adc->setadcpga(red, green, blue, timeout); }
    int setadc3xpga(unsigned short value, unsigned int timeout) { return adc->setadc3xpga(value, timeout); }
    int setadcrpga(unsigned short value, unsigned int timeout) { return adc->setadcrpga(value, timeout); }
    int setadcgpga(unsigned short value, unsigned int timeout) { return adc->setadcgpga(value, timeout); }
    int setadcbpga(unsigned short value, unsigned int timeout) { return adc->setadcbpga(value, timeout); }
    int setadcoffset(unsigned short red, unsigned short green, unsigned short blue, unsigned int timeout)
    { return adc->setadcoffset(red, green, blue, timeout); }
    // Repeats the value for red, green and blue and sends one request, not three register writes.
    int setadc3xoffset(unsigned short value, unsigned int timeout) { return adc->setadc3xoffset(value, timeout); }
    // Changes one channel through a register write, with the value cut to its low nine bits:
    // 0x0201 goes out as 1.
    int setadcroffset(unsigned short value, unsigned int timeout) { return adc->setadcroffset(value, timeout); }
    int setadcgoffset(unsigned short value, unsigned int timeout) { return adc->setadcgoffset(value, timeout); }
    int setadcboffset(unsigned short value, unsigned int timeout) { return adc->setadcboffset(value, timeout); }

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
    // Asks the CPU2 component, whereas getsensortype asks the USB object. The masks in
    // setadcconfig and setadcmux depend on the latter.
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
    // Length comes before data here, the reverse of writeserial and the I2C calls.
    int xmosflashdata(unsigned short length, void* data, unsigned int timeout)
    { return xmos->xmosflashdata(length, data, timeout); }
    // This class records no progress between the firmware update calls, so their sequence is in
    // the caller's hands.
    int xmosflash_f0(unsigned int timeout) { return xmos->xmosflash_f0(timeout); }
    int xmosflash_f1(unsigned short value, unsigned int timeout) { return xmos->xmosflash_f1(value, timeout); }
    int xmosflash_f2(unsigned short& value, unsigned int timeout) { return xmos->xmosflash_f2(value, timeout); }
    int xmosflash_f2_lastbyte(unsigned char lastbyte, unsigned short& value, unsigned int timeout)
    { return xmos->xmosflash_f2_lastbyte(lastbyte, value, timeout); }

private:
    // Field order is creation order; destruction runs in reverse, so io outlives every
    // component that points to it.
    std::unique_ptr<kq_libusb_io> io;
    // Must stay declared above adc, whose constructor receives this pointer; below it, the pointer
    // would be read before the member is initialized.
    std::unique_ptr<kq_sensortypes> sensortypes;
    std::unique_ptr<kq_i2c_io> i2c;
    std::unique_ptr<kq_adc_io> adc;
    // Must stay above xmos for the same reason: that constructor takes the serial pointer.
    std::unique_ptr<kq_serial_io> serial;
    std::unique_ptr<kq_xmos_io> xmos;
};
