// A USB bus in the process, served to the real libusb through umockdev's usbfs
// emulation. Every camera added gets its own device number on bus 1, a sysfs
// entry, a device node and an ioctl handler that answers usbfs for it.
//
// Requirements: the process runs under umockdev's preload library
// (VirtualBus::ensure_preloaded re-executes it so), and the bus exists before the
// first libusb_init of the process (so load a library that calls libusb_init when
// it is loaded only after the bus is constructed).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CameraConfig.h"
#include "VirtualCamera.h"

namespace kvsim {

class VirtualBus {
public:
    VirtualBus();
    ~VirtualBus();
    VirtualBus(const VirtualBus&) = delete;
    VirtualBus& operator=(const VirtualBus&) = delete;

    // Plugs in a camera; the next enumeration of any libusb context sees it.
    VirtualCamera& add_camera(const CameraConfig& cfg = CameraConfig{});
    // Unplugs it: transfers in flight fail with no-device, every later request
    // too, and enumeration no longer lists it. Also happens on the camera's own
    // unplug faults (VirtualCamera::unplug, unplug_after_bytes). Idempotent.
    void unplug(VirtualCamera& camera);
    void remove_all();
    // The cameras plugged in now, in the order they were added.
    std::vector<VirtualCamera*> cameras() const;

    // The testbed's root (the value of UMOCKDEV_DIR for client processes).
    std::string root_dir() const;
    // /dev path of a camera's node, e.g. /dev/bus/usb/001/002.
    std::string device_node(const VirtualCamera& camera) const;

    // ---- process set-up -------------------------------------------------------
    static bool preloaded();
    // If the process does not run under the preload, sets LD_PRELOAD (after any
    // preload already there) and a short TMPDIR, and re-executes /proc/self/exe
    // with argv. Returns only when already preloaded.
    static void ensure_preloaded(char** argv);
    // As root, a chmod 000 node still opens; dropping CAP_DAC_OVERRIDE,
    // CAP_DAC_READ_SEARCH and CAP_FOWNER from the effective set makes "locked"
    // cameras fail with EACCES, as for an ordinary user. No-op for non-root.
    static void drop_file_access_override();
    // Same for a child about to exec (drops them from the bounding set, so the
    // exec'd program never regains them). No-op for non-root.
    static void drop_file_access_override_for_exec();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvsim
