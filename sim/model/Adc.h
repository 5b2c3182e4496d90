// The camera's three-channel analog front end as MCU1 presents it: eight registers written
// and read one at a time (request 64), the three gains and the three offsets at once (69,
// 70), and the stored settings (65 save, 66 reset).
//
// - Register address: bits 12 to 14 of the request's value (0 configuration, 1 multiplexer,
//   2 to 4 red, green, blue gain, 5 to 7 red, green, blue offset).
// - A single-register write (64 OUT) keeps the 9-bit value, bits 0 to 8 of the request's
//   value; bits 9 to 11 and 15 are ignored.
// - A three-channel write (69, 70 OUT, 6 bytes: red, green, blue, each 16-bit low byte
//   first) stores each 16-bit value unchanged, as MCU1 hands it on; a data stage of another
//   length than 6 is refused (STALL).
// - A read (64 IN) answers the stored 16-bit word, low byte first; bits above bit 8 come
//   back as a three-channel write left them.
// - Save (65) copies the eight registers into the stored settings. Reset (66) copies the
//   stored settings back: the last saved values, or the factory values
//   (CameraConfig::adc_factory) while nothing was saved. Registers and stored settings
//   live as long as the camera is plugged in (they survive closing and reopening it).
//
// The gains and offsets shape the synthetic line data: see gain_factor() and
// offset_counts(); the camera applies them to its line source after every change.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "CameraConfig.h"
#include "usb/kq_mcu1_protocol.h"

namespace kvsim {

class VirtualCamera;

class Adc {
public:
    enum Request : uint8_t {
        kRegister = kq_mcu1::request_adc_register,
        kSave = kq_mcu1::request_adc_save,
        kReset = kq_mcu1::request_adc_reset,
        kGains = kq_mcu1::request_adc_gains,
        kOffsets = kq_mcu1::request_adc_offsets,
    };
    enum Register : unsigned { kConfig, kMux, kRedGain, kGreenGain, kBlueGain, kRedOffset, kGreenOffset, kBlueOffset };
    using Registers = std::array<uint16_t, 8>;

    // Registers the handlers with the camera; changed() runs after every change of a
    // register (with the camera's mutex held).
    Adc(const CameraConfig& cfg, VirtualCamera& camera, std::function<void(const Adc&)> changed = {});

    static unsigned register_of(uint16_t value) { return (value >> 12) & 7; }

    const Registers& registers() const { return regs_; }
    uint16_t value(unsigned reg) const { return regs_[reg & 7]; }
    bool saved() const { return saved_; }

    // Effect on the line data. Gain: each channel's code (low 9 bits) gives the factor
    // 1 + code / 64 (1.0 to about 9.0); the line takes the mean of the three factors.
    // Offset: each channel's code (low 9 bits) is sign-magnitude, bit 8 the sign and bits
    // 0 to 7 the magnitude, 4 counts per step (-1020 to +1020 counts); the line takes the
    // mean of the three. Factory gains and offsets (0) leave the line data unchanged.
    double gain_factor() const;
    int32_t offset_counts() const;

private:
    void set(unsigned reg, uint16_t value);
    void load(const Registers& from);

    Registers regs_;
    Registers factory_;
    Registers stored_;
    bool saved_ = false;
    std::function<void(const Adc&)> changed_;
};

} // namespace kvsim
