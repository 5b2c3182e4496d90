/*
 * Builds the byte sequences a USB host reads to identify the camera: device, configuration and
 * string descriptors. Identity fields come from the camera's configuration, while the interface
 * and endpoint layout is fixed. Multi-byte fields go through one helper that writes the low byte
 * first, as USB requires. The string indexes placed in the device descriptor are the ones the
 * string lookup answers.
 */
#include "UsbDescriptors.h"

namespace kvsim {

namespace {
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
}  // namespace

std::vector<uint8_t> UsbDescriptors::device(const CameraConfig& cfg) {
    std::vector<uint8_t> d = {18, 0x01};
    put16(d, 0x0200);                                 // bcdUSB 2.0
    d.insert(d.end(), {0x00, 0x00, 0x00, 64});        // class per interface, EP0 64 bytes
    put16(d, cfg.vendor_id);
    put16(d, cfg.product_id);
    put16(d, cfg.bcd_device);
    // String index 0 tells the host that there is no serial number, matching the lookup below,
    // which then answers nothing for kSerial.
    d.insert(d.end(), {kManufacturer, kProduct, uint8_t(cfg.has_serial ? kSerial : 0), 1});
    return d;
}

std::vector<uint8_t> UsbDescriptors::configuration(const CameraConfig&) {
    std::vector<uint8_t> c = {9, 0x02};
    // The total covers the configuration, interface and endpoint descriptors, 25 bytes; it must
    // change with any descriptor added here.
    put16(c, 9 + 9 + 7);                              // wTotalLength
    c.insert(c.end(), {1, 1, 0, 0x80, 250});          // 1 interface, value 1, bus powered, 500 mA
    c.insert(c.end(), {9, 0x04, 0, 0, 1, 0xFF, 0x00, 0x00, 0});  // interface 0, vendor class
    c.insert(c.end(), {7, 0x05, kBulkInEndpoint, 0x02});         // bulk IN 0x86
    put16(c, kBulkMaxPacket);
    c.push_back(0);
    return c;
}

std::optional<std::vector<uint8_t>> UsbDescriptors::string(const CameraConfig& cfg,
                                                           uint8_t index) {
    const std::string* text = nullptr;
    switch (index) {
    case 0: {
        std::vector<uint8_t> s = {4, 0x03};
        put16(s, kLangIdEnglishUS);
        return s;
    }
    case kManufacturer: text = &cfg.manufacturer; break;
    case kProduct: text = &cfg.product; break;
    case kSerial:
        if (!cfg.has_serial) return std::nullopt;
        text = &cfg.serial;
        break;
    default: return std::nullopt;
    }
    // UTF-16LE of the Latin-1 text, at most 126 characters (bLength is one byte).
    const size_t n = text->size() < 126 ? text->size() : 126;
    // 126 characters give a length of 254; 127 would give 256, which wraps to 0 in the one-byte
    // field.
    std::vector<uint8_t> s = {uint8_t(2 + 2 * n), 0x03};
    // The cast to an unsigned byte stops sign extension: where char is signed, 0xE9 would
    // otherwise become 0xFFE9.
    for (size_t i = 0; i < n; ++i) put16(s, uint8_t((*text)[i]));
    return s;
}

}  // namespace kvsim
