/*
 * Stores control transfer records, passes each one to an optional sink, and formats a record as a
 * line of JSON.
 */
#include "ControlTrace.h"

#include <cstdio>

namespace kvsim {

const char* to_string(TransferStatus s) {
    switch (s) {
    case TransferStatus::ok: return "ok";
    case TransferStatus::stall: return "stall";
    case TransferStatus::no_device: return "no_device";
    case TransferStatus::never: return "never";
    }
    return "?";
}

void ControlTrace::append(ControlRecord record) {
    records_.push_back(std::move(record));
    // The parameter has been moved from, so the sink gets the stored element; that reference holds
    // only until the next append or clear.
    if (sink_) sink_(records_.back());
}

std::string ControlTrace::to_json_line(const ControlRecord& r) {
    // The longest head, with every number at its maximum, is 90 characters, so it is never
    // truncated.
    char head[160];
    std::snprintf(head, sizeof head,
                  "{\"bmRequestType\":%u,\"bRequest\":%u,\"wValue\":%u,\"wIndex\":%u,"
                  "\"wLength\":%u,\"data\":\"",
                  unsigned(r.bmRequestType), unsigned(r.bRequest), unsigned(r.wValue),
                  unsigned(r.wIndex), unsigned(r.wLength));
    std::string line = head;
    static const char hex[] = "0123456789abcdef";
    for (uint8_t b : r.data) {
        line += hex[b >> 4];
        line += hex[b & 15];
    }
    line += "\",\"result\":\"";
    line += to_string(r.result);
    line += "\"}";
    return line;
}

}  // namespace kvsim
