// Fixture of the component tests: the components linked into the test program, on a USB
// component of their own that opens the one virtual camera, for the operations that no
// exported function reaches (raw serial transfers, setxmos, setgetxmosflash, writeadc).
#pragma once

#include <memory>

#include "bus_fixture.h"
#include "camera_helpers.h"
#include "cpu2/kq_serial_io.h"
#include "cpu2/kq_xmos_io.h"
#include "kelvane.h"
#include "usb/kq_libusb_io.h"

// A USB component with the camera of config() open; its trace starts empty.
class ComponentTest : public BusTest, public CameraHelpers {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        cam = &add_camera(config());
        io = std::make_unique<kq_libusb_io>();
        ASSERT_EQ(io->enumdevices(), 1);
        ASSERT_EQ(io->opendevicebyindex(0), 0);
        cam->clear_trace();
    }
    void TearDown() override
    {
        if (io) io->closedevice();
        io.reset();
        BusTest::TearDown();
    }
    virtual kvsim::CameraConfig config() { return kvsim::CameraConfig{}; }

    std::unique_ptr<kq_libusb_io> io;
};

// The serial channel and the CPU2 component over it.
class Cpu2Components : public ComponentTest {
protected:
    void SetUp() override
    {
        ComponentTest::SetUp();
        serial = std::make_unique<kq_serial_io>(io.get());
        xmos = std::make_unique<kq_xmos_io>(io.get(), serial.get());
    }
    void TearDown() override
    {
        xmos.reset();
        serial.reset();
        ComponentTest::TearDown();
    }

    std::unique_ptr<kq_serial_io> serial;
    std::unique_ptr<kq_xmos_io> xmos;
};
