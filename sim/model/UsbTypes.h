// The USB-level vocabulary between a camera model and the bus that serves it.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace kvsim {

using Clock = std::chrono::steady_clock;

struct SetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;

    bool is_in() const { return (bmRequestType & 0x80) != 0; }
    uint8_t type() const { return bmRequestType & 0x60; }  // 0x00 standard, 0x40 vendor
};

enum class Direction : uint8_t { out = 0, in = 1 };

// Outcome of a transfer as the host sees it.
enum class TransferStatus {
    ok,         // completed; data (IN) or accepted length (OUT)
    stall,      // the endpoint answered STALL (-EPIPE)
    no_device,  // the camera is gone (-ENODEV)
    never,      // the camera never answers; only a cancel ends the transfer
};

const char* to_string(TransferStatus s);

struct ControlReply {
    TransferStatus status = TransferStatus::ok;
    std::vector<uint8_t> data;  // IN: the bytes answered (at most wLength)
    uint16_t out_length = 0;    // OUT: the bytes accepted

    static ControlReply ok_in(std::vector<uint8_t> bytes) {
        ControlReply r; r.data = std::move(bytes); return r;
    }
    static ControlReply ok_out(uint16_t n) { ControlReply r; r.out_length = n; return r; }
    static ControlReply stalled() { ControlReply r; r.status = TransferStatus::stall; return r; }
    static ControlReply gone() { ControlReply r; r.status = TransferStatus::no_device; return r; }
};

// Reply to one bulk IN transfer.
struct BulkReply {
    enum class Kind { data, not_ready, stall, no_device, never };
    Kind kind = Kind::data;
    size_t length = 0;              // bytes delivered (Kind::data)
    Clock::time_point ready_at{};   // Kind::not_ready: ask again at this time
    std::vector<uint8_t> data;      // filled by the vector form of bulk_in only

    static BulkReply bytes(size_t n) { BulkReply r; r.length = n; return r; }
    static BulkReply not_before(Clock::time_point t) {
        BulkReply r; r.kind = Kind::not_ready; r.ready_at = t; return r;
    }
    static BulkReply of(Kind k) { BulkReply r; r.kind = k; return r; }
};

}  // namespace kvsim
