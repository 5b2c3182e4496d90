/*
 * Plays the kernel's usbfs for one virtual camera: it describes the device to umockdev and answers
 * the ioctls a client makes on its node. Requests enter through on_ioctl and handle(). submit()
 * runs a control transfer at once and queues its result, while a bulk transfer is queued and
 * filled when a reap asks for it. reap() goes through the client's queue with try_complete() and
 * hands back one finished URB per call; discard() only marks a URB, which a later reap returns.
 * The queues and the interface claims are shared state under mutex_, and client memory is reached
 * through umockdev's local copies.
 */
#include "UsbfsDevice.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstddef>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

namespace kvsim {

namespace {

// The answer to USBDEVFS_GET_CAPABILITIES, from which a client decides how to split and reap its
// transfers. Reaping after a disconnect is honoured by handle(), which routes reaps ahead of its
// unplugged check.
constexpr uint32_t kCapabilities = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT |
                                   USBDEVFS_CAP_ZERO_PACKET;

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    // Two digits and the terminator snprintf writes.
    char b[3];
    for (uint8_t x : bytes) {
        std::snprintf(b, sizeof b, "%02X", x);
        s += b;
    }
    return s;
}

// sysfs attribute values must stay on one line.
std::string one_line(const std::string& s) {
    std::string r;
    // The backslash is replaced too, because record() uses a backslash followed by n as the escape
    // for a newline: a value such as "A\B" becomes "A_B".
    for (char c : s) r += (c == '\n' || c == '\\') ? '_' : c;
    return r;
}

// Valid only for data resolved with at least the size of a usbdevfs_urb.
usbdevfs_urb* urb_of(UMockdevIoctlData* d) { return reinterpret_cast<usbdevfs_urb*>(d->data); }

// Follows the client pointer stored at offset in parent and returns a local copy of len bytes, or
// null on failure. Changes to the copy reach the client when the ioctl is completed, so they must
// be made before that. The caller owns the reference and must drop it.
UMockdevIoctlData* resolve(UMockdevIoctlData* parent, size_t offset, size_t len) {
    GError* err = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(parent, offset, len, &err);
    if (err) g_error_free(err);
    return d;
}

}  // namespace

UsbfsDevice::UsbfsDevice(std::unique_ptr<VirtualCamera> camera, int busnum, int devnum, int port)
    : camera_(std::move(camera)), busnum_(busnum), devnum_(devnum), port_(port) {
    // Bus 1, device 2, port 3 give /dev/bus/usb/001/002 and a sysfs path ending in usb1/1-3.
    char buf[64];
    std::snprintf(buf, sizeof buf, "/dev/bus/usb/%03d/%03d", busnum_, devnum_);
    node_ = buf;
    std::snprintf(buf, sizeof buf, "/sys/devices/pci0000:00/0000:00:14.0/usb%d/%d-%d", busnum_, busnum_, port_);
    syspath_ = buf;
}

// Drops the references still held: data of URBs nobody reaped, the clients that hold claims, and
// the handler.
UsbfsDevice::~UsbfsDevice() {
    for (auto& [client, queue] : urbs_)
        for (Urb& u : queue) release(u);
    for (auto& [interface, holder] : claims_) g_object_unref(holder);
    if (handler_) g_object_unref(handler_);
}

std::string UsbfsDevice::record() const {
    const CameraConfig& c = camera_->config();
    char b[512];
    std::string r = "P: " + syspath_.substr(4) + "\n";  // without "/sys"
    // The formatted block has to fit into the 512 bytes of b, with the descriptors taking two
    // characters a byte; snprintf cuts off anything longer.
    std::snprintf(b, sizeof b,
                  "N: bus/usb/%03d/%03d=%s\n"
                  "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=%s\n"
                  "E: BUSNUM=%03d\nE: DEVNUM=%03d\nE: PRODUCT=%x/%x/%x\n"
                  "A: busnum=%d\nA: devnum=%d\nA: speed=480\nA: bConfigurationValue=1\n"
                  "A: bNumConfigurations=1\nA: bNumInterfaces= 1\nA: bMaxPacketSize0=64\n"
                  "A: idVendor=%04x\nA: idProduct=%04x\nA: bcdDevice=%04x\n",
                  busnum_, devnum_, hex(camera_->descriptors()).c_str(), node_.c_str(), busnum_, devnum_,
                  c.vendor_id, c.product_id, c.bcd_device, busnum_, devnum_, c.vendor_id, c.product_id,
                  c.bcd_device);
    r += b;
    // sysfs text attributes end in a newline, which readers strip.
    r += "A: manufacturer=" + one_line(c.manufacturer) + "\\n\n";
    r += "A: product=" + one_line(c.product) + "\\n\n";
    // Without a serial number the attribute is left out altogether, not written empty.
    if (c.has_serial) r += "A: serial=" + one_line(c.serial) + "\\n\n";
    r += "H: descriptors=" + hex(camera_->descriptors()) + "\n";
    return r;
}

void UsbfsDevice::attach(UMockdevTestbed* testbed) {
    handler_ = umockdev_ioctl_base_new();
    // The handler keeps a plain pointer to this object, so the object must stay at its address
    // while the handler can still emit signals.
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&UsbfsDevice::on_ioctl), this);
    g_signal_connect(handler_, "client-vanished", G_CALLBACK(&UsbfsDevice::on_vanished), this);
    GError* err = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, node_.c_str(), handler_, &err)) {
        // A failure is only reported; the handler is kept and released by the destructor.
        std::fprintf(stderr, "kvsim: cannot attach ioctl handler to %s: %s\n", node_.c_str(),
                     err ? err->message : "?");
        if (err) g_error_free(err);
    }
}

void UsbfsDevice::detach(UMockdevTestbed* testbed) {
    // Does nothing if attach() never ran. The handler's reference is not dropped here but in the
    // destructor.
    if (!handler_) return;
    umockdev_testbed_detach_ioctl(testbed, node_.c_str(), nullptr);
}

int UsbfsDevice::on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    return static_cast<UsbfsDevice*>(self)->handle(client);
}

void UsbfsDevice::on_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    auto* dev = static_cast<UsbfsDevice*>(self);
    // A vanished client can no longer reap, so its queue goes with it. Its claim stays in claims_
    // until claim_interface finds the holder disconnected.
    std::lock_guard<std::mutex> lock(dev->mutex_);
    auto it = dev->urbs_.find(client);
    if (it == dev->urbs_.end()) return;
    for (Urb& u : it->second) release(u);
    dev->urbs_.erase(it);
}

// Returns 0 or a positive errno value, which handle() passes on; release_interface does the same.
int UsbfsDevice::claim_interface(UMockdevIoctlClient* client, unsigned int interface) {
    if (interface != 0) return ENOENT;  // the camera has interface 0 only
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = claims_.find(interface);
    if (it != claims_.end()) {
        // Claiming again what the client already holds succeeds.
        if (it->second == client) return 0;
        // The kernel releases a file's interfaces when the file is closed (also when its
        // process dies); umockdev tells of a closed file only through the client's state.
        if (umockdev_ioctl_client_get_connected(it->second)) return EBUSY;
        g_object_unref(it->second);
        claims_.erase(it);
    }
    // The reference keeps the holder's object alive, so its address cannot be reused by another
    // client and mistaken for the holder.
    claims_.emplace(interface, static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
    return 0;
}

int UsbfsDevice::release_interface(UMockdevIoctlClient* client, unsigned int interface) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = claims_.find(interface);
    // Only the holder may release; anyone else gets EINVAL, as for an interface that is not
    // claimed.
    if (it == claims_.end() || it->second != client) return EINVAL;
    g_object_unref(it->second);
    claims_.erase(it);
    return 0;
}

void UsbfsDevice::release(Urb& u) {
    if (u.buffer_data) umockdev_ioctl_data_unref(u.buffer_data);
    if (u.urb_data) umockdev_ioctl_data_unref(u.urb_data);
    // Cleared so that a second release of the same URB does nothing.
    u.buffer_data = u.urb_data = nullptr;
}

// Each path completes the client, here or in the method it calls, and returns true to tell
// umockdev that the request was handled.
bool UsbfsDevice::handle(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const bool gone = camera_->unplugged();

    // These requests come before the unplugged check because they deal with it themselves: URBs
    // already queued must still be reaped, with a no-device status.
    switch (request) {
    case USBDEVFS_SUBMITURB: submit(client, arg); return true;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: reap(client, arg); return true;
    case USBDEVFS_DISCARDURB: discard(client, arg); return true;
    default: break;
    }
    if (gone) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return true;
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* d = resolve(arg, 0, sizeof(uint32_t));
        if (d) {
            std::memcpy(d->data, &kCapabilities, sizeof kCapabilities);
            umockdev_ioctl_data_unref(d);
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }
    case USBDEVFS_CLEAR_HALT: {
        UMockdevIoctlData* d = resolve(arg, 0, sizeof(unsigned int));
        if (d) {
            unsigned int ep;
            std::memcpy(&ep, d->data, sizeof ep);
            camera_->clear_halt(uint8_t(ep));
            umockdev_ioctl_data_unref(d);
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }
    case USBDEVFS_CONNECTINFO: {
        UMockdevIoctlData* d = resolve(arg, 0, sizeof(usbdevfs_connectinfo));
        if (d) {
            usbdevfs_connectinfo ci{};
            ci.devnum = unsigned(devnum_);
            ci.slow = 0;
            std::memcpy(d->data, &ci, sizeof ci);
            umockdev_ioctl_data_unref(d);
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }
    case USBDEVFS_GET_SPEED: umockdev_ioctl_client_complete(client, 3 /* USB_SPEED_HIGH */, 0); return true;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM:
    case USBDEVFS_RELEASEINTERFACE: {
        // Both argument forms start with the interface number.
        UMockdevIoctlData* d = resolve(arg, 0, sizeof(unsigned int));
        if (!d) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return true;
        }
        unsigned int interface = 0;
        std::memcpy(&interface, d->data, sizeof interface);
        umockdev_ioctl_data_unref(d);
        // The helpers' errno value becomes the usual pair of result -1 and errno.
        const int error = request == USBDEVFS_RELEASEINTERFACE ? release_interface(client, interface)
                                                               : claim_interface(client, interface);
        umockdev_ioctl_client_complete(client, error ? -1 : 0, error);
        return true;
    }
    // Accepted without any effect on the camera.
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_RESET:
    case USBDEVFS_RESETEP: umockdev_ioctl_client_complete(client, 0, 0); return true;
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:  // no kernel driver is ever bound to the camera
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        return true;
    default: umockdev_ioctl_client_complete(client, -1, ENOTTY); return true;
    }
}

void UsbfsDevice::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    if (camera_->unplugged()) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return;
    }
    UMockdevIoctlData* urb_data = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!urb_data) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    usbdevfs_urb* u = urb_of(urb_data);
    Urb urb;
    urb.urb_data = urb_data;
    urb.type = u->type;
    urb.endpoint = u->endpoint;
    // A negative length counts as 0, and a URB of length 0 gets no buffer.
    urb.length = u->buffer_length < 0 ? 0 : u->buffer_length;
    if (urb.length > 0) {
        // The buffer pointer lies inside the URB, so it is resolved from the URB's copy, not from
        // the ioctl argument.
        urb.buffer_data = resolve(urb_data, offsetof(usbdevfs_urb, buffer), size_t(urb.length));
        if (!urb.buffer_data) {
            release(urb);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
    }
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
        // A control URB's buffer starts with the 8-byte setup packet; the data follows it.
        if (urb.length < 8) {
            release(urb);
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return;
        }
        const uint8_t* b = urb.buffer_data->data;
        SetupPacket setup;
        setup.bmRequestType = b[0];
        setup.bRequest = b[1];
        // The 16-bit setup fields are little-endian: bytes 0x34, 0x12 give 0x1234.
        setup.wValue = uint16_t(b[2] | b[3] << 8);
        setup.wIndex = uint16_t(b[4] | b[5] << 8);
        setup.wLength = uint16_t(b[6] | b[7] << 8);
        // Keeps the transfer inside the client's buffer: a 72-byte buffer leaves room for 64 data
        // bytes, whatever wLength asks.
        if (setup.wLength > urb.length - 8) setup.wLength = uint16_t(urb.length - 8);
        // The camera answers now, without mutex_ held; the reply waits in the URB until it is
        // reaped.
        urb.control = camera_->control(setup, b + 8);
        // Also marks the URB as a control transfer for try_complete() and reap(), which treat the
        // others as bulk.
        urb.control_done = true;
    } else if (urb.type != USBDEVFS_URB_TYPE_BULK || urb.endpoint != UsbDescriptors::kBulkInEndpoint) {
        release(urb);
        umockdev_ioctl_client_complete(client, -1, ENOENT);  // no such endpoint
        return;
    }
    {
        // Queued before the ioctl completes, so the client can reap the URB as soon as its submit
        // returns.
        std::lock_guard<std::mutex> lock(mutex_);
        urbs_[client].push_back(std::move(urb));
    }
    umockdev_ioctl_client_complete(client, 0, 0);
}

// Writes the result into the URB and returns true if it has finished; false leaves it queued for a
// later reap. A URB's status is a negative errno value, or 0. The caller holds mutex_.
bool UsbfsDevice::try_complete(Urb& urb, Clock::time_point now) {
    usbdevfs_urb* u = urb_of(urb.urb_data);
    uint8_t* buf = urb.buffer_data ? urb.buffer_data->data : nullptr;
    auto finish = [&](int status, int actual) {
        u->status = status;
        u->actual_length = actual;
        return true;
    };
    if (urb.discarded) {
        // A cancelled bulk transfer keeps what the camera had sent into it.
        const bool filling = urb.camera_filling && buf && !camera_->unplugged();
        // -ENOENT is the status usbfs gives a cancelled URB. Only a URB the camera has begun to
        // fill can hold bytes to report; any other gets length 0.
        return finish(-ENOENT, filling ? int(camera_->bulk_cancel(buf, size_t(urb.length), now)) : 0);
    }
    if (camera_->unplugged()) return finish(-ENODEV, 0);
    if (urb.control_done) {
        const ControlReply& r = urb.control;
        switch (r.status) {
        case TransferStatus::ok:
            // The top bit of bmRequestType means device to host. The buffer exists here, because
            // submit() refuses control URBs shorter than 8 bytes.
            if (buf[0] & 0x80) {
                // The reply is cut to the room behind the setup packet, and the reported length
                // does not count those 8 bytes.
                const size_t n = std::min<size_t>(r.data.size(), size_t(urb.length - 8));
                if (n != 0) std::memcpy(buf + 8, r.data.data(), n);  // an empty reply has no data()
                return finish(0, int(n));
            }
            return finish(0, r.out_length);
        case TransferStatus::stall: return finish(-EPIPE, 0);
        case TransferStatus::no_device: return finish(-ENODEV, 0);
        // The URB stays queued until the client discards it or the camera is unplugged.
        case TransferStatus::never: return false;
        }
        return false;
    }
    // The camera named this time in an earlier not_ready reply; until then there is no point in
    // asking it again.
    if (now < urb.ready_at) return false;
    BulkReply r = camera_->bulk_in(buf, size_t(urb.length), now);
    switch (r.kind) {
    case BulkReply::Kind::data: return finish(0, int(r.length));
    case BulkReply::Kind::not_ready:
        urb.ready_at = r.ready_at;
        // Tells a later cancel that the camera may already have put bytes into this transfer.
        urb.camera_filling = true;
        return false;
    case BulkReply::Kind::never: return false;
    case BulkReply::Kind::stall: return finish(-EPIPE, 0);
    case BulkReply::Kind::no_device: return finish(-ENODEV, 0);
    }
    return false;
}

// Hands back at most one URB and does not wait: with none finished the client gets EAGAIN, or
// ENODEV once the camera is unplugged.
void UsbfsDevice::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    const auto now = Clock::now();
    Urb done;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& queue = urbs_[client];
        bool bulk_waiting = false;  // bulk URBs complete in submission order
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            const bool bulk = !it->control_done;
            // A bulk URB may not overtake an unfinished earlier one, or the stream would reach the
            // client out of order. Discarded URBs and an unplugged camera are exempt, since no
            // further line data is read for them.
            if (bulk && bulk_waiting && !it->discarded && !camera_->unplugged()) continue;
            if (try_complete(*it, now)) {
                // Moved out first, because erase destroys the queue's element.
                done = std::move(*it);
                queue.erase(it);
                found = true;
                break;
            }
            if (bulk) bulk_waiting = true;
        }
    }
    if (!found) {
        umockdev_ioctl_client_complete(client, -1, camera_->unplugged() ? ENODEV : EAGAIN);
        return;
    }
    UMockdevIoctlData* out = resolve(arg, 0, sizeof(void*));
    if (out) {
        GError* err = nullptr;
        // Gives the client the address of its own URB as it was submitted. This must come before
        // release(done) drops the URB's data.
        umockdev_ioctl_data_set_ptr(out, 0, done.urb_data);
        if (err) g_error_free(err);
        umockdev_ioctl_data_unref(out);
    }
    release(done);
    umockdev_ioctl_client_complete(client, 0, 0);
}

// Here the argument itself is the URB's address in the client, so it is compared with the address
// noted at submit and not followed.
void UsbfsDevice::discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    unsigned long addr = 0;
    std::memcpy(&addr, arg->data, sizeof addr);
    std::lock_guard<std::mutex> lock(mutex_);
    for (Urb& u : urbs_[client]) {
        if (u.urb_data->client_addr == addr && !u.discarded) {
            // Only marked: the URB stays queued, and the next reap to reach it completes it as
            // cancelled.
            u.discarded = true;
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
    }
    // No such URB is waiting: it was already reaped, already discarded or never submitted.
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

}  // namespace kvsim
