#include "camera/open_camera.h"

#include "camera/camera_access.h"
#include "camera/errors.h"
#include "camera/format.h"
#include "camera/transfer_length.h"
#include "kelvane.h"

namespace kelvane_tool {

void add_selection_options(CLI::App& command, CameraSelection& selection)
{
    auto* index = command.add_option("-i,--index", selection.index,
                                     "Camera by list index (see `kelvane list`); default: 0")
                      ->check(CLI::NonNegativeNumber);
    auto* serial = command.add_option("-s,--serial", selection.serial, "Camera by serial number")
                       ->each([&selection](const std::string&) { selection.by_serial = true; });
    index->excludes(serial);
}

void add_stream_options(CLI::App& command, int& fifo_size, int& packet_length, const std::string& fifo_help)
{
    command.add_option("--fifo-size", fifo_size, fifo_help)->check(CLI::Range(1 << 20, 1 << 30))->capture_default_str();
    command.add_option("--packet-length", packet_length,
                       "Bulk transfer length in bytes; default: chosen from the camera's line rate")
        ->check(CLI::Range(kMinimumTransferLength, 1 << 24));
}

namespace {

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

void check_open(int code, const std::string& what)
{
    if (code != 0)
        throw Failure(describe(what, code) + explain_open(code));
}

} // namespace

OpenCamera::OpenCamera(const CameraSelection& selection) : selection_(selection)
{
    ls_enumdevices();
    open();
}

void OpenCamera::open()
{
    const CameraSelection& selection = selection_;
    if (selection.by_serial) {
        check_open(ls_opendevicebyserial(selection.serial.c_str()),
                   "opening camera with serial number \"" + selection.serial + "\"");
    } else {
        check_open(ls_opendevicebyindex(selection.index), "opening camera " + std::to_string(selection.index));
    }
    open_ = true;
    index_ = ls_currentdeviceindex();
}

OpenCamera::~OpenCamera()
{
    close();
}

void OpenCamera::reopen(int packet_length)
{
    close();
    check(ls_setpacketlength(packet_length), "setting the bulk transfer length");
    open();
}

int OpenCamera::close()
{
    if (!open_)
        return 0;
    open_ = false;
    return ls_closedevice();
}

// Refuses an integration time outside the catalogue's limits for the attached sensor. The
// library itself passes any value on to the camera.
void check_inttime(unsigned int inttime)
{
    unsigned short type = 0, word2 = 0;
    check(ls_getsensortype(&type, &word2, kTimeoutMs),
          "reading the sensor type to check the integration time (--force skips the check)");
    unsigned int shortest = 0, longest = 0;
    check(ls_getminmaxtime(type, &shortest, &longest),
          "looking up the integration-time limits of sensor type " + hex(type) +
              " (--force skips the check)");
    if (inttime < shortest || inttime > longest) {
        throw UsageError("integration time " + std::to_string(inttime) + " is outside the limits of sensor " +
                         ls_getsensorname(type) + " (" + hex(type) + "): " + std::to_string(shortest) +
                         " to " + std::to_string(longest));
    }
}

} // namespace kelvane_tool
