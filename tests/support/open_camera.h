// Helpers for API tests that talk to one open camera: open it, pick its vendor requests
// out of the trace, set a fault.
#pragma once

#include <vector>

#include "api_fixture.h"

namespace kvtest {

// The vendor requests a camera received, in order (standard requests left out).
inline std::vector<kvsim::ControlRecord> vendor_requests(const kvsim::VirtualCamera& camera)
{
    std::vector<kvsim::ControlRecord> out;
    for (const kvsim::ControlRecord& r : camera.trace())
        if ((r.bmRequestType & 0x60) == 0x40) out.push_back(r);
    return out;
}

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

// A camera plugged in and opened; its trace starts empty.
class OpenCameraTest : public CameraTest {
protected:
    kvsim::VirtualCamera& open_camera(const kvsim::CameraConfig& cfg = kvsim::CameraConfig{})
    {
        kvsim::VirtualCamera& camera = add_camera(cfg);
        EXPECT_EQ(ls_enumdevices(), 1);
        EXPECT_EQ(ls_opendevicebyindex(0), 0);
        camera.clear_trace();
        return camera;
    }
    std::vector<kvsim::ControlRecord> sent(const kvsim::VirtualCamera& camera) const
    {
        return kvtest::vendor_requests(camera);
    }
};
