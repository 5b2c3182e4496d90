// The I2C bus behind MCU1's bridge: the devices on it (request 16), the flash memory that
// MCU1 reaches on request 240, the bridge status after each transfer (17), and the bus
// frequency bit (18, 19).
//
// Devices, by the 7-bit address that the request's value carries:
//   request 16,  0x50 (host address bytes 0xA0/0xA1): EEPROM, 256 bytes, 16-byte pages
//   request 240, 0x50 (0xA0/0xA1): flash, 32 KiB, 64-byte pages, two address bytes
// Both addresses are set per camera (CameraConfig). Any other address NACKs: the transfer
// moves no data and the bridge status becomes 7 (I2C_NACK). A successful transfer leaves
// status 8 (I2C_OK); before the first transfer the status is 0 (I2C_IDLE).
//
// The memories keep their contents for as long as the camera is plugged in, across any
// number of opens and closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "CameraConfig.h"
#include "usb/kq_mcu1_protocol.h"

namespace kvsim {

class VirtualCamera;

// A byte-addressed memory with an address pointer and page-wise writes, as serial EEPROMs
// and flashes behave:
// - a write carries the word address first (addressbytes bytes, high byte first), then the
//   data; the data go to consecutive addresses inside the page of the word address and
//   roll over to the page's start at its end (bytes beyond one page overwrite the page's
//   first bytes); word addresses beyond the memory wrap around;
// - a write of only the word address sets the pointer and writes nothing (the set-up of a
//   random read); a write too short to carry the word address NACKs;
// - a read starts at the pointer and goes on through the memory, wrapping at its end;
// - after a write the pointer stands behind the last byte written (inside the page), after
//   a read behind the last byte read.
// Contents start erased (0xFF).
class PagedMemory {
public:
    PagedMemory(std::size_t size, std::size_t pagesize, unsigned addressbytes);

    bool write(const std::uint8_t* data, std::size_t length);
    void read(std::uint8_t* data, std::size_t length);

    std::size_t size() const { return bytes_.size(); }
    std::size_t pagesize() const { return pagesize_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t pagesize_;
    unsigned addressbytes_;
    std::size_t pointer_ = 0;
};

class I2cBus {
public:
    enum Request : uint8_t {
        kTransfer = kq_mcu1::request_i2c,
        kStatus = kq_mcu1::request_i2c_status,
        kSetFrequency = kq_mcu1::request_i2c_set_frequency,
        kGetFrequency = kq_mcu1::request_i2c_get_frequency,
        kFlash = kq_mcu1::request_i2c_flash,
    };
    enum Status : uint8_t { kIdle = kq_mcu1::i2c_idle, kNack = kq_mcu1::i2c_nack, kOk = kq_mcu1::i2c_ok };

    // Registers the handlers with the camera.
    I2cBus(const CameraConfig& cfg, VirtualCamera& camera);

    PagedMemory& eeprom() { return eeprom_; }
    PagedMemory& flash() { return flash_; }
    uint8_t status() const { return status_; }
    uint8_t frequency() const { return frequency_; }

private:
    PagedMemory* device(Request request, uint16_t address);
    uint8_t write(Request request, uint16_t address, const uint8_t* data, size_t length);
    std::vector<uint8_t> read(Request request, uint16_t address, size_t length);

    uint8_t eeprom_address_, flash_address_;
    PagedMemory eeprom_;
    PagedMemory flash_;
    uint8_t status_ = kIdle;
    uint8_t frequency_ = 0;
};

} // namespace kvsim
