// Fixtures of the API tests that talk to one open camera.
#pragma once

#include "api_fixture.h"
#include "camera_helpers.h"

// Opens a camera on request; its trace starts empty.
class OpenCameraTest : public CameraTest, public CameraHelpers {
protected:
    kvsim::VirtualCamera& open_camera(const kvsim::CameraConfig& cfg = kvsim::CameraConfig{})
    {
        kvsim::VirtualCamera& camera = add_camera(cfg);
        cam = &camera;
        EXPECT_EQ(ls_enumdevices(), 1);
        EXPECT_EQ(ls_opendevicebyindex(0), 0);
        camera.clear_trace();
        return camera;
    }
};

// The camera of config() plugged in and opened before each test.
class OpenedCameraTest : public OpenCameraTest {
protected:
    void SetUp() override
    {
        OpenCameraTest::SetUp();
        open_camera(config());
        ASSERT_FALSE(HasFailure()) << "the camera did not open";
    }
    virtual kvsim::CameraConfig config() { return kvsim::CameraConfig{}; }
};
