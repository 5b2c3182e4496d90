// USB transport: the libusb context, enumeration, open and close.
#include "usb/kq_libusb.h"

#include "kelvane.h"

#include <new>

// Wraps one libusb context and does the USB work on a device list that the caller owns.
// Enumeration fills the list with cameras that could be opened, and each record keeps one device
// reference; open and close then set and clear the list's handle and current index together. The
// list's owner closes the camera before enumerating again, and drops the references before this
// object ends the context.
kq_libusb::kq_libusb()
{
    // Without a context the library still works, as a library that sees no camera.
    if (libusb_init(&context) != LIBUSB_SUCCESS)
        context = nullptr;
}

kq_libusb::~kq_libusb()
{
    // The context is also null after leavecontext, so a forked child does not end the one it
    // inherited.
    if (context)
        libusb_exit(context);
}

QString kq_libusb::getstringdescriptor(libusb_device_handle* handle, unsigned char index)
{
    unsigned char text[256];
    const int n = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
    if (n <= 0)
        return QString();
    // The length stops at the first NUL within the n bytes received, so padding after the text is
    // not carried into the string.
    return QString::fromLatin1(reinterpret_cast<const char*>(text), qstrnlen(reinterpret_cast<const char*>(text), n));
}

// Expects no camera to be open in the list, since success overwrites the handle. A positive index
// check alone is not enough: with 2 devices, index 2 is already out of range.
int kq_libusb::open(kq_device_list& list, int index)
{
    if (list.devicecount == 0)
        return KQ_ERR_NO_DEVICES_ATTACHED;
    if (index < 0 || index >= list.devicecount)
        return KQ_ERR_DEVICE_INDEX_OUT_OF_RANGE;
    libusb_device_handle* handle = nullptr;
    int rc = libusb_open(list.devices[index].device, &handle);
    if (rc != LIBUSB_SUCCESS)
        return rc;
    rc = libusb_claim_interface(handle, 0);
    if (rc != LIBUSB_SUCCESS) {
        // The device was opened but its interface was not claimed, so the handle is closed here
        // and the list shows no open camera.
        libusb_close(handle);
        list.handle = nullptr;
        list.currentindex = -1;
        return rc;
    }
    list.handle = handle;
    list.currentindex = index;
    return 0;
}

int kq_libusb::close(kq_device_list& list)
{
    if (!list.handle)
        return 0;
    // The handle is closed whatever the release returns; a release error is only passed on, and a
    // second call finds no handle and returns 0.
    const int rc = libusb_release_interface(list.handle, 0);
    libusb_close(list.handle);
    list.currentindex = -1;
    list.handle = nullptr;
    return rc;
}

void kq_libusb::unref_device(libusb_device* device)
{
    libusb_unref_device(device);
}

// Rebuilds the list from nothing and returns the number of cameras in it. The old handle is
// forgotten, not closed, so the caller must have closed it first.
int kq_libusb::enumdevices(kq_device_list& list, unsigned short vendorid, unsigned short productid, bool all)
{
    list.devicecount = 0;
    list.currentindex = -1;
    list.handle = nullptr;
    for (kq_device_info& info : list.devices)
        unref_device(info.device);
    std::vector<kq_device_info>().swap(list.devices);

    if (!context)
        return 0;
    libusb_device** devices = nullptr;
    const ssize_t n = libusb_get_device_list(context, &devices);
    if (n <= 0) {
        if (devices)
            libusb_free_device_list(devices, 0);
        return 0;
    }
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device* device = devices[i];
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(device, &desc) != LIBUSB_SUCCESS) {
            // Each device in libusb's array arrives with one reference. Every path that skips a
            // device has to give that reference back, as the array is later freed without doing
            // so.
            unref_device(device);
            continue;
        }
        if (!all && (desc.idVendor != vendorid || desc.idProduct != productid)) {
            unref_device(device);
            continue;
        }
        // Opened only to read the three texts; it is closed again below, and the record keeps the
        // device, not this handle.
        libusb_device_handle* handle = nullptr;
        if (libusb_open(device, &handle) != LIBUSB_SUCCESS) {
            unref_device(device);
            continue;
        }
        // The count grows only with a stored record, so that it always matches the list;
        // a camera whose record cannot be stored is left out, like one that cannot be opened.
        bool listed = false;
        try {
            kq_device_info info;
            info.index = static_cast<unsigned char>(list.devicecount);
            info.device = device;
            info.vendorid = desc.idVendor;
            info.productid = desc.idProduct;
            info.productversion = desc.bcdDevice;
            info.vendorname = getstringdescriptor(handle, desc.iManufacturer);
            info.productname = getstringdescriptor(handle, desc.iProduct);
            info.serialnumber = getstringdescriptor(handle, desc.iSerialNumber);
            list.devices.push_back(std::move(info));
            ++list.devicecount;
            listed = true;
        } catch (const std::bad_alloc&) {
        }
        libusb_close(handle);
        // A listed device's reference now belongs to its record; otherwise it is dropped here.
        if (!listed)
            unref_device(device);
    }
    // The 0 tells libusb not to drop references: with 1 it would also take those the records hold.
    libusb_free_device_list(devices, 0);
    return list.devicecount;
}
