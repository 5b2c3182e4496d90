// Fixtures of the serial channel and CPU2 tests: one virtual camera, open, with helpers
// for CPU2's replies and the control transfers it saw.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "cpu2/kq_serial_io.h"
#include "cpu2/kq_xmos_io.h"
#include "usb/kq_libusb_io.h"

class Cpu2Camera : public CameraTest {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        cam = &add_camera(config());
        ASSERT_EQ(ls_enumdevices(), 1);
        ASSERT_EQ(ls_opendevicebyindex(0), 0);
        cam->clear_trace();
    }

    virtual kvsim::CameraConfig config() { return kvsim::CameraConfig{}; }

    // The vendor requests with this code, in order.
    std::vector<kvsim::ControlRecord> requests(uint8_t request) const {
        std::vector<kvsim::ControlRecord> out;
        for (const auto& r : cam->trace())
            if ((r.bmRequestType & 0x60) == 0x40 && r.bRequest == request) out.push_back(r);
        return out;
    }
    static std::string text(const kvsim::ControlRecord& r) { return std::string(r.data.begin(), r.data.end()); }

    void next_reply(const std::string& t) {
        cam->with_lock([&](kvsim::VirtualCamera& c) { c.cpu2().replace_next_reply(t); });
    }
    void register_reply(uint8_t reg, const std::string& t) {
        cam->with_lock([&](kvsim::VirtualCamera& c) { c.cpu2().replace_register_replies(reg, t); });
    }
    kvsim::Cpu2::Registers registers() {
        return cam->with_lock([](kvsim::VirtualCamera& c) { return c.cpu2().registers(); });
    }
    void fault(uint8_t request, kvsim::Direction dir, kvsim::ControlFault::Kind kind, size_t length = 0) {
        cam->set_control_fault(request, dir, {kind, length, {}, true});
    }

    kvsim::VirtualCamera* cam = nullptr;
};

// The components themselves, on their own USB component, for the operations that no
// exported function reaches (raw serial transfers, setxmos, setgetxmosflash).
class Cpu2Components : public Cpu2Camera {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        cam = &add_camera(config());
        io = std::make_unique<kq_libusb_io>();
        ASSERT_EQ(io->enumdevices(), 1);
        ASSERT_EQ(io->opendevicebyindex(0), 0);
        serial = std::make_unique<kq_serial_io>(io.get());
        xmos = std::make_unique<kq_xmos_io>(io.get(), serial.get());
        cam->clear_trace();
    }
    void TearDown() override {
        xmos.reset();
        serial.reset();
        if (io) io->closedevice();
        io.reset();
        CameraTest::TearDown();
    }

    std::unique_ptr<kq_libusb_io> io;
    std::unique_ptr<kq_serial_io> serial;
    std::unique_ptr<kq_xmos_io> xmos;
};
