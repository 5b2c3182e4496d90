// Fixture of every test program that runs over the process's virtual bus: each test
// starts and ends with no camera plugged.
//
// The test main (virtual_bus_main.cpp) runs the process under the umockdev preload and
// creates the bus before any test, so every libusb context made afterwards sees it.
#pragma once

#include <gtest/gtest.h>

#include "VirtualBus.h"

namespace kvtest {
kvsim::VirtualBus& bus();
}

class BusTest : public ::testing::Test {
protected:
    void SetUp() override { bus().remove_all(); }
    void TearDown() override { bus().remove_all(); }

    kvsim::VirtualBus& bus() { return kvtest::bus(); }
    kvsim::VirtualCamera& add_camera(const kvsim::CameraConfig& cfg = kvsim::CameraConfig{}) {
        return bus().add_camera(cfg);
    }
};
