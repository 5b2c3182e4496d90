/*
 * Simulates a processor behind two vendor requests: a serial text protocol for registers and a
 * command set for firmware update. Serial bytes collect in line_ until a carriage return, then
 * execute() runs the line and leaves its result in the status register, which the host reads with
 * a separate fetch. The update is a phase machine: F0 starts it, F1 announces the size, data
 * stages fill the image, and the last-byte command completes it. Text answers of both protocols
 * pass through reply(), where preset replies can replace them.
 */
#include "Cpu2.h"

#include <algorithm>
#include <cctype>

#include "VirtualCamera.h"

namespace kvsim {

namespace {

constexpr size_t kMaxLine = 256;           // a longer line without carriage return is dropped
constexpr uint8_t kMinTimeoutCode = 8;     // fetch time-out codes MCU1 passes on: 8 to 253
constexpr uint8_t kMaxTimeoutCode = 253;

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A plain unsigned decimal number (digits only) up to max.
std::optional<uint64_t> decimal(const std::string& s, uint64_t max) {
    // Ten digits are enough for 4294967295 and cannot overflow 64 bits; longer input is refused
    // even if the extra digits are leading zeros.
    if (s.empty() || s.size() > 10) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
}

std::string error_reply(uint32_t n) { return "?:" + std::to_string(n) + ";"; }

}  // namespace

Cpu2::Cpu2(const CameraConfig& cfg, VirtualCamera& camera) : cfg_(cfg) {
    regs_.version = cfg.cpu2_version;
    regs_.mode = cfg.cpu2_mode;
    regs_.state = cfg.cpu2_state;
    regs_.inttime = cfg.cpu2_inttime;
    regs_.custom_firmware = cfg.cpu2_custom_firmware;
    regs_.packet_length = cfg.cpu2_packet_length;
    regs_.sensor_type = cfg.cpu2_sensor_type;

    camera.on_vendor(kSerial, Direction::out, [this](const SetupPacket& setup, const uint8_t* data) {
        if (data) receive(data, setup.wLength);
        return ControlReply::ok_out(setup.wLength);
    });
    camera.on_vendor(kSerial, Direction::in, [this](const SetupPacket& setup, const uint8_t*) {
        // The low byte of wValue selects the register and the high byte is the time-out code:
        // 0x0A03 fetches register 3 with code 10.
        return ControlReply::ok_in(bytes_of(fetch(uint8_t(setup.wValue), uint8_t(setup.wValue >> 8))));
    });
    camera.on_vendor(kFlash, Direction::in, [this](const SetupPacket& setup, const uint8_t*) {
        // Passing no register means that only the queued replies, not the per-register ones, can
        // replace a flash answer.
        return ControlReply::ok_in(
            bytes_of(reply(flash_command(uint8_t(setup.wValue), uint8_t(setup.wValue >> 8), setup.wIndex),
                           std::nullopt)));
    });
    camera.on_vendor(kFlash, Direction::out, [this](const SetupPacket& setup, const uint8_t* data) {
        // The reply carries the number of bytes taken, which is less than wLength when the image
        // has no room and 0 outside the receiving phase.
        return ControlReply::ok_out(data ? accept_data(data, setup.wLength) : 0);
    });
}

// Calls the new listener at once with the current value, so it starts in step without waiting for
// a set command.
void Cpu2::set_inttime_listener(std::function<void(uint32_t)> listener) {
    inttime_listener_ = std::move(listener);
    if (inttime_listener_) inttime_listener_(regs_.inttime);
}

// Bitwise CRC-16, most significant bit first, polynomial 0x1021, initial value 0xFFFF and no final
// inversion. The ASCII text 123456789 gives 0x29B1, and empty input gives 0xFFFF.
uint16_t Cpu2::crc16(const uint8_t* data, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= uint16_t(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

// Queued replies come first and are used up one per call; a per-register reply stays in force. The
// caller has already built the normal text, so a replaced flash answer still leaves the command's
// effects in place.
std::string Cpu2::reply(std::string normal, std::optional<uint8_t> reg) {
    if (!next_replies_.empty()) {
        std::string text = std::move(next_replies_.front());
        next_replies_.pop_front();
        return text;
    }
    if (reg) {
        auto it = register_replies_.find(*reg);
        if (it != register_replies_.end()) return it->second;
    }
    return normal;
}

// ---- register protocol --------------------------------------------------------

std::optional<std::string> Cpu2::register_text(uint8_t reg) const {
    std::string value;
    switch (reg) {
    case kVersion: value = std::to_string(regs_.version); break;
    case kMode: value = std::to_string(regs_.mode); break;
    case kState: value = std::to_string(regs_.state); break;
    case kIntTime: value = std::to_string(regs_.inttime); break;
    case kCustomFirmware: value = std::to_string(regs_.custom_firmware); break;
    case kPacketLength: value = std::to_string(regs_.packet_length); break;
    case kSensorType: value = std::to_string(regs_.sensor_type); break;
    case kStatus: value = std::to_string(regs_.status); break;
    default: return std::nullopt;
    }
    return "g" + std::to_string(reg) + ":" + value + ";";
}

std::string Cpu2::fetch(uint8_t selector, uint8_t timeout_code) {
    std::string normal;
    if (timeout_code < kMinTimeoutCode || timeout_code > kMaxTimeoutCode)
        normal = error_reply(kGetParam);
    else
        normal = register_text(selector).value_or(error_reply(kUnknownGetCommand));
    // The override is applied last, so a preset reply also hides a time-out or unknown-register
    // error.
    return reply(std::move(normal), selector);
}

// A command may be split over several transfers, or several may share one, because line_ persists
// between calls and only a carriage return ends a line.
void Cpu2::receive(const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const char c = char(data[i]);
        if (c == '\r') {
            execute(line_);
            line_.clear();
        } else if (line_.size() < kMaxLine) {
            line_ += c;
        } else {
            line_.clear();
            regs_.status = kUnknownCommand;
        }
    }
}

void Cpu2::execute(const std::string& line) {
    commands_.push_back(line);
    // Every executed line overwrites the status, so a successful set clears an earlier error.
    // Lines are logged above even when they are rejected.
    regs_.status = set(line);
}

// "s<reg>:<value>": returns 0 or CPU2's error number.
uint32_t Cpu2::set(const std::string& line) {
    // The leading s also guarantees that a colon is found at index 1 or later, so colon - 1 below
    // cannot wrap.
    if (line.empty() || line[0] != 's') return kUnknownCommand;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return kSetParam;
    const auto reg = decimal(line.substr(1, colon - 1), 255);
    if (!reg) return kSetParam;
    // The register is checked before the value, so a bad value for a register that cannot be set
    // reports the unknown command, not the value.
    if (*reg != kMode && *reg != kState && *reg != kIntTime) return kUnknownSetCommand;
    const auto value = decimal(line.substr(colon + 1), 0xFFFFFFFFu);
    if (!value) return kSetValue;
    switch (*reg) {
    case kMode:
        if (*value > 3) return kSetValue;
        regs_.mode = uint32_t(*value);
        break;
    case kState:
        if (*value > 1) return kSetValue;
        regs_.state = uint32_t(*value);
        break;
    case kIntTime:
        // Both limits are inclusive; a refused value leaves the register unchanged and the
        // listener uncalled.
        if (*value < cfg_.cpu2_inttime_min || *value > cfg_.cpu2_inttime_max) return kSetValue;
        regs_.inttime = uint32_t(*value);
        if (inttime_listener_) inttime_listener_(regs_.inttime);
        break;
    }
    return 0;
}

// ---- firmware update ----------------------------------------------------------

std::string Cpu2::flash_command(uint8_t code, uint8_t argbyte, uint16_t argument) {
    using Phase = Flash::Phase;
    Flash& f = flash_;
    switch (code) {
    // Accepted in any phase, so it also restarts an update that was broken off. The erase failure
    // returns first and leaves phase and image as they were.
    case kF0:
        if (cfg_.cpu2_flash_erase_fails) return error_reply(kFlashF0);
        f.image.clear();
        f.announced = 0;
        f.phase = Phase::started;
        return "f0:" + std::to_string(cfg_.cpu2_flash_capacity) + ";";
    case kF1:
        if (f.phase != Phase::started) return error_reply(kFlashF1);
        if (argument == 0) return error_reply(kFlashF1Param);
        if (argument > cfg_.cpu2_flash_capacity) return error_reply(kFlashSize);
        // From here on the announced size bounds the image, for data stages and single bytes
        // alike.
        f.announced = argument;
        f.phase = Phase::receiving;
        return "f1:" + std::to_string(argument) + ";";
    case kF2:
        if (f.phase != Phase::receiving) return error_reply(kFlashF2);
        return "f2:" + std::to_string(f.image.size()) + ";";
    // Appends one byte, and only this command can complete the image. The host must therefore
    // leave at least the final byte out of the data stages: with 100 bytes announced and 99 sent,
    // this byte finishes the update, while after 100 sent it is refused with the size error.
    case kLastByte:
        if (f.phase != Phase::receiving) return error_reply(kFlashF2);
        if (f.image.size() >= f.announced) return error_reply(kFlashSize);
        f.image.push_back(argbyte);
        if (f.image.size() < f.announced) return "f2:" + std::to_string(f.image.size()) + ";";
        if (cfg_.cpu2_flash_write_fails) {
            // The write failure ends the update, so a new attempt has to begin with F0; the
            // previously written image and its checksum stay.
            f.phase = Phase::idle;
            return error_reply(kFlashWrite);
        }
        f.written = f.image;
        f.checksum = crc16(f.written.data(), f.written.size());
        ++f.updates;
        f.phase = Phase::written;
        regs_.custom_firmware = 1;
        return "f3:" + std::to_string(f.checksum) + ";";
    default:
        return error_reply(kUnknownCommand);
    }
}

uint16_t Cpu2::accept_data(const uint8_t* data, uint16_t length) {
    Flash& f = flash_;
    if (f.phase != Flash::Phase::receiving) return 0;
    // The comparison keeps the unsigned subtraction from wrapping. With 100 bytes announced and 90
    // held, a 64-byte stage adds 10 and the rest is discarded.
    const size_t room = f.announced > f.image.size() ? f.announced - f.image.size() : 0;
    const size_t n = std::min<size_t>(length, room);
    f.image.insert(f.image.end(), data, data + n);
    return uint16_t(n);
}

}  // namespace kvsim
