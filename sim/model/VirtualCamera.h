// One virtual camera: MCU1 as the host sees it through the default control
// endpoint and bulk IN endpoint 0x86. No USB stack here: the bus adapter hands in
// setup packets and bulk requests and carries the replies back.
//
// Thread-safe: every public operation takes the camera's one mutex. Handlers
// registered with on_vendor run with that mutex held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Adc.h"
#include "CameraConfig.h"
#include "ControlTrace.h"
#include "Cpu2.h"
#include "I2cBus.h"
#include "LineSource.h"
#include "Mcu1Commands.h"
#include "UsbTypes.h"

namespace kvsim {

// A fault for one control request (code and direction).
struct ControlFault {
    enum class Kind {
        short_reply,  // IN: answer only the first `length` bytes; OUT: accept `length`
        empty,        // answer (or accept) no data
        stall,        // STALL the request
        replace,      // IN: answer `bytes` instead (cut to wLength)
        never,        // never answer (the host's time-out ends the transfer)
    };
    Kind kind = Kind::stall;
    size_t length = 0;
    std::vector<uint8_t> bytes;
    bool once = false;  // false: every time until cleared
};

class VirtualCamera {
public:
    using ControlHandler = std::function<ControlReply(const SetupPacket&, const uint8_t* out_data)>;

    explicit VirtualCamera(CameraConfig cfg);
    VirtualCamera(const VirtualCamera&) = delete;
    VirtualCamera& operator=(const VirtualCamera&) = delete;

    const CameraConfig& config() const { return cfg_; }

    // ---- what the bus calls --------------------------------------------------
    // One control transfer. out_data holds wLength bytes for an OUT request.
    ControlReply control(const SetupPacket& setup, const uint8_t* out_data);
    // One bulk IN transfer on 0x86 into dst (the bus calls this when the host
    // reaps, so the bytes land in the client's buffer then).
    BulkReply bulk_in(uint8_t* dst, size_t length, Clock::time_point now);
    // Same, with the bytes in the reply's data.
    BulkReply bulk_in(size_t length, Clock::time_point now);
    // The host cancelled the bulk transfer that waited for its bytes: the bytes sent into
    // it by now go to dst (at most length); returns their number.
    size_t bulk_cancel(uint8_t* dst, size_t length, Clock::time_point now);
    // CLEAR_FEATURE(ENDPOINT_HALT) / usbfs CLEAR_HALT on an endpoint.
    void clear_halt(uint8_t endpoint);
    // Device descriptor followed by the configuration descriptor (sysfs "descriptors").
    std::vector<uint8_t> descriptors() const;

    // ---- sub-model registration ------------------------------------------------
    void on_vendor(uint8_t request, Direction dir, ControlHandler handler);
    // Called by Mcu1Commands & co. with the mutex held.
    LineSource& line_source() { return line_source_; }

    // ---- faults (set by tests) ------------------------------------------------
    void unplug();                                 // now
    void unplug_after_bytes(uint64_t n);           // the bulk transfer that would pass n bytes fails
    void set_bulk_stall(bool on);                  // bulk IN answers STALL until cleared / CLEAR_HALT
    void set_control_fault(uint8_t request, Direction dir, ControlFault fault);
    void clear_control_faults();
    bool unplugged() const { return unplugged_.load(); }
    // The bus learns of an unplug (from a fault or from unplug()) through this;
    // called without the mutex held, on whatever thread caused it.
    void set_unplug_listener(std::function<void()> listener);

    // ---- observation ------------------------------------------------------------
    std::vector<ControlRecord> trace() const;
    void clear_trace();
    void set_trace_sink(ControlTrace::Sink sink);
    Mcu1Commands::State mcu1() const;
    uint64_t bulk_bytes_served() const;
    // Lines the camera's full FIFO lost (LineSource::lines_lost).
    uint64_t lines_lost() const;

    // Runs f with the mutex held, for access to a sub-model's state.
    template <class F>
    auto with_lock(F&& f) -> decltype(f(*this)) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(*this);
    }
    Mcu1Commands& mcu1_commands() { return *mcu1_; }  // only inside with_lock
    // I2C bus and ADC state (only inside with_lock)
    I2cBus& i2c_bus() { return *i2c_; }
    Adc& adc() { return *adc_; }
    Cpu2& cpu2() { return *cpu2_; }                    // only inside with_lock

private:
    void line_levels_changed(const Adc& adc);  // I2C bus and ADC
    ControlReply standard_request(const SetupPacket& setup);
    ControlReply dispatch(const SetupPacket& setup, const uint8_t* out_data);
    static void apply_fault(const ControlFault& fault, const SetupPacket& setup, ControlReply& reply);
    void mark_unplugged_locked();
    void notify_unplug_if_needed();

    const CameraConfig cfg_;
    mutable std::mutex mutex_;
    std::map<std::pair<uint8_t, Direction>, ControlHandler> vendor_handlers_;
    std::map<std::pair<uint8_t, Direction>, ControlFault> control_faults_;
    ControlTrace trace_;
    LineSource line_source_;
    std::atomic<bool> unplugged_{false};
    bool unplug_notified_ = false;
    std::optional<uint64_t> unplug_after_bytes_;
    uint64_t bulk_bytes_ = 0;
    bool bulk_stall_ = false;
    uint8_t configuration_ = 1;
    std::function<void()> unplug_listener_;

    // ---- sub-models (constructed in the constructor, register their handlers) ----
    std::unique_ptr<Mcu1Commands> mcu1_;
    // I2C bus (with the EEPROM and the flash) and ADC
    std::unique_ptr<I2cBus> i2c_;
    std::unique_ptr<Adc> adc_;
    std::unique_ptr<Cpu2> cpu2_;
};

}  // namespace kvsim
