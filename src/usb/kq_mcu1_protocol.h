// USB transport: MCU1's vendor control requests, the one table of every request code that
// the library sends, and the status values that MCU1 reports for the I2C bridge and the
// sensor head's record. Plain C++, no libusb or Qt, so the virtual camera includes it too.
//
// Naming rule for constants in the library: constants are lower case words joined by
// underscores, declared constexpr (or as enumerators of a set of codes) inside the
// namespace or class they belong to, named for what the value means, not for its number
// (request_serial, i2c_ok, max_transfer). Upper case is kept for macros: the result codes
// of the C interface (KQ_ERR_..., KQ_ERROR_...) and the build settings (KELVANE_...).
#pragma once

namespace kq_mcu1 {

// The bulk IN endpoint that streams the line data.
constexpr unsigned char line_data_endpoint = 0x86;

// bmRequestType of a vendor request: vendor type, recipient device.
constexpr unsigned char type_vendor_out = 0x40;  // host to device
constexpr unsigned char type_vendor_in = 0xC0;   // device to host

// bRequest of each vendor request, with the component that sends it.
enum request : unsigned char {
    request_i2c = 16,                 // kq_i2c_io: write (OUT) or read (IN) an I2C device
    request_i2c_status = 17,          // kq_i2c_io: the bridge status, one byte
    request_i2c_set_frequency = 18,   // kq_i2c_io: the frequency bit in the value
    request_i2c_get_frequency = 19,   // kq_i2c_io: the frequency bit, one byte
    request_serial = 32,              // kq_serial_io: bytes to (OUT) and from (IN) CPU2
    request_code_write_protect = 48,  // kq_libusb_io: guarded, the setting in the value
    request_power_supply = 49,        // kq_libusb_io: guarded, the setting in the value
    request_data_write_protect = 50,  // kq_libusb_io: guarded, the setting in the value
    request_power_pins = 51,          // kq_libusb_io: the power-pin state, one byte
    request_adc_register = 64,        // kq_adc_io: one register, address and value in the value
    request_adc_save = 65,            // kq_adc_io: store the registers as the settings
    request_adc_reset = 66,           // kq_adc_io: load the stored settings
    request_sensor_record = 68,       // kq_libusb_io: the sensor head's 7-byte record
    request_adc_gains = 69,           // kq_adc_io: the three gains, 6 bytes
    request_adc_offsets = 70,         // kq_adc_io: the three offsets, 6 bytes
    request_reset_fifo = 80,          // kq_libusb_io
    request_ep6_status = 81,          // kq_libusb_io: the endpoint-6 status, one byte
    request_i2c_flash = 240,          // kq_i2c_io: write or read the flash memory
    request_cpu2_flash = 241,         // kq_xmos_io: CPU2's firmware update commands
};

// Status of the I2C bridge (request 17). The sensor head's record starts with the status
// of its read: i2c_ok when the sensor head answered.
enum i2c_status : unsigned char {
    i2c_idle = 0,
    i2c_sending = 1,
    i2c_receiving = 2,
    i2c_prime = 3,
    i2c_stop = 5,
    i2c_berror = 6,
    i2c_nack = 7,
    i2c_ok = 8,
    i2c_waitstop = 9,
};
// What the library stores as the bridge status when it cannot read it.
constexpr unsigned char i2c_status_unreadable = 255;

// Bytes 1 to 2 of the sensor head's record when its EEPROM holds a valid record.
constexpr unsigned short sensor_record_marker = 0xA5A5;

// Longest data stage of an I2C transfer and of a serial transfer to or from CPU2.
constexpr unsigned short max_transfer = 64;

} // namespace kq_mcu1
