// Configuration of one virtual camera: what it presents on the bus and how its
// sub-models start. Plain data; every field has the value of a healthy camera.
#pragma once

#include <cstdint>
#include <string>

#include "StreamConfig.h"
#include "kelvane_config.h"

namespace kvsim {

struct CameraConfig {
    // ---- USB identity -------------------------------------------------------
    uint16_t vendor_id = KELVANE_USB_VENDOR_ID;
    uint16_t product_id = KELVANE_USB_PRODUCT_ID;
    uint16_t bcd_device = 0x0105;          // MCU1 firmware version
    std::string manufacturer = "Kelvane";
    std::string product = "Kelvane Line-Scan Camera";
    std::string serial = "KV000001";
    bool has_serial = true;                // false: iSerialNumber 0
    bool locked = false;                   // the device node cannot be opened (access denied)

    // ---- MCU1 and the sensor head record (request 68) -----------------------
    uint8_t sensor_status = 8;             // 8: the sensor head answered
    uint16_t sensor_marker = 0xA5A5;       // valid EEPROM record
    uint16_t sensor_type = 0x1000;         // catalogued sensor type code
    uint16_t sensor_word2 = 0x0000;        // second word of the record
    uint8_t power_pins = 0x03;             // request 51
    uint8_t ep6_status = 0x00;             // request 81

    // ---- Line data stream (bulk IN 0x86) ------------------------------------
    StreamConfig stream;                   // pattern, line format, pacing, short transfers

    // ---- I2C bus and ADC ----------------------------------------------------
    uint8_t i2c_eeprom_address = 0x50;     // 7-bit address of the EEPROM (request 16)
    uint8_t i2c_flash_address = 0x50;      // 7-bit address of the flash (request 240)
    // ADC registers at power-up and after a reset with nothing saved: configuration,
    // multiplexer, red/green/blue gain, red/green/blue offset.
    uint16_t adc_factory[8] = {0x0058, 0x00C0, 0, 0, 0, 0, 0, 0};

    // ---- CPU2 ---------------------------------------------------------------
    // Registers (sim/README.md, "CPU2"). Integration time in microseconds.
    uint16_t cpu2_version = 0x0201;
    uint8_t cpu2_mode = 0;
    uint8_t cpu2_state = 0;
    uint32_t cpu2_inttime = 10000;
    uint32_t cpu2_inttime_min = 1;           // a set outside these gives error 6
    uint32_t cpu2_inttime_max = 4294967295u;
    uint32_t cpu2_custom_firmware = 0;
    int32_t cpu2_packet_length = 4096;
    uint16_t cpu2_sensor_type = 0x1000;
    // Firmware update (request 241)
    uint32_t cpu2_flash_capacity = 65535;    // largest image F1 accepts
    bool cpu2_flash_erase_fails = false;     // F0 answers error 7
    bool cpu2_flash_write_fails = false;     // completing the image answers error 12
};

}  // namespace kvsim
