/*
 * Turns vendor control requests into transfers on two paged memories and keeps the outcome of the
 * last one as a status byte. The constructor registers handlers that capture this, so the object
 * has to stay at its address for as long as they can be called. A data request picks its memory in
 * device() and then goes to PagedMemory. Both directions overwrite the same status, so a host has
 * to fetch it before the next data request.
 */
#include "I2cBus.h"

#include "VirtualCamera.h"

namespace kvsim {

PagedMemory::PagedMemory(std::size_t size, std::size_t pagesize, unsigned addressbytes)
    : bytes_(size, 0xFF), pagesize_(pagesize), addressbytes_(addressbytes)
{
}

bool PagedMemory::write(const std::uint8_t* data, std::size_t length)
{
    if (length < addressbytes_) return false;
    std::size_t address = 0;
    for (unsigned i = 0; i < addressbytes_; ++i) address = (address << 8) | data[i];
    address %= bytes_.size();
    // Only the offset moves in the loop, so the data stay inside the page. With 16-byte pages,
    // word address 0x1E and four data bytes, page is 0x10 and offset 14: the bytes land at 0x1E,
    // 0x1F, 0x10 and 0x11, and the pointer ends at 0x12.
    const std::size_t page = address - address % pagesize_;
    std::size_t offset = address - page;
    for (std::size_t i = addressbytes_; i < length; ++i) {
        bytes_[page + offset] = data[i];
        offset = (offset + 1) % pagesize_;
    }
    pointer_ = page + offset;
    return true;
}

void PagedMemory::read(std::uint8_t* data, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        data[i] = bytes_[pointer_];
        pointer_ = (pointer_ + 1) % bytes_.size();
    }
}

I2cBus::I2cBus(const CameraConfig& cfg, VirtualCamera& camera)
    : eeprom_address_(cfg.i2c_eeprom_address & 0x7F),
      flash_address_(cfg.i2c_flash_address & 0x7F),
      eeprom_(256, 16, 1),
      flash_(32768, 64, 2)
{
    for (Request r : {kTransfer, kFlash}) {
        camera.on_vendor(r, Direction::out, [this, r](const SetupPacket& setup, const uint8_t* data) {
            write(r, setup.wValue, data, setup.wLength);
            return ControlReply::ok_out(setup.wLength);
        });
        camera.on_vendor(r, Direction::in, [this, r](const SetupPacket& setup, const uint8_t*) {
            return ControlReply::ok_in(read(r, setup.wValue, setup.wLength));
        });
    }
    camera.on_vendor(kStatus, Direction::in, [this](const SetupPacket&, const uint8_t*) {
        return ControlReply::ok_in({status_});
    });
    camera.on_vendor(kSetFrequency, Direction::out, [this](const SetupPacket& setup, const uint8_t*) {
        frequency_ = setup.wValue & 1;
        return ControlReply::ok_out(setup.wLength);
    });
    camera.on_vendor(kGetFrequency, Direction::in, [this](const SetupPacket&, const uint8_t*) {
        return ControlReply::ok_in({frequency_});
    });
}

PagedMemory* I2cBus::device(Request request, uint16_t address)
{
    // The request takes part in the choice because both memories may be configured to the same bus
    // address.
    if (request == kFlash) return address == flash_address_ ? &flash_ : nullptr;
    return address == eeprom_address_ ? &eeprom_ : nullptr;
}

uint8_t I2cBus::write(Request request, uint16_t address, const uint8_t* data, size_t length)
{
    PagedMemory* target = device(request, address);
    // Null data counts as a NACK too. The handler acknowledges the control transfer either way, so
    // a failed write shows only in the status.
    status_ = target && data && target->write(data, length) ? kOk : kNack;
    return status_;
}

std::vector<uint8_t> I2cBus::read(Request request, uint16_t address, size_t length)
{
    PagedMemory* target = device(request, address);
    std::vector<uint8_t> bytes;
    if (!target) {
        status_ = kNack;
        return bytes;
    }
    bytes.resize(length);
    target->read(bytes.data(), length);
    status_ = kOk;
    return bytes;
}

} // namespace kvsim
