// USB transport: result codes as message texts.
#include "usb/kq_libusb_io.h"

#include "kelvane.h"

#include <cstring>
#include <iterator>

namespace {

// Turns a result code into a message text. The range of the code decides where the text comes
// from: zero is answered at once, positive codes go to the C library, negative ones down to a
// fixed limit go to libusb, and the rest are searched in the table of the library's own codes. A
// code that no entry matches gets a general text.
struct codetext {
    int code;
    const char* text;
};

// The library's own codes; each name is its message.
#define KQ_CODE(name) {name, #name}
const codetext owncodes[] = {
    KQ_CODE(KQ_ERR_NO_DEVICES_ATTACHED),
    KQ_CODE(KQ_ERR_DEVICE_INDEX_OUT_OF_RANGE),
    KQ_CODE(KQ_ERR_SERIAL_NUM_NOT_FOUND),
    KQ_CODE(KQ_ERR_USB_INVALID_HANDLE),
    KQ_CODE(KQ_ERR_DEVICE_ACTIVE),
    KQ_CODE(KQ_ERR_CONTROL_TRANSFER),
    KQ_CODE(KQ_ERR_I2C_INVALID_SIZE),
    KQ_CODE(KQ_ERR_I2C_TRANSFER),
    KQ_CODE(KQ_ERR_SER_INVALID_SIZE),
    KQ_CODE(KQ_ERR_SER_READ_ZERO_LENGTH),
    KQ_CODE(KQ_ERR_LENGTH_FLASH_FILE),
    KQ_CODE(KQ_ERR_OPEN_FLASH_FILE),
    KQ_CODE(KQ_ERR_GET_INVALID_FORMAT),
    KQ_CODE(KQ_ERR_CPU2_REGISTER),
    {KQ_ERR_CPU2_BASE, "SUCCESS"},  // CPU2 reported error number 0
    KQ_CODE(KQ_ERR_CPU2_UNKNOWN_CMD),
    KQ_CODE(KQ_ERR_CPU2_UNKNOWN_SET_CMD),
    KQ_CODE(KQ_ERR_CPU2_UNKNOWN_GET_CMD),
    KQ_CODE(KQ_ERR_CPU2_SET_CMD_PARAM),
    KQ_CODE(KQ_ERR_CPU2_GET_CMD_PARAM),
    KQ_CODE(KQ_ERR_CPU2_SET_CMD_VALUE),
    KQ_CODE(KQ_ERR_CPU2_FLASH_F0_CMD),
    KQ_CODE(KQ_ERR_CPU2_FLASH_F1_CMD),
    KQ_CODE(KQ_ERR_CPU2_FLASH_F1_PARAM),
    KQ_CODE(KQ_ERR_CPU2_FLASH_SIZE),
    KQ_CODE(KQ_ERR_CPU2_FLASH_F2_CMD),
    KQ_CODE(KQ_ERR_CPU2_FLASH_WRITE),
    KQ_CODE(KQ_ERROR_SENSOR_TYPE),
    KQ_CODE(KQ_ERROR_SENSOR_NOT_CONNECTED),
    KQ_CODE(KQ_ERROR_SENSOR_EEP_INVALID),
    KQ_CODE(KQ_ERR_POWER_SECURITY),
};
#undef KQ_CODE

} // namespace

const char* kq_libusb_io::geterrorstring(int code)
{
    if (code == 0)
        return "SUCCESS";
    // Positive results are errno values, such as the ENOMEM that startstream returns.
    if (code > 0)
        return strerror(code);
    // This test comes before the table, so an own code must lie below -9999 for its entry to be
    // found.
    if (code >= -9999)
        return libusb_strerror(code);
    for (const codetext& entry : owncodes)
        if (entry.code == code)
            return entry.text;
    return "KQ_ERR_UNKNOWN";
}
