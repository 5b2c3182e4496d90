// usbfs for one virtual camera: the umockdev ioctl handler of its device node.
// Runs on umockdev's worker thread and never blocks there: a transfer that is not
// ready is answered EAGAIN on reap and looked at again on the next reap.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "UsbDescriptors.h"
#include "VirtualCamera.h"

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;
typedef struct _UMockdevTestbed UMockdevTestbed;

namespace kvsim {

class UsbfsDevice {
public:
    UsbfsDevice(std::unique_ptr<VirtualCamera> camera, int busnum, int devnum, int port);
    ~UsbfsDevice();

    VirtualCamera& camera() { return *camera_; }
    const std::string& node() const { return node_; }        // /dev/bus/usb/BBB/DDD
    const std::string& syspath() const { return syspath_; }  // /sys/devices/...
    int devnum() const { return devnum_; }
    // The umockdev record (sysfs attributes, properties, descriptors).
    std::string record() const;

    void attach(UMockdevTestbed* testbed);  // before the record is added
    void detach(UMockdevTestbed* testbed);

    bool removed = false;  // guarded by the bus's mutex

private:
    struct Urb {
        UMockdevIoctlData* urb_data = nullptr;     // owned reference
        UMockdevIoctlData* buffer_data = nullptr;  // owned reference
        uint8_t type = 0;
        uint8_t endpoint = 0;
        int length = 0;
        bool discarded = false;
        // Control URBs are answered at submit; the reply is written at reap.
        bool control_done = false;
        ControlReply control;
        Clock::time_point ready_at{};
        bool camera_filling = false;  // bulk: the camera said "not ready" and fills it as bytes come
    };

    static int on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self);
    static void on_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self);
    bool handle(UMockdevIoctlClient* client);
    void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    // Fills the URB's status/actual_length (and data) if it can complete now.
    bool try_complete(Urb& urb, Clock::time_point now);
    static void release(Urb& urb);
    // The kernel's rules for interfaces: one open file at a time may claim an interface
    // (another gets EBUSY); only the file that claimed it may release it (else EINVAL).
    // Return 0 or the errno.
    int claim_interface(UMockdevIoctlClient* client, unsigned int interface);
    int release_interface(UMockdevIoctlClient* client, unsigned int interface);

    std::unique_ptr<VirtualCamera> camera_;
    const int busnum_, devnum_, port_;
    std::string node_, syspath_;
    UMockdevIoctlBase* handler_ = nullptr;
    std::mutex mutex_;  // guards urbs_ and claims_
    std::map<UMockdevIoctlClient*, std::deque<Urb>> urbs_;
    std::map<unsigned int, UMockdevIoctlClient*> claims_;  // interface -> the open file holding it (a reference)
};

}  // namespace kvsim
