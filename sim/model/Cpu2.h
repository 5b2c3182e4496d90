// CPU2, the camera's second controller, as the host reaches it through MCU1:
//  - the serial relay on vendor request 32: set commands "s<reg>:<value>\r" go out
//    (OUT), register replies "g<reg>:<value>;" or error replies "?:<n>;" come back to
//    a fetch (IN) whose wValue low byte names the register and high byte carries the
//    host's time-out code;
//  - a firmware update protocol on vendor request 241 (commands IN, data OUT) that keeps
//    the image it received and reports its checksum.
// sim/README.md describes both protocols, the errors CPU2 gives and the fault injection.
//
// Runs with the camera's mutex held (handlers) or inside VirtualCamera::with_lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CameraConfig.h"
#include "usb/kq_mcu1_protocol.h"

namespace kvsim {

class VirtualCamera;

class Cpu2 {
public:
    enum Request : uint8_t { kSerial = kq_mcu1::request_serial, kFlash = kq_mcu1::request_cpu2_flash };
    enum Register : uint8_t {
        kVersion = 0,
        kMode = 1,
        kState = 2,
        kIntTime = 3,
        kCustomFirmware = 252,
        kPacketLength = 253,
        kSensorType = 254,
        kStatus = 255,
    };
    // CPU2's error numbers.
    enum Error : uint32_t {
        kUnknownCommand = 1,
        kUnknownSetCommand = 2,
        kUnknownGetCommand = 3,
        kSetParam = 4,
        kGetParam = 5,
        kSetValue = 6,
        kFlashF0 = 7,
        kFlashF1 = 8,
        kFlashF1Param = 9,
        kFlashSize = 10,
        kFlashF2 = 11,
        kFlashWrite = 12,
    };
    // Firmware update command codes (wValue low byte of an IN request 241).
    enum FlashCommand : uint8_t { kF0 = 0, kF1 = 1, kF2 = 2, kLastByte = 0xAA };

    struct Registers {
        uint32_t version = 0;
        uint32_t mode = 0;
        uint32_t state = 0;
        uint32_t inttime = 0;
        uint32_t custom_firmware = 0;
        int32_t packet_length = 0;
        uint32_t sensor_type = 0;
        uint32_t status = 0;  // verdict of the last set command: 0 or an error number
    };

    struct Flash {
        enum class Phase { idle, started, receiving, written };
        Phase phase = Phase::idle;
        uint32_t announced = 0;          // image size given with F1
        std::vector<uint8_t> image;      // bytes received since F0
        std::vector<uint8_t> written;    // the last image written to CPU2's flash
        uint16_t checksum = 0;           // CRC-16 of `written`
        unsigned updates = 0;            // completed updates
    };

    Cpu2(const CameraConfig& cfg, VirtualCamera& camera);

    Registers& registers() { return regs_; }
    const Registers& registers() const { return regs_; }
    const Flash& flash() const { return flash_; }
    // Every complete line CPU2 received over the serial relay, without the carriage return.
    const std::vector<std::string>& commands() const { return commands_; }

    // ---- fault injection ------------------------------------------------------
    // The next reply (serial fetch or firmware command) is `text` instead; queued.
    void replace_next_reply(std::string text) { next_replies_.push_back(std::move(text)); }
    // Every fetch of register `reg` is answered with `text` until cleared.
    void replace_register_replies(uint8_t reg, std::string text) { register_replies_[reg] = std::move(text); }
    void clear_reply_faults() { next_replies_.clear(); register_replies_.clear(); }

    // Called whenever the integration time changes (also once at construction), e.g. to
    // make the line data follow it.
    void set_inttime_listener(std::function<void(uint32_t)> listener);

    // CRC-16/CCITT-FALSE (polynomial 0x1021, initial value 0xFFFF), the image checksum.
    static uint16_t crc16(const uint8_t* data, size_t length);

private:
    std::string fetch(uint8_t selector, uint8_t timeout_code);
    void receive(const uint8_t* data, size_t length);
    void execute(const std::string& line);
    uint32_t set(const std::string& line);
    std::optional<std::string> register_text(uint8_t reg) const;
    std::string flash_command(uint8_t code, uint8_t argbyte, uint16_t argument);
    uint16_t accept_data(const uint8_t* data, uint16_t length);
    std::string reply(std::string normal, std::optional<uint8_t> reg);

    const CameraConfig& cfg_;
    Registers regs_;
    Flash flash_;
    std::string line_;  // serial bytes since the last carriage return
    std::vector<std::string> commands_;
    std::deque<std::string> next_replies_;
    std::map<uint8_t, std::string> register_replies_;
    std::function<void(uint32_t)> inttime_listener_;
};

}  // namespace kvsim
