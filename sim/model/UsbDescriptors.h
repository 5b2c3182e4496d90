// Standard USB descriptors of the camera: one configuration, interface 0 (vendor
// class) with bulk IN endpoint 0x86; strings 1 manufacturer, 2 product, 3 serial.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "CameraConfig.h"
#include "usb/kq_mcu1_protocol.h"

namespace kvsim {

class UsbDescriptors {
public:
    static constexpr uint8_t kBulkInEndpoint = kq_mcu1::line_data_endpoint;
    static constexpr uint16_t kBulkMaxPacket = 512;
    static constexpr uint16_t kLangIdEnglishUS = 0x0409;
    enum StringIndex : uint8_t { kManufacturer = 1, kProduct = 2, kSerial = 3 };

    static std::vector<uint8_t> device(const CameraConfig& cfg);
    static std::vector<uint8_t> configuration(const CameraConfig& cfg);
    // Index 0: the language list; 1 to 3 as above (3 only with a serial).
    // Nothing for an unknown index (the camera stalls).
    static std::optional<std::vector<uint8_t>> string(const CameraConfig& cfg, uint8_t index);
};

}  // namespace kvsim
