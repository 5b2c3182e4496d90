/*
 * Turns result codes into messages for the user and into Failure exceptions. The table pairs a
 * code with a meaning and an advice; explain looks a code up there and lays the pair out through
 * explanation, while describe builds the first line from the library's own message. check joins
 * the two and throws for a nonzero code. Callers that know more about a failure than the table
 * does can combine describe with an explanation of their own, as the opening of a camera does.
 */
#include "camera/errors.h"

#include "kelvane.h"
#include "kelvane_limits.h"

#include <iterator>

namespace kelvane_tool {

namespace {

// One row of the table. The pointers refer to string literals, which live as long as the program,
// so a row owns nothing and needs no clean-up.
struct Advice {
    int code;
    const char* meaning;
    const char* advice;
};

// The # operator quotes its argument exactly as written, without expanding a macro first, so this
// one alone would give the text "KELVANE_MODE_MAX" instead of the number.
#define KELVANE_TEXT_OF(value) #value
// The extra call lets the preprocessor expand the argument before it is quoted: for a limit
// defined as 3 this gives "3". The limits have to stay macros with a plain number for that; an
// enumerator or a constexpr would appear in the message by its name.
#define KELVANE_TEXT(value) KELVANE_TEXT_OF(value)

// Shared by the rows for which trying again is the first thing to do, and by explain for positive
// codes that have no row.
constexpr const char* kRepeat = "run the command again; if it keeps failing, unplug the camera, plug it in again "
                                "and run `kelvane info`";
// Shared by rows about the steps of a firmware update: a step refused or taken out of order is
// answered by starting over, not by repeating that step.
constexpr const char* kUpdateAgain = "start the CPU2 firmware update again from its first step";

// Result codes of the library (KQ_ERR_*), of libusb (-1 to -99) and of the C library.
const Advice kAdvice[] = {
    {KQ_ERR_NO_DEVICES_ATTACHED,
     "no camera is listed: none is plugged in, or none may be opened by you (the library leaves out "
     "a camera that it cannot open)",
     "plug the camera in and run `kelvane list`; if it stays empty, install the udev rule (README, "
     "\"Camera access\")"},
    {KQ_ERR_DEVICE_INDEX_OUT_OF_RANGE, "no listed camera has this index",
     "`kelvane list` shows the index of every camera"},
    {KQ_ERR_SERIAL_NUM_NOT_FOUND,
     "no listed camera has this serial number (it must match exactly, upper and lower case included)",
     "`kelvane list` shows the serial number of every camera"},
    {KQ_ERR_USB_INVALID_HANDLE, "a request was sent while no camera was open",
     "open the camera first; if kelvane said nothing else, this is a fault of the tool: please report it"},
    {KQ_ERR_DEVICE_ACTIVE, "the bulk transfer length can only be changed while no camera is open",
     "set the packet length before the camera is opened (`kelvane capture --packet-length`)"},
    {KQ_ERR_CONTROL_TRANSFER, "the camera answered a request with another number of bytes than it should",
     kRepeat},
    {KQ_ERR_I2C_INVALID_SIZE, "an I2C transfer carries 1 to 64 bytes; this one did not",
     "split the transfer into pieces of at most 64 bytes"},
    {KQ_ERR_I2C_TRANSFER, "the device on the camera's I2C bus did not acknowledge the transfer",
     "check the 7-bit I2C address and that the sensor head is connected"},
    {KQ_ERR_SER_INVALID_SIZE, "a transfer to CPU2 carries 1 to 64 bytes; this one did not",
     "split the transfer into pieces of at most 64 bytes"},
    {KQ_ERR_GET_INVALID_FORMAT, "CPU2's reply does not have the form it should have", kRepeat},
    {KQ_ERR_CPU2_REGISTER, "CPU2 answered about another register or step than the one asked (a late reply?)",
     kRepeat},
    {KQ_ERR_CPU2_BASE, "CPU2 sent an error reply that carries error number 0", kRepeat},
    {KQ_ERR_CPU2_UNKNOWN_CMD, "CPU2 does not know the command", "check CPU2's firmware version (`kelvane info`)"},
    {KQ_ERR_CPU2_UNKNOWN_SET_CMD, "CPU2 has no register of this number that can be set",
     "check CPU2's firmware version (`kelvane info`)"},
    {KQ_ERR_CPU2_UNKNOWN_GET_CMD, "CPU2 has no register of this number that can be read",
     "check CPU2's firmware version (`kelvane info`)"},
    {KQ_ERR_CPU2_SET_CMD_PARAM, "CPU2 could not read the register of the set command", kRepeat},
    {KQ_ERR_CPU2_GET_CMD_PARAM, "CPU2 could not read the register or the time-out of the request", kRepeat},
    {KQ_ERR_CPU2_SET_CMD_VALUE, "CPU2 refused the value: it lies outside what the register takes",
     "mode takes 0 to " KELVANE_TEXT(KELVANE_MODE_MAX) ", state 0 or " KELVANE_TEXT(KELVANE_STATE_MAX)
     "; the integration-time limits of the sensor are in `kelvane info` "
     "(catalogue, inttime_min and inttime_max)"},
    {KQ_ERR_CPU2_FLASH_F0_CMD, "CPU2 could not start the firmware update (erasing its flash failed)", kUpdateAgain},
    {KQ_ERR_CPU2_FLASH_F1_CMD, "CPU2 took the image size at the wrong step of the update", kUpdateAgain},
    {KQ_ERR_CPU2_FLASH_F1_PARAM, "CPU2 refused the image size (0)", "give the size of the whole image"},
    {KQ_ERR_CPU2_FLASH_SIZE, "the firmware image is larger than CPU2's flash, or already complete",
     kUpdateAgain},
    {KQ_ERR_CPU2_FLASH_F2_CMD, "CPU2 is not receiving an image", kUpdateAgain},
    {KQ_ERR_CPU2_FLASH_WRITE, "CPU2 could not write the image into its flash", kUpdateAgain},
    {KQ_ERROR_SENSOR_TYPE, "the sensor head reports a sensor type that this library's catalogue does not know",
     "`kelvane info` shows the type the head reports; a newer libkelvane may know it"},
    {KQ_ERROR_SENSOR_NOT_CONNECTED, "no sensor head answers",
     "check the sensor head's connection to the camera, then unplug the camera and plug it in again"},
    {KQ_ERROR_SENSOR_EEP_INVALID,
     "the sensor head answers, but its identification record is not valid (its marker is missing)",
     "the sensor head's record needs to be written again by the maker"},
    {KQ_ERR_POWER_SECURITY, "the confirmation key is not the one this build expects",
     "pass KELVANE_CONFIRMATION_KEY from kelvane_config.h"},
    {-1, "input/output error on the USB bus",
     "unplug the camera and plug it in again, if possible on another port or with another cable"},
    {-2, "libusb refused the request's parameters before sending it", "this is a fault of the tool: please report it"},
    {-3, "you may not open the camera's USB device node (no access rights)",
     "install the udev rule (README, \"Camera access\") and plug the camera in again"},
    {-4, "the camera is gone: it was unplugged or lost its power",
     "plug it in again and run `kelvane list`"},
    {-5, "the camera's interface or endpoint was not found", kRepeat},
    {-6,
     "camera in use: another program has this camera open (it holds the camera's interface), and a "
     "camera serves one program at a time",
     "end the other program or wait until it has finished (`fuser -v /dev/bus/usb/*/*` shows who "
     "holds which device), or choose another camera with --index or --serial"},
    {-7, "the camera did not answer in time",
     "check that the camera is powered; unplug it and plug it in again"},
    {-8, "the camera sent more data than was asked for", kRepeat},
    {-9, "the camera refused the request (it stalled the endpoint)",
     "check that the camera's firmware knows the request (MCU1 version in `kelvane list`); " "unplug the camera "
     "and plug it in again"},
    {-10, "the transfer was interrupted", "run the command again"},
    {-11, "the computer ran out of memory", "close other programs or choose a smaller --fifo-size"},
    {-12, "this system does not support the USB operation", "use a Linux system with usbfs (/dev/bus/usb)"},
};

} // namespace

// Formats whatever code it gets, 0 included; deciding whether the code is a failure is left to the
// caller. The number follows the message in parentheses, so describe("opening camera 0", -6) ends
// in "(-6)".
std::string describe(const std::string& what, int code)
{
    return what + ": " + ls_geterrorstring(code) + " (" + std::to_string(code) + ")";
}

// Starts with a line break and ends without one, so the result can be appended directly to
// describe's line, and a further explanation can be appended to it in turn.
std::string explanation(const std::string& meaning, const std::string& advice)
{
    return "\n  meaning: " + meaning + "\n  try: " + advice;
}

// Goes from the specific to the general: a row of the table, then the general text for positive
// codes, then nothing. The table comes first so that a positive code with a row of its own keeps
// its own text.
std::string explain(int code)
{
    // The first matching row wins, so a second row with the same code would never be shown.
    for (const Advice& a : kAdvice)
        if (a.code == code)
            return explanation(a.meaning, a.advice);
    // Library and libusb codes without a row have to be negative to stay out of this branch: a
    // positive code that reaches it is presented as an error of the operating system.
    if (code > 0)
        return explanation("the operating system reported this error", kRepeat);
    // The empty text lets check append the result without testing it; the message then simply ends
    // after the code.
    return "";
}

void check(int code, const std::string& what)
{
    // Negative and positive codes both count as failures, so a call that returns a count or a
    // length on success must not be passed through here.
    if (code != 0)
        throw Failure(describe(what, code) + explain(code));
}

} // namespace kelvane_tool
