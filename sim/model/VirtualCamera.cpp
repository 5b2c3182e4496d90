/*
 * Answers control and bulk transfers as a USB camera would, and injects faults on demand. A
 * control request passes the fault table, then goes to the standard requests or to a handler
 * registered by a sub-model; the reply is cut to the requested length and recorded in the trace.
 * Bulk reads draw on the line source, whose gain, offset and integration time the sub-models set.
 * One mutex guards the shared state, and the unplug listener is called only after it is released.
 */
#include "VirtualCamera.h"

#include <algorithm>

#include "UsbDescriptors.h"

namespace kvsim {

namespace {
enum StandardRequest : uint8_t {
    kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kGetDescriptor = 6,
    kGetConfiguration = 8, kSetConfiguration = 9, kGetInterface = 10, kSetInterface = 11,
};
enum DescriptorType : uint8_t { kDevice = 1, kConfiguration = 2, kString = 3 };

Direction direction_of(const SetupPacket& s) { return s.is_in() ? Direction::in : Direction::out; }
}  // namespace

VirtualCamera::VirtualCamera(CameraConfig cfg) : cfg_(std::move(cfg)) {
    mcu1_ = std::make_unique<Mcu1Commands>(cfg_, *this);
    line_source_.configure(cfg_.stream);
    // I2C bus and ADC. The ADC's gains and offsets shape the line data: line_levels_changed
    // hands them to the line source after every register change.
    i2c_ = std::make_unique<I2cBus>(cfg_, *this);
    // The callback uses the Adc it is handed, because adc_ stays empty until make_unique has
    // returned.
    adc_ = std::make_unique<Adc>(cfg_, *this, [this](const Adc& adc) { line_levels_changed(adc); });
    // Applies the initial gains and offsets, so the line data are right before the first register
    // change.
    line_levels_changed(*adc_);
    cpu2_ = std::make_unique<Cpu2>(cfg_, *this);
    // CPU2's integration time drives the line data: its level and, if so configured, its
    // line rate. The listener runs with the camera's mutex held (or during construction).
    cpu2_->set_inttime_listener([this](uint32_t us) { line_source_.set_integration_time(us); });
}

void VirtualCamera::on_vendor(uint8_t request, Direction dir, ControlHandler handler) {
    // The direction is part of the key, so one request code can have separate IN and OUT handlers.
    // Registering the same pair again replaces the earlier handler.
    vendor_handlers_[{request, dir}] = std::move(handler);
}

ControlReply VirtualCamera::control(const SetupPacket& setup, const uint8_t* out_data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unplugged_) return ControlReply::gone();

    ControlReply reply;
    // Faults are matched by code and direction, not by request type: a fault on code 6 IN hits
    // GET_DESCRIPTOR as well as a vendor request 6.
    auto fault = control_faults_.find({setup.bRequest, direction_of(setup)});
    // These two kinds skip dispatch, so the handler never runs and the request changes nothing in
    // the camera.
    if (fault != control_faults_.end() && (fault->second.kind == ControlFault::Kind::stall ||
                                           fault->second.kind == ControlFault::Kind::never)) {
        reply.status = fault->second.kind == ControlFault::Kind::stall ? TransferStatus::stall
                                                                       : TransferStatus::never;
    } else {
        reply = dispatch(setup, out_data);
        // The other kinds alter only a successful reply. The handler has already run, so its
        // effects on the camera's state remain, and a stall of its own passes through unchanged.
        if (fault != control_faults_.end() && reply.status == TransferStatus::ok)
            apply_fault(fault->second, setup, reply);
    }
    // A one-time fault is used up by the first matching request, even when the handler stalled and
    // there was nothing to alter.
    if (fault != control_faults_.end() && fault->second.once) control_faults_.erase(fault);

    if (reply.status == TransferStatus::ok) {
        if (setup.is_in()) {
            // Cut after the faults, so replacement bytes obey wLength too. A host asking for 9
            // bytes of the 25-byte configuration gets the first 9, which hold the total length.
            if (reply.data.size() > setup.wLength) reply.data.resize(setup.wLength);
        } else {
            reply.out_length = std::min(reply.out_length, setup.wLength);
        }
    }

    ControlRecord rec;
    rec.bmRequestType = setup.bmRequestType;
    rec.bRequest = setup.bRequest;
    rec.wValue = setup.wValue;
    rec.wIndex = setup.wIndex;
    rec.wLength = setup.wLength;
    // For IN the trace keeps the bytes as answered, after faults and cutting; for OUT it keeps all
    // wLength bytes the host sent, even if fewer were accepted.
    if (setup.is_in())
        rec.data = reply.data;
    else if (out_data)
        rec.data.assign(out_data, out_data + setup.wLength);
    rec.result = reply.status;
    trace_.append(std::move(rec));
    return reply;
}

ControlReply VirtualCamera::dispatch(const SetupPacket& setup, const uint8_t* out_data) {
    switch (setup.type()) {
    case 0x00: return standard_request(setup);
    case 0x40: {
        auto h = vendor_handlers_.find({setup.bRequest, direction_of(setup)});
        if (h == vendor_handlers_.end()) return ControlReply::stalled();
        // The mutex is held here and is not recursive, so a handler that calls a locking method of
        // this camera would deadlock.
        return h->second(setup, out_data);
    }
    default: return ControlReply::stalled();  // no class requests
    }
}

ControlReply VirtualCamera::standard_request(const SetupPacket& s) {
    switch (s.bRequest) {
    case kGetDescriptor: {
        // The high byte is the descriptor type and the low byte its index: 0x0302 asks for string
        // 2, the product name.
        const uint8_t type = s.wValue >> 8, index = s.wValue & 0xFF;
        if (type == kDevice) return ControlReply::ok_in(UsbDescriptors::device(cfg_));
        if (type == kConfiguration && index == 0)
            return ControlReply::ok_in(UsbDescriptors::configuration(cfg_));
        if (type == kString) {
            auto str = UsbDescriptors::string(cfg_, index);
            if (str) return ControlReply::ok_in(*str);
        }
        return ControlReply::stalled();  // qualifier, debug, ...: not a dual-speed device
    }
    case kGetStatus: return ControlReply::ok_in({0, 0});
    case kGetConfiguration: return ControlReply::ok_in({configuration_});
    case kSetConfiguration:
        // Only configuration 1 exists; 0 is also accepted and puts the device back in the
        // unconfigured state.
        if ((s.wValue & 0xFF) > 1) return ControlReply::stalled();
        configuration_ = s.wValue & 0xFF;
        return ControlReply::ok_out(0);
    case kGetInterface: return ControlReply::ok_in({0});
    case kSetInterface:
        return s.wValue == 0 && s.wIndex == 0 ? ControlReply::ok_out(0) : ControlReply::stalled();
    case kClearFeature:
        // Recipient 2 is an endpoint and feature 0 is its halt. Other features are acknowledged
        // without effect.
        if ((s.bmRequestType & 0x1F) == 2 && s.wValue == 0 &&
            (s.wIndex & 0xFF) == UsbDescriptors::kBulkInEndpoint)
            bulk_stall_ = false;  // ENDPOINT_HALT
        return ControlReply::ok_out(0);
    case kSetFeature: return ControlReply::ok_out(0);
    default: return ControlReply::stalled();
    }
}

void VirtualCamera::apply_fault(const ControlFault& f, const SetupPacket& setup, ControlReply& r) {
    switch (f.kind) {
    case ControlFault::Kind::short_reply:
        if (setup.is_in()) {
            // Only ever shortens: a fault length above the reply's size leaves the reply whole.
            if (r.data.size() > f.length) r.data.resize(f.length);
        } else {
            r.out_length = uint16_t(std::min<size_t>(r.out_length, f.length));
        }
        break;
    case ControlFault::Kind::empty:
        r.data.clear();
        r.out_length = 0;
        break;
    case ControlFault::Kind::replace:
        if (setup.is_in()) r.data = f.bytes;
        break;
    case ControlFault::Kind::stall:
    case ControlFault::Kind::never: break;  // handled before dispatch
    }
}

BulkReply VirtualCamera::bulk_in(uint8_t* dst, size_t length, Clock::time_point now) {
    BulkReply reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (unplugged_) return BulkReply::of(BulkReply::Kind::no_device);
        if (bulk_stall_) return BulkReply::of(BulkReply::Kind::stall);
        // Judged by the length requested, not the bytes available. With a limit of 1000 and
        // requests of 512, the first passes and the second, which could reach 1024, unplugs the
        // camera and delivers nothing. Reaching the limit exactly is still allowed.
        if (unplug_after_bytes_ && bulk_bytes_ + length > *unplug_after_bytes_) {
            mark_unplugged_locked();
            reply = BulkReply::of(BulkReply::Kind::no_device);
        } else {
            reply = line_source_.read(dst, length, now);
            if (reply.kind == BulkReply::Kind::data) bulk_bytes_ += reply.length;
        }
    }
    // Must stay outside the block above, since it takes the same mutex again.
    notify_unplug_if_needed();
    return reply;
}

size_t VirtualCamera::bulk_cancel(uint8_t* dst, size_t length, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unplugged_) return 0;
    const size_t n = line_source_.cancel(dst, length, now);
    // Bytes handed over on a cancel count towards the served total, and so towards an unplug
    // limit.
    bulk_bytes_ += n;
    return n;
}

BulkReply VirtualCamera::bulk_in(size_t length, Clock::time_point now) {
    std::vector<uint8_t> buf(length);
    BulkReply reply = bulk_in(buf.data(), length, now);
    if (reply.kind == BulkReply::Kind::data) {
        // The buffer was sized for the request; a short transfer leaves only the delivered bytes.
        buf.resize(reply.length);
        reply.data = std::move(buf);
    }
    return reply;
}

void VirtualCamera::clear_halt(uint8_t endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (endpoint == UsbDescriptors::kBulkInEndpoint) bulk_stall_ = false;
}

std::vector<uint8_t> VirtualCamera::descriptors() const {
    // No lock is needed, as cfg_ is const for the camera's whole life.
    auto d = UsbDescriptors::device(cfg_);
    auto c = UsbDescriptors::configuration(cfg_);
    d.insert(d.end(), c.begin(), c.end());
    return d;
}

// Sets the flag only, because its callers hold the mutex; they notify once they have released it.
void VirtualCamera::mark_unplugged_locked() { unplugged_ = true; }

void VirtualCamera::notify_unplug_if_needed() {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!unplugged_ || unplug_notified_) return;
        // Claimed under the mutex, so when two threads see the same unplug only one calls the
        // listener.
        unplug_notified_ = true;
        // Copied so that the call can happen without the mutex, which lets the listener call back
        // into the camera.
        listener = unplug_listener_;
    }
    if (listener) listener();
}

void VirtualCamera::unplug() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mark_unplugged_locked();
    }
    notify_unplug_if_needed();
}

void VirtualCamera::unplug_after_bytes(uint64_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts from now: with 4096 bytes already served, n = 1000 sets the limit at 5096.
    unplug_after_bytes_ = bulk_bytes_ + n;
}

void VirtualCamera::set_bulk_stall(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    bulk_stall_ = on;
}

void VirtualCamera::set_control_fault(uint8_t request, Direction dir, ControlFault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    control_faults_[{request, dir}] = std::move(fault);
}

void VirtualCamera::clear_control_faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    control_faults_.clear();
}

void VirtualCamera::set_unplug_listener(std::function<void()> listener) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unplug_listener_ = std::move(listener);
        // Lets a listener set after the unplug still hear of it, through the call below.
        unplug_notified_ = false;
    }
    notify_unplug_if_needed();
}

std::vector<ControlRecord> VirtualCamera::trace() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_.records();
}

void VirtualCamera::clear_trace() {
    std::lock_guard<std::mutex> lock(mutex_);
    trace_.clear();
}

void VirtualCamera::set_trace_sink(ControlTrace::Sink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    trace_.set_sink(std::move(sink));
}

Mcu1Commands::State VirtualCamera::mcu1() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mcu1_->state();
}

// The ADC's gains and offsets as the line data show them: on top of the stream's own gain
// and dark level (the spectrum pattern; the counter pattern carries no signal level).
void VirtualCamera::line_levels_changed(const Adc& adc) {
    // Both values start from the configured ones each time, so repeated register changes do not
    // accumulate: a configured offset of 256 with an ADC offset of 10 gives 266 however often this
    // runs.
    line_source_.set_gain(cfg_.stream.gain * adc.gain_factor());
    line_source_.set_offset(cfg_.stream.offset + adc.offset_counts());
}

uint64_t VirtualCamera::bulk_bytes_served() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bulk_bytes_;
}

uint64_t VirtualCamera::lines_lost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return line_source_.lines_lost();
}

}  // namespace kvsim
