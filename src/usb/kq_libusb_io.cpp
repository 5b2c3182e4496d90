// USB transport: the USB component's life and its device list.
#include "usb/kq_libusb_io.h"

#include "kelvane.h"
#include "stream/kq_fifo.h"
#include "stream/kq_pipethread.h"

#include <new>

// Owns the camera list and the texts handed out for it, and leaves the USB calls to its kq_libusb
// member. Enumeration closes the camera, rebuilds the list and copies its texts row for row, so
// one index serves both; the getters check that index and give 0 or an empty text when it is out
// of range.
kq_libusb_io::kq_libusb_io()
{
    registerinstance();
}

kq_libusb_io::~kq_libusb_io()
{
    // The order matters: the handle is closed first, then the device references are dropped, and
    // the usb member ends the context only after this body.
    closedevice();
    for (kq_device_info& info : devlist.devices)
        usb.unref_device(info.device);
    devlist.devices.clear();
    unregisterinstance();
}

int kq_libusb_io::enumdevices()
{
    // Must come first, because usb.enumdevices clears the stored handle without closing it.
    closedevice();
    texts.clear();
    const int count = usb.enumdevices(devlist, KELVANE_USB_VENDOR_ID, KELVANE_USB_PRODUCT_ID, false);
    // A camera whose texts cannot be copied stays listed; its getters then give "".
    try {
        texts.reserve(devlist.devices.size());
        for (const kq_device_info& info : devlist.devices)
            texts.push_back({info.vendorname.toLocal8Bit(), info.productname.toLocal8Bit(),
                             info.serialnumber.toLocal8Bit()});
    } catch (const std::bad_alloc&) {
    }
    return count;
}

static bool validindex(const kq_device_list& list, int index)
{
    return index >= 0 && index < list.devicecount;
}

unsigned short kq_libusb_io::getproductversion(int index)
{
    return validindex(devlist, index) ? devlist.devices[index].productversion : 0;
}

const char* kq_libusb_io::listtext(int index, QByteArray listtexts::*field)
{
    // The second test covers a copy that ran out of memory: with 3 cameras and 2 rows of texts,
    // index 2 is valid but has no row.
    if (!validindex(devlist, index) || static_cast<size_t>(index) >= texts.size())
        return "";
    return (texts[index].*field).constData();
}

const char* kq_libusb_io::getvendorname(int index) { return listtext(index, &listtexts::vendorname); }
const char* kq_libusb_io::getproductname(int index) { return listtext(index, &listtexts::productname); }
const char* kq_libusb_io::getserialnumber(int index) { return listtext(index, &listtexts::serialnumber); }

unsigned char kq_libusb_io::getdevicecount()
{
    return static_cast<unsigned char>(devlist.devicecount & 0xFF);
}

int kq_libusb_io::getcurrentdeviceindex()
{
    return devlist.currentindex;
}
