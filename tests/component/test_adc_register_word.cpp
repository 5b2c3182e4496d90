// The ADC component's register word, through the real libusb and the virtual camera.
#include "component_fixture.h"
#include "sensor/kq_adc_io.h"
#include "sensor/kq_sensortypes.h"

#include <iterator>

namespace {

constexpr unsigned kTimeout = 1000;

class Adc : public ComponentTest {};

// writeadc and readadc, which only the camera object reaches, on a component of their own:
// a write keeps address bits 12 to 14 and value bits 0 to 8; a read sends the address as
// given.
TEST_F(Adc, RegisterWordOfAnyAddressAndValue)
{
    kq_sensortypes catalogue;
    kq_adc_io adc(io.get(), &catalogue);
    const struct { uint16_t address, value, word; } writes[] = {
        {0xFFFF, 0xFFFF, 0x71FF}, {0x8000, 0x0E00, 0x0000}, {0x2FFF, 0x0123, 0x2123}, {0x0FFF, 0x0200, 0x0000}};
    for (const auto& w : writes) EXPECT_EQ(adc.writeadc(w.address, w.value, kTimeout), 0);
    unsigned short value = 0xDEAD;
    EXPECT_EQ(adc.readadc(0x2ABC, value, kTimeout), 0);
    const auto s = sent(*cam);
    ASSERT_EQ(s.size(), std::size(writes) + 1);
    for (size_t i = 0; i < std::size(writes); ++i) {
        EXPECT_EQ(s[i].bmRequestType, 0x40) << i;
        EXPECT_EQ(s[i].wValue, writes[i].word) << i;
    }
    EXPECT_EQ(s.back().bmRequestType, 0xC0);
    EXPECT_EQ(s.back().wValue, 0x2ABC);
}

}  // namespace
