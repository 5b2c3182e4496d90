// The virtual camera's ADC model, driven through its vendor requests without a bus: the
// gains and offsets set the levels of the line data.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "VirtualCamera.h"

namespace {

using kvsim::Adc;

// One vendor OUT request to the camera, with this value and data stage.
kvsim::ControlReply send(kvsim::VirtualCamera& camera, uint8_t request, uint16_t value,
                         const std::vector<uint8_t>& data = {})
{
    kvsim::SetupPacket setup;
    setup.bmRequestType = 0x40;
    setup.bRequest = request;
    setup.wValue = value;
    setup.wLength = uint16_t(data.size());
    return camera.control(setup, data.data());
}

// The data stage of a three-channel write: red, green, blue, low byte first.
std::vector<uint8_t> channels(uint16_t red, uint16_t green, uint16_t blue)
{
    return {uint8_t(red), uint8_t(red >> 8), uint8_t(green), uint8_t(green >> 8), uint8_t(blue), uint8_t(blue >> 8)};
}

TEST(Adc, GainsAndOffsetsGiveTheLineLevels)
{
    kvsim::VirtualCamera camera{kvsim::CameraConfig{}};
    auto levels = [&camera] {
        return camera.with_lock([](kvsim::VirtualCamera& c) {
            return std::make_pair(c.adc().gain_factor(), c.adc().offset_counts());
        });
    };
    EXPECT_EQ(levels(), std::make_pair(1.0, 0));   // factory values leave the line as it is
    const uint16_t green_offset = uint16_t(Adc::kGreenOffset << 12);
    const struct {
        const char* name;
        uint8_t request;
        uint16_t value;
        std::vector<uint8_t> data;
        double gain;
        int32_t offset;
    } cases[] = {
        {"3x gain 64", Adc::kGains, 0, channels(64, 64, 64), 2.0, 0},
        {"red gain 192 alone", Adc::kGains, 0, channels(192, 0, 0), 2.0, 0},
        {"3x offset +10", Adc::kOffsets, 0, channels(10, 10, 10), 2.0, 40},
        {"3x offset -10", Adc::kOffsets, 0, channels(0x10A, 0x10A, 0x10A), 2.0, -40},
        {"green offset register +255", Adc::kRegister, uint16_t(green_offset | 255), {}, 2.0, (-40 + 1020 - 40) / 3},
        {"reset to factory", Adc::kReset, 0, {}, 1.0, 0},
    };
    for (const auto& c : cases) {
        const kvsim::ControlReply reply = send(camera, c.request, c.value, c.data);
        ASSERT_EQ(reply.status, kvsim::TransferStatus::ok) << c.name;
        const auto l = levels();
        EXPECT_DOUBLE_EQ(l.first, c.gain) << c.name;
        EXPECT_EQ(l.second, c.offset) << c.name;
    }
}

} // namespace
