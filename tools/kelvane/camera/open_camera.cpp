/*
 * Declares the options that choose a camera, and opens, reopens and closes it through the library,
 * whose calls work on one current device. An open lists the cameras afresh, then picks by serial
 * number or index; a failure is thrown with an explanation drawn from that list and the USB bus.
 * OpenCamera ties the device to an object: the constructor opens, reopen changes the transfer
 * length, and the destructor closes what is still open.
 */
#include "camera/open_camera.h"

#include "camera/camera_access.h"
#include "camera/errors.h"
#include "kelvane.h"
#include "kelvane_limits.h"

namespace kelvane_tool {

// CLI11 writes into selection while parsing, through the references bound here, so selection must
// outlive the parse.
void add_selection_options(CLI::App& command, CameraSelection& selection)
{
    auto* index = command.add_option("-i,--index", selection.index,
                                     "Camera by list index (see `kelvane list`); default: 0")
                      ->check(CLI::NonNegativeNumber);
    // The callback runs only when the option is given, which is how open_selected learns that the
    // serial number counts rather than the index.
    auto* serial = command.add_option("-s,--serial", selection.serial, "Camera by serial number")
                       ->each([&selection](const std::string&) { selection.by_serial = true; });
    index->excludes(serial);
}

void add_stream_options(CLI::App& command, int& fifo_size, int& packet_length, const std::string& fifo_help)
{
    // The help shows the value that fifo_size holds at this moment, so the caller must set its
    // default before this call.
    command.add_option("--fifo-size", fifo_size, fifo_help)->check(CLI::Range(KELVANE_MIN_FIFO_SIZE, 1 << 30))->capture_default_str();
    command.add_option("--packet-length", packet_length,
                       "Bulk transfer length in bytes; default: chosen from the camera's line rate")
        ->check(CLI::Range(KELVANE_MIN_PACKET_LENGTH, 1 << 24));
}

namespace {

// Two cameras with serial numbers A1 and B2 give: 2 cameras are listed (index and serial number: 0
// "A1", 1 "B2").
std::string listed_cameras()
{
    const int count = ls_devicecount();
    if (count == 0)
        return "no camera is listed";
    std::string serials;
    for (int i = 0; i < count; ++i)
        serials += (i ? ", " : "") + std::to_string(i) + " \"" + ls_getserialnumber(i) + "\"";
    return (count == 1 ? std::string("1 camera is listed") : std::to_string(count) + " cameras are listed") +
           " (index and serial number: " + serials + ")";
}

// The explanation of a failed open, with what the device list and the USB bus show. A
// camera that the user may not open is left out of the list, so an empty list often means
// missing access rights rather than a missing camera.
std::string explain_open(int code)
{
    const auto attached = attached_cameras();
    const std::string unlisted = unlisted_explanation(ls_devicecount(), attached);
    switch (code) {
    case KQ_ERR_NO_DEVICES_ATTACHED:
        // What the bus shows takes precedence; the general text of the table is the fallback when
        // there is nothing to say about unlisted cameras.
        return unlisted.empty() ? explain(code) : unlisted;
    case KQ_ERR_DEVICE_INDEX_OUT_OF_RANGE:
    case KQ_ERR_SERIAL_NUM_NOT_FOUND:
        return explanation(std::string(code == KQ_ERR_SERIAL_NUM_NOT_FOUND
                                           ? "no listed camera has this serial number (it must match exactly)"
                                           : "no listed camera has this index") +
                               ": " + listed_cameras(),
                           "`kelvane list` shows the cameras") +
               unlisted;
    case -3:  // LIBUSB_ERROR_ACCESS
        return explanation("you may not open the camera's USB device node (no udev rule gives you access)",
                           udev_advice());
    default:
        return explain(code);
    }
}

// "opening camera 0", "opening camera with serial number \"S\""
std::string opening(const CameraSelection& selection)
{
    return selection.by_serial ? "opening camera with serial number \"" + selection.serial + "\""
                               : "opening camera " + std::to_string(selection.index);
}

} // namespace

// Returns the library's code without throwing. The index counts in the list made here, not in an
// earlier one.
int open_selected(const CameraSelection& selection)
{
    ls_enumdevices();
    return selection.by_serial ? ls_opendevicebyserial(selection.serial.c_str())
                               : ls_opendevicebyindex(selection.index);
}

int open_camera(const CameraSelection& selection)
{
    const int code = open_selected(selection);
    if (code != 0)
        throw Failure(describe(opening(selection), code) + explain_open(code));
    // Asks the library for the index, so a camera chosen by serial number gets its list index too.
    return ls_currentdeviceindex();
}

// When open_camera throws, the object never comes into being and its destructor does not run, so
// nothing is closed that was not opened.
OpenCamera::OpenCamera(const CameraSelection& selection)
    : selection_(selection), index_(open_camera(selection)), open_(true)
{
}

int open_camera_again(const CameraSelection& selection, int packet_length)
{
    // Must come first: the library refuses a new transfer length while a camera is open
    // (KQ_ERR_DEVICE_ACTIVE).
    ls_closedevice();
    check(ls_setpacketlength(packet_length), "setting the bulk transfer length");
    return open_camera(selection);
}

void OpenCamera::reopen(int packet_length)
{
    // Cleared before the attempt, so that if a step throws, the destructor does not close a camera
    // that is no longer open.
    open_ = false;
    index_ = open_camera_again(selection_, packet_length);
    open_ = true;
}

OpenCamera::~OpenCamera()
{
    close();
}

int OpenCamera::close()
{
    if (!open_)
        return 0;
    // Cleared before the library call, so a close that fails is not tried again. A caller that
    // wants the result calls close itself; the destructor then finds nothing left to do.
    open_ = false;
    return ls_closedevice();
}

} // namespace kelvane_tool
