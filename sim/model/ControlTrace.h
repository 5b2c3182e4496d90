// Record of every control transfer a camera received, in arrival order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "UsbTypes.h"

namespace kvsim {

struct ControlRecord {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    std::vector<uint8_t> data;  // OUT: the bytes the host sent; IN: the bytes answered
    TransferStatus result = TransferStatus::ok;
};

// Not thread-safe by itself: VirtualCamera guards it with its mutex.
class ControlTrace {
public:
    using Sink = std::function<void(const ControlRecord&)>;

    void append(ControlRecord record);
    const std::vector<ControlRecord>& records() const { return records_; }
    void clear() { records_.clear(); }
    // Called for every new record (e.g. the runner writes it to a file).
    void set_sink(Sink sink) { sink_ = std::move(sink); }

    // One JSON object on one line, without the newline:
    // {"bmRequestType":64,"bRequest":48,"wValue":1,"wIndex":0,"wLength":0,"data":"","result":"ok"}
    // data is lower-case hex.
    static std::string to_json_line(const ControlRecord& record);

private:
    std::vector<ControlRecord> records_;
    Sink sink_;
};

}  // namespace kvsim
