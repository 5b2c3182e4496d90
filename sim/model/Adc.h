// The camera's three-channel analog front end as MCU1 presents it: eight registers written
// and read one at a time (request 64), the three gains and three offsets at once (69, 70),
// and the stored settings (65 save, 66 reset).
//
// - A single-register write keeps the 9-bit value of the word (bits 0 to 8) in the register
//   that bits 12 to 14 address; bits 9 to 11 and 15 are ignored.
// - A three-channel write stores each 16-bit value unchanged, as MCU1 hands it on; so a
//   register may hold bits above bit 8, and a read gives back the whole stored word.
// - A read answers the stored 16-bit word of the register that bits 12 to 14 of the
//   request's value address, low byte first.
// - Save copies the eight registers into the stored settings. Reset copies the stored
//   settings back: the last saved values, or the factory values while nothing was saved.
//   Stored settings live as long as the camera (they survive closing and reopening it).
//
// The gains and offsets shape the synthetic line data (see gain() and offset()); they are
// atomics so that the line source may read them from another thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace kvsim {

struct AdcConfig {
    // Register contents at power-up and after a reset with nothing saved; index = address.
    std::array<std::uint16_t, 8> factory = {0x0058, 0x00C0, 0x0000, 0x0000,
                                            0x0000, 0x0000, 0x0000, 0x0000};
    int read_reply_length = 2;   // fault: bytes that a register read answers (0 to 2)
};

class Adc {
public:
    enum Register { kConfig, kMux, kRedGain, kGreenGain, kBlueGain, kRedOffset, kGreenOffset, kBlueOffset };
    enum Channel { kRed, kGreen, kBlue };

    explicit Adc(const AdcConfig& config = {});

    static unsigned registerof(std::uint16_t word) { return (word >> 12) & 7; }

    void write(std::uint16_t word);                       // request 64, host to device
    std::uint16_t read(std::uint16_t address) const;      // request 64, device to host
    void setgains(const std::uint16_t rgb[3]);            // request 69
    void setoffsets(const std::uint16_t rgb[3]);          // request 70
    void save();                                          // request 65
    void reset();                                         // request 66

    std::uint16_t value(unsigned reg) const { return regs[reg & 7].load(std::memory_order_relaxed); }
    std::uint16_t gain(Channel c) const { return value(kRedGain + c); }
    std::uint16_t offset(Channel c) const { return value(kRedOffset + c); }
    bool saved() const { return has_saved; }

    AdcConfig& settings() { return config; }

private:
    void store(unsigned reg, std::uint16_t v) { regs[reg & 7].store(v, std::memory_order_relaxed); }

    AdcConfig config;
    std::array<std::atomic<std::uint16_t>, 8> regs;
    std::array<std::uint16_t, 8> stored;
    bool has_saved = false;
};

} // namespace kvsim
