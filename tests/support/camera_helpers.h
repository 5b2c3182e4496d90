// What a test reads from and sets on one virtual camera: the vendor requests it received,
// CPU2's replies and registers, and the faults of its control requests. Shared by the
// API fixture (open_camera.h) and the component fixtures.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "VirtualCamera.h"

namespace kvtest {

// The vendor requests a camera received, in order (standard requests left out).
inline std::vector<kvsim::ControlRecord> vendor_requests(const kvsim::VirtualCamera& camera)
{
    std::vector<kvsim::ControlRecord> out;
    for (const kvsim::ControlRecord& r : camera.trace())
        if ((r.bmRequestType & 0x60) == 0x40) out.push_back(r);
    return out;
}

// A control fault of this kind, reply length and reply bytes.
inline kvsim::ControlFault fault(kvsim::ControlFault::Kind kind, size_t length = 0,
                                 std::vector<uint8_t> bytes = {})
{
    kvsim::ControlFault f;
    f.kind = kind;
    f.length = length;
    f.bytes = std::move(bytes);
    return f;
}

} // namespace kvtest

// The helpers over the camera a fixture set in `cam`.
class CameraHelpers {
protected:
    std::vector<kvsim::ControlRecord> sent(const kvsim::VirtualCamera& camera) const
    {
        return kvtest::vendor_requests(camera);
    }
    // The vendor requests with this code, in order.
    std::vector<kvsim::ControlRecord> requests(uint8_t request) const
    {
        std::vector<kvsim::ControlRecord> out;
        for (const kvsim::ControlRecord& r : kvtest::vendor_requests(*cam))
            if (r.bRequest == request) out.push_back(r);
        return out;
    }
    static std::string text(const kvsim::ControlRecord& r) { return std::string(r.data.begin(), r.data.end()); }

    void next_reply(const std::string& t)
    {
        cam->with_lock([&](kvsim::VirtualCamera& c) { c.cpu2().replace_next_reply(t); });
    }
    void register_reply(uint8_t reg, const std::string& t)
    {
        cam->with_lock([&](kvsim::VirtualCamera& c) { c.cpu2().replace_register_replies(reg, t); });
    }
    kvsim::Cpu2::Registers registers()
    {
        return cam->with_lock([](kvsim::VirtualCamera& c) { return c.cpu2().registers(); });
    }
    // The next request of this code and direction gets the fault.
    void set_fault(uint8_t request, kvsim::Direction dir, kvsim::ControlFault::Kind kind, size_t length = 0)
    {
        cam->set_control_fault(request, dir, {kind, length, {}, true});
    }

    kvsim::VirtualCamera* cam = nullptr;
};
