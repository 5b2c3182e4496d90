// Fixture of the API tests: the process's virtual bus and a clean start.
//
// The test main (api_main.cpp) runs the process under the umockdev preload,
// creates the bus, and only then loads libkelvane.so.1 (its libusb context must
// see the emulated bus). Tests call the ls_ functions as an application does.
#pragma once

#include <gtest/gtest.h>

#include "VirtualBus.h"
#include "kelvane.h"

namespace kvtest {
kvsim::VirtualBus& bus();
}

class CameraTest : public ::testing::Test {
protected:
    // Each test starts and ends with no camera plugged and none open.
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    kvsim::VirtualBus& bus() { return kvtest::bus(); }
    kvsim::VirtualCamera& add_camera(const kvsim::CameraConfig& cfg = kvsim::CameraConfig{}) {
        return bus().add_camera(cfg);
    }

private:
    void reset() {
        ls_closedevice();
        bus().remove_all();
    }
};
