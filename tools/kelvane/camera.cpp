/*
 * Adds the options that pick a camera and holds the chosen one open for the lifetime of an
 * OpenCamera object. The parsed CameraSelection decides whether the constructor opens by serial
 * number or by list index, after it has enumerated the devices. The destructor closes what is
 * still open.
 */
#include "camera.h"

#include "errors.h"
#include "kelvane.h"

namespace kelvane_tool {

void add_selection_options(CLI::App& command, CameraSelection& selection)
{
    auto* index = command.add_option("-i,--index", selection.index,
                                     "Camera by list index (see `kelvane list`); default: 0")
                      ->check(CLI::NonNegativeNumber);
    // The callback runs during parsing and holds a reference, so selection must live until then.
    auto* serial = command.add_option("-s,--serial", selection.serial, "Camera by serial number")
                       ->each([&selection](const std::string&) { selection.by_serial = true; });
    index->excludes(serial);
}

namespace {

// A camera that the user may not open is left out of the list, so an empty list often
// means missing access rights rather than a missing camera.
void check_open(int code, const std::string& what)
{
    if (code == KQ_ERR_NO_DEVICES_ATTACHED)
        throw Failure(describe(what, code) +
                      "\nkelvane: no camera is listed: is it plugged in, and may you open it? "
                      "(a camera without access rights is not listed; see the udev rule in the README)");
    check(code, what);
}

} // namespace

OpenCamera::OpenCamera(const CameraSelection& selection)
{
    ls_enumdevices();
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

int OpenCamera::close()
{
    if (!open_)
        return 0;
    // Cleared before the call, so the destructor does not close again after an explicit close().
    // Callers who need the result code must call close() themselves.
    open_ = false;
    return ls_closedevice();
}

} // namespace kelvane_tool
