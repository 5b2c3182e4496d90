// MCU1's own device commands: write protection and power supply settings
// (requests 48 to 50), power pins (51), FIFO reset (80), endpoint-6 status (81)
// and the sensor head's identification record (68).
#pragma once

#include <cstdint>

#include "CameraConfig.h"

namespace kvsim {

class VirtualCamera;

class Mcu1Commands {
public:
    enum Request : uint8_t {
        kCodeWriteProtect = 48,
        kPowerSupply = 49,
        kDataWriteProtect = 50,
        kGetPowerPins = 51,
        kGetSensorRecord = 68,
        kResetFifo = 80,
        kEp6Status = 81,
    };

    struct State {
        // Last setting byte received (wValue low byte); -1 until the first request.
        int code_write_protect = -1;
        int power_supply = -1;
        int data_write_protect = -1;
        unsigned fifo_resets = 0;
        uint8_t power_pins = 0;
        uint8_t ep6_status = 0;
        uint8_t sensor_status = 8;
        uint16_t sensor_marker = 0xA5A5;
        uint16_t sensor_type = 0x1000;
        uint16_t sensor_word2 = 0;
    };

    // Registers the handlers with the camera.
    Mcu1Commands(const CameraConfig& cfg, VirtualCamera& camera);

    State& state() { return state_; }
    const State& state() const { return state_; }

private:
    State state_;
};

}  // namespace kvsim
