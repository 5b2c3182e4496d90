// USB transport: the USB component of the camera, with its device list, vendor requests,
// connection and stream, result texts.
#pragma once

#include "kelvane_config.h"
#include "usb/kq_device_list.h"
#include "usb/kq_libusb.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <vector>

class kq_fifo;
class kq_pipethread;

class kq_libusb_io {
public:
    kq_libusb_io();
    ~kq_libusb_io();
    kq_libusb_io(const kq_libusb_io&) = delete;
    kq_libusb_io& operator=(const kq_libusb_io&) = delete;

    // Device list (kq_libusb_io.cpp)
    int enumdevices();
    unsigned short getproductversion(int index);
    const char* getvendorname(int index);
    const char* getproductname(int index);
    const char* getserialnumber(int index);
    unsigned char getdevicecount();
    int getcurrentdeviceindex();

    // Result texts (kq_libusb_io_errors.cpp)
    const char* geterrorstring(int code);

    // Vendor requests and device commands (kq_libusb_io_vendor.cpp)
    int vendorwrite(unsigned char request, unsigned short value, unsigned short index,
                    unsigned short& length, unsigned char* data, unsigned int timeout);
    int vendorread(unsigned char request, unsigned short value, unsigned short index,
                   unsigned short& length, unsigned char* data, unsigned int timeout);
    int ep6stat(unsigned char& status, unsigned int timeout);
    int resetfifo(unsigned int timeout);
    int codewriteprotect(unsigned char setting, unsigned int key, unsigned int timeout);
    int datawriteprotect(unsigned char setting, unsigned int key, unsigned int timeout);
    int powersupply(unsigned char setting, unsigned int key, unsigned int timeout);
    int getpowerpins(unsigned char& pins, unsigned int timeout);
    int getsensortype(unsigned short& type, unsigned short& word2, unsigned int timeout);

    // Connection and stream (kq_libusb_io_connection.cpp)
    void initialize(int fifosize, int packetlength);
    int closedevice();
    int opendevicebyindex(int index);
    int opendevicebyserial(QString serial);
    int getpipe(void* data, int length);
    int waitforpipe(unsigned int timeout);
    int setpacketlength(int packetlength);
    int getfps();

private:
    // Fork (kq_libusb_io_fork.cpp): in a child process, what the parent had open is left to
    // the parent. The context, the device references, the handle, the ring buffer and the
    // thread are the parent's: the child drops them untouched and sees no camera.
    static void forkedchild();
    void leaveinherited();
    void registerinstance();
    void unregisterinstance();
    static kq_libusb_io* instances;   // every live object, for forkedchild
    kq_libusb_io* nextinstance = nullptr;

    int vendorrequest(unsigned char requesttype, unsigned char request, unsigned short value,
                      unsigned short index, unsigned short& length, unsigned char* data,
                      unsigned int timeout);
    int readbyte(unsigned char request, unsigned char& byte, unsigned int timeout);
    int guardedcommand(unsigned char request, unsigned char setting, unsigned int key,
                       unsigned int timeout);

    kq_libusb usb;
    kq_device_list devlist;
    int fifosize = KELVANE_DEFAULT_FIFO_SIZE;
    int packetlength = KELVANE_DEFAULT_PACKET_LENGTH;
    // The stream, present exactly while a camera is open. The thread borrows the ring
    // buffer, so it is declared after it and goes first.
    std::unique_ptr<kq_fifo> fifo;
    std::unique_ptr<kq_pipethread> pipethread;
    // 8-bit copies of the list's texts, handed out by the text getters; they stay valid
    // until the list is rebuilt.
    struct listtexts { QByteArray vendorname, productname, serialnumber; };
    const char* listtext(int index, QByteArray listtexts::*field);
    int startstream();
    void stopstream();
    std::vector<listtexts> texts;
};
