// Fixture of the API tests: the virtual bus and a clean start, with libkelvane.so.1
// loaded after the bus exists (virtual_bus_main.cpp). Tests call the ls_ functions as an
// application does.
#pragma once

#include "bus_fixture.h"
#include "kelvane.h"

class CameraTest : public BusTest {
protected:
    // Each test starts and ends with no camera open and none plugged.
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

private:
    void reset() {
        ls_closedevice();
        BusTest::TearDown();
    }
};
