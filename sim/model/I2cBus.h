// The I2C bus behind MCU1's bridge: the devices on it, the bridge status after each
// transfer (request 17), the bus frequency bit (18, 19), and the flash memory that MCU1
// reaches on request 240.
//
// Devices on the bus (7-bit addresses, as the requests carry them):
//   0x50  EEPROM, 256 bytes, 16-byte pages (see Eeprom below).
// Request 240 reaches the flash memory at 0x50 (see Flash below); every other address, on
// either request, is absent and NACKs: the transfer moves no data and the status becomes 7.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace kvsim {

// A byte-addressed memory with an address pointer and page-wise writes, as serial EEPROMs
// and flashes behave:
// - a write carries the word address first (addressbytes bytes, most significant first),
//   then the data; the data go to consecutive addresses inside the page of the word
//   address and roll over to the page's start at its end (bytes beyond one page overwrite
//   the page's first bytes);
// - a write of only the word address sets the pointer without writing (random read set-up);
// - a read starts at the pointer and goes on through the whole memory, wrapping at its end;
// - after a write the pointer stands behind the last byte written (inside the page), after
//   a read behind the last byte read.
// A write too short to carry the word address NACKs. Contents start erased (0xFF).
class PagedMemory {
public:
    PagedMemory(std::size_t size, std::size_t pagesize, unsigned addressbytes);

    bool write(const std::uint8_t* data, std::size_t length);
    void read(std::uint8_t* data, std::size_t length);

    std::size_t size() const { return bytes.size(); }
    std::uint8_t at(std::size_t address) const { return bytes.at(address); }
    void fill(std::size_t address, const std::vector<std::uint8_t>& data);

private:
    std::vector<std::uint8_t> bytes;
    std::size_t pagesize;
    unsigned addressbytes;
    std::size_t pointer = 0;
};

// 256-byte EEPROM with one address byte and 16-byte pages.
struct Eeprom : PagedMemory {
    static constexpr std::size_t kSize = 256, kPage = 16;
    Eeprom() : PagedMemory(kSize, kPage, 1) {}
};

// 32 KiB flash with two address bytes (high byte first) and 64-byte pages; a single write
// thus carries at most 62 data bytes.
struct Flash : PagedMemory {
    static constexpr std::size_t kSize = 32768, kPage = 64;
    Flash() : PagedMemory(kSize, kPage, 2) {}
};

struct I2cConfig {
    std::uint8_t eeprom_address = 0x50;   // 7-bit address of the EEPROM on request 16
    std::uint8_t flash_address = 0x50;    // 7-bit address of the flash on request 240
    // Faults and quirks of the bridge:
    int read_limit = -1;                  // >= 0: a read answers at most this many bytes
    int status_override = -1;             // 0..255: request 17 reports this after every transfer
    bool status_stall = false;            // request 17 stalls (the status cannot be read)
    std::uint8_t freq_other_bits = 0;     // bits 1 to 7 that request 19 reports besides bit 0
};

class I2cBus {
public:
    static constexpr std::uint8_t kIdle = 0, kNack = 7, kOk = 8;

    explicit I2cBus(const I2cConfig& config = {});

    // Request 16 / 240, host to device. Returns the bridge status of the transfer.
    std::uint8_t write(bool flash, std::uint16_t address, const std::uint8_t* data, std::size_t length);
    // Request 16 / 240, device to host: fills data, returns the number of bytes answered.
    std::size_t read(bool flash, std::uint16_t address, std::uint8_t* data, std::size_t length);

    // Request 17: the status of the last transfer (I2C_IDLE before the first); false when
    // the request is to stall.
    bool status(std::uint8_t& status) const;

    // Requests 18 and 19: the frequency setting keeps bit 0 of the request's value.
    void setfrequency(std::uint16_t value) { frequency = value & 1; }
    std::uint8_t frequencyreply() const { return static_cast<std::uint8_t>(config.freq_other_bits & 0xFE) | frequency; }
    std::uint8_t frequencybit() const { return frequency; }

    Eeprom& eeprom() { return eeprom_; }
    Flash& flash() { return flash_; }
    I2cConfig& settings() { return config; }

private:
    PagedMemory* device(bool flash, std::uint16_t address);

    I2cConfig config;
    Eeprom eeprom_;
    Flash flash_;
    std::uint8_t last = kIdle;
    std::uint8_t frequency = 0;
};

} // namespace kvsim
