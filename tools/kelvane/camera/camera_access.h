// The cameras that the USB bus shows in sysfs, whether or not the library can open them,
// and what to tell a user who may not open one.
#pragma once

#include <string>
#include <vector>

namespace kelvane_tool {

// A USB device with the build's vendor and product ID, as /sys/bus/usb/devices shows it.
struct AttachedCamera {
    std::string sysname;  // e.g. "1-1"
    int busnum = 0;
    int devnum = 0;
    std::string serial;   // empty when the device has none

    // /dev/bus/usb/BBB/DDD
    std::string node() const;
    // "bus 001 device 002 (/dev/bus/usb/001/002, mode 0660, owner root:plugdev)"
    std::string where() const;
};

// Every device on the bus with the camera's vendor and product ID, read from sysfs_root
// (normally /sys/bus/usb/devices); empty when it cannot be read.
std::vector<AttachedCamera> attached_cameras(const std::string& sysfs_root = "/sys/bus/usb/devices");

// How to grant access: where the udev rule is installed, how to put it in place and reload udev.
std::string udev_advice();

// The explanation lines for a list that leaves out attached cameras (listed < attached),
// or "" when every attached camera is listed.
std::string unlisted_explanation(int listed, const std::vector<AttachedCamera>& attached);

} // namespace kelvane_tool
