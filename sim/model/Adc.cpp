/*
 * Keeps the converter's registers and serves them through vendor requests that the constructor
 * hooks into the camera. Writes go through set() and restores through load(), so both end in the
 * changed_ callback, where a listener can query gain_factor() and offset_counts(). The handlers
 * capture this, so the object must keep its address and outlive the last request.
 */
#include "Adc.h"

#include "VirtualCamera.h"

namespace kvsim {

namespace {

constexpr size_t kThreeChannelLength = 6;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

} // namespace

Adc::Adc(const CameraConfig& cfg, VirtualCamera& camera, std::function<void(const Adc&)> changed)
    : changed_(std::move(changed))
{
    for (unsigned r = 0; r < factory_.size(); ++r) factory_[r] = cfg.adc_factory[r];
    regs_ = stored_ = factory_;

    // For example, wValue 0x2040 selects register 2 and stores 0x040.
    camera.on_vendor(kRegister, Direction::out, [this](const SetupPacket& setup, const uint8_t*) {
        set(register_of(setup.wValue), setup.wValue & 0x1FF);
        return ControlReply::ok_out(setup.wLength);
    });
    camera.on_vendor(kRegister, Direction::in, [this](const SetupPacket& setup, const uint8_t*) {
        const uint16_t v = value(register_of(setup.wValue));
        return ControlReply::ok_in({uint8_t(v), uint8_t(v >> 8)});
    });
    const struct { Request request; unsigned first; } sets[] = {{kGains, kRedGain}, {kOffsets, kRedOffset}};
    for (const auto& s : sets) {
        const unsigned first = s.first;
        camera.on_vendor(s.request, Direction::out, [this, first](const SetupPacket& setup, const uint8_t* data) {
            if (setup.wLength != kThreeChannelLength || !data) return ControlReply::stalled();
            // Each channel notifies separately, so a listener runs three times and sees a partly
            // updated set on the first two.
            for (unsigned c = 0; c < 3; ++c) set(first + c, le16(data + 2 * c));
            return ControlReply::ok_out(setup.wLength);
        });
    }
    camera.on_vendor(kSave, Direction::out, [this](const SetupPacket& setup, const uint8_t*) {
        stored_ = regs_;
        saved_ = true;
        return ControlReply::ok_out(setup.wLength);
    });
    camera.on_vendor(kReset, Direction::out, [this](const SetupPacket& setup, const uint8_t*) {
        load(saved_ ? stored_ : factory_);
        return ControlReply::ok_out(setup.wLength);
    });
}

void Adc::set(unsigned reg, uint16_t value)
{
    regs_[reg & 7] = value;
    if (changed_) changed_(*this);
}

void Adc::load(const Registers& from)
{
    regs_ = from;
    if (changed_) changed_(*this);
}

double Adc::gain_factor() const
{
    double sum = 0;
    // The mask drops high bits that a three-channel write may have left; codes 64, 0, 0 give (2 +
    // 1 + 1) / 3, about 1.33.
    for (unsigned c = 0; c < 3; ++c) sum += 1.0 + (value(kRedGain + c) & 0x1FF) / 64.0;
    return sum / 3;
}

int32_t Adc::offset_counts() const
{
    int32_t sum = 0;
    for (unsigned c = 0; c < 3; ++c) {
        const uint16_t code = value(kRedOffset + c);
        const int32_t magnitude = (code & 0xFF) * 4;
        // Codes 0x105, 0, 0 sum to -20, and the integer division below truncates toward zero,
        // giving -6.
        sum += (code & 0x100) ? -magnitude : magnitude;
    }
    return sum / 3;
}

} // namespace kvsim
