// USB transport: the list of enumerated cameras and the connection state.
#pragma once

#include <QString>
#include <libusb.h>
#include <vector>

// One listed camera. A plain value: its device reference is dropped by the list's owner
// (kq_libusb), never by the record.
struct kq_device_info {
    unsigned char index = 0;
    libusb_device* device = nullptr;
    unsigned short vendorid = 0;
    unsigned short productid = 0;
    unsigned short productversion = 0;  // bcdDevice: the MCU1 firmware version
    QString vendorname;
    QString productname;
    QString serialnumber;
};

struct kq_device_list {
    int devicecount = 0;
    int currentindex = -1;                    // -1: no camera open
    libusb_device_handle* handle = nullptr;   // present exactly while a camera is open
    std::vector<kq_device_info> devices;
};
