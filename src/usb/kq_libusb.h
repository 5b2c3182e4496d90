// USB transport: the libusb context and the USB work behind the device list.
#pragma once

#include "usb/kq_device_list.h"

#include <QString>
#include <libusb.h>

class kq_libusb {
public:
    kq_libusb();
    ~kq_libusb();
    kq_libusb(const kq_libusb&) = delete;
    kq_libusb& operator=(const kq_libusb&) = delete;

    QString getstringdescriptor(libusb_device_handle* handle, unsigned char index);
    int open(kq_device_list& list, int index);
    int close(kq_device_list& list);
    void unref_device(libusb_device* device);
    int enumdevices(kq_device_list& list, unsigned short vendorid, unsigned short productid, bool all);
    // In a forked child: the context and its event thread are the parent's. Forget the
    // context without ending it; from now on this object sees no camera.
    void leavecontext() { context = nullptr; }

private:
    libusb_context* context = nullptr;  // null when libusb_init failed: no camera, ever
};
