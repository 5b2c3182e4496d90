// The sensor head's identification record, as MCU1 answers request 68 (7 bytes):
// status (8 when the head answers), marker 0xA5A5, sensor type code, second word; 16-bit
// fields low byte first. Every field is set per camera, so a test or the runner can present
// a head that does not answer (status other than 8), a record with a bad marker, or any
// type code, catalogued or not.
#pragma once

#include <array>
#include <cstdint>

namespace kvsim {

struct SensorHeadConfig {
    std::uint8_t status = 8;          // anything else: no sensor head connected
    std::uint16_t marker = 0xA5A5;    // anything else: the head's EEPROM holds no valid record
    std::uint16_t type = 0x1000;      // sensor type code
    std::uint16_t word2 = 0;          // second word, passed on uninterpreted
};

inline std::array<std::uint8_t, 7> sensorrecord(const SensorHeadConfig& c)
{
    return {c.status,
            static_cast<std::uint8_t>(c.marker & 0xFF), static_cast<std::uint8_t>(c.marker >> 8),
            static_cast<std::uint8_t>(c.type & 0xFF), static_cast<std::uint8_t>(c.type >> 8),
            static_cast<std::uint8_t>(c.word2 & 0xFF), static_cast<std::uint8_t>(c.word2 >> 8)};
}

} // namespace kvsim
