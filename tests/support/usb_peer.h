// A camera seen through a libusb context of the test's own, beside the library: another open
// file of the camera's node, as another program would have it.
#pragma once

#include <libusb.h>

#include <vector>

#include "kelvane_config.h"

// The devices on the bus with the camera's IDs, each with a reference the caller drops.
inline std::vector<libusb_device*> cameras_on_bus(libusb_context* ctx)
{
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    std::vector<libusb_device*> found;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == KELVANE_USB_VENDOR_ID &&
            d.idProduct == KELVANE_USB_PRODUCT_ID)
            found.push_back(libusb_ref_device(list[i]));
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    return found;
}

// Opens the only camera on the bus; null when there is not exactly one or it cannot be opened.
inline libusb_device_handle* open_only_camera(libusb_context* ctx)
{
    auto devs = cameras_on_bus(ctx);
    libusb_device_handle* handle = nullptr;
    if (devs.size() != 1 || libusb_open(devs[0], &handle) != 0) handle = nullptr;
    for (auto* d : devs) libusb_unref_device(d);
    return handle;
}
