/*
 * Answers a group of simple vendor requests from one shared state record. The constructor copies
 * the configured values into it and registers the handlers, which do all later work: OUT requests
 * change the record and IN requests report it. The handlers capture this, so the object must not
 * move or go away while they can still be called.
 */
#include "Mcu1Commands.h"

#include "VirtualCamera.h"

namespace kvsim {

Mcu1Commands::Mcu1Commands(const CameraConfig& cfg, VirtualCamera& camera) {
    state_.power_pins = cfg.power_pins;
    state_.ep6_status = cfg.ep6_status;
    state_.sensor_status = cfg.sensor_status;
    state_.sensor_marker = cfg.sensor_marker;
    state_.sensor_type = cfg.sensor_type;
    state_.sensor_word2 = cfg.sensor_word2;

    // The three guarded settings keep the value byte.
    const struct { Request code; int State::*field; } settings[] = {
        {kCodeWriteProtect, &State::code_write_protect},
        {kPowerSupply, &State::power_supply},
        {kDataWriteProtect, &State::data_write_protect},
    };
    for (const auto& s : settings) {
        // Copied so that the lambda holds the member pointer by value; the settings table is gone
        // once the constructor returns.
        int State::*field = s.field;
        camera.on_vendor(s.code, Direction::out, [this, field](const SetupPacket& setup, const uint8_t*) {
            // Only the low byte counts: a wValue of 0x1234 stores 0x34.
            state_.*field = setup.wValue & 0xFF;
            return ControlReply::ok_out(setup.wLength);
        });
    }
    camera.on_vendor(kResetFifo, Direction::out, [this](const SetupPacket& setup, const uint8_t*) {
        ++state_.fifo_resets;
        return ControlReply::ok_out(setup.wLength);
    });
    camera.on_vendor(kGetPowerPins, Direction::in, [this](const SetupPacket&, const uint8_t*) {
        return ControlReply::ok_in({state_.power_pins});
    });
    camera.on_vendor(kEp6Status, Direction::in, [this](const SetupPacket&, const uint8_t*) {
        return ControlReply::ok_in({state_.ep6_status});
    });
    camera.on_vendor(kGetSensorRecord, Direction::in, [this](const SetupPacket&, const uint8_t*) {
        const State& s = state_;
        // Seven bytes: the status, then three 16-bit values, low byte first, so a marker of 0x1234
        // goes out as 0x34, 0x12.
        return ControlReply::ok_in({s.sensor_status, uint8_t(s.sensor_marker), uint8_t(s.sensor_marker >> 8),
                                    uint8_t(s.sensor_type), uint8_t(s.sensor_type >> 8),
                                    uint8_t(s.sensor_word2), uint8_t(s.sensor_word2 >> 8)});
    });
}

}  // namespace kvsim
