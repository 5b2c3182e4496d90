#include "Adc.h"

namespace kvsim {

Adc::Adc(const AdcConfig& config) : config(config), stored(config.factory)
{
    for (unsigned r = 0; r < regs.size(); ++r) store(r, config.factory[r]);
}

void Adc::write(std::uint16_t word) { store(registerof(word), word & 0x1FF); }

std::uint16_t Adc::read(std::uint16_t address) const { return value(registerof(address)); }

void Adc::setgains(const std::uint16_t rgb[3])
{
    for (unsigned c = 0; c < 3; ++c) store(kRedGain + c, rgb[c]);
}

void Adc::setoffsets(const std::uint16_t rgb[3])
{
    for (unsigned c = 0; c < 3; ++c) store(kRedOffset + c, rgb[c]);
}

void Adc::save()
{
    for (unsigned r = 0; r < regs.size(); ++r) stored[r] = value(r);
    has_saved = true;
}

void Adc::reset()
{
    const std::array<std::uint16_t, 8>& from = has_saved ? stored : config.factory;
    for (unsigned r = 0; r < regs.size(); ++r) store(r, from[r]);
}

} // namespace kvsim
