// MCU1's own device commands: write protection and power supply settings
// (requests 48 to 50), power pins (51), FIFO reset (80), endpoint-6 status (81)
// and the sensor head's identification record (68).
#pragma once

#include <cstdint>

#include "CameraConfig.h"
#include "usb/kq_mcu1_protocol.h"

namespace kvsim {

class VirtualCamera;

class Mcu1Commands {
public:
    enum Request : uint8_t {
        kCodeWriteProtect = kq_mcu1::request_code_write_protect,
        kPowerSupply = kq_mcu1::request_power_supply,
        kDataWriteProtect = kq_mcu1::request_data_write_protect,
        kGetPowerPins = kq_mcu1::request_power_pins,
        kGetSensorRecord = kq_mcu1::request_sensor_record,
        kResetFifo = kq_mcu1::request_reset_fifo,
        kEp6Status = kq_mcu1::request_ep6_status,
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
