#include "I2cBus.h"

#include <algorithm>

namespace kvsim {

PagedMemory::PagedMemory(std::size_t size, std::size_t pagesize, unsigned addressbytes)
    : bytes(size, 0xFF), pagesize(pagesize), addressbytes(addressbytes)
{
}

bool PagedMemory::write(const std::uint8_t* data, std::size_t length)
{
    if (length < addressbytes) return false;
    std::size_t address = 0;
    for (unsigned i = 0; i < addressbytes; ++i) address = (address << 8) | data[i];
    address %= bytes.size();
    const std::size_t page = address - address % pagesize;
    std::size_t offset = address - page;
    for (std::size_t i = addressbytes; i < length; ++i) {
        bytes[page + offset] = data[i];
        offset = (offset + 1) % pagesize;
    }
    pointer = page + offset;
    return true;
}

void PagedMemory::read(std::uint8_t* data, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        data[i] = bytes[pointer];
        pointer = (pointer + 1) % bytes.size();
    }
}

void PagedMemory::fill(std::size_t address, const std::vector<std::uint8_t>& data)
{
    for (std::size_t i = 0; i < data.size(); ++i) bytes.at((address + i) % bytes.size()) = data[i];
}

I2cBus::I2cBus(const I2cConfig& config) : config(config) {}

PagedMemory* I2cBus::device(bool flash, std::uint16_t address)
{
    if (flash) return address == config.flash_address ? &flash_ : nullptr;
    return address == config.eeprom_address ? &eeprom_ : nullptr;
}

std::uint8_t I2cBus::write(bool flash, std::uint16_t address, const std::uint8_t* data, std::size_t length)
{
    PagedMemory* target = device(flash, address);
    last = target && target->write(data, length) ? kOk : kNack;
    return last;
}

std::size_t I2cBus::read(bool flash, std::uint16_t address, std::uint8_t* data, std::size_t length)
{
    PagedMemory* target = device(flash, address);
    if (!target) {
        last = kNack;
        return 0;
    }
    if (config.read_limit >= 0) length = std::min(length, static_cast<std::size_t>(config.read_limit));
    target->read(data, length);
    last = kOk;
    return length;
}

bool I2cBus::status(std::uint8_t& status) const
{
    if (config.status_stall) return false;
    status = config.status_override >= 0 ? static_cast<std::uint8_t>(config.status_override) : last;
    return true;
}

} // namespace kvsim
