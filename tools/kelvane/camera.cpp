#include "camera.h"

#include "errors.h"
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

OpenCamera::OpenCamera(const CameraSelection& selection)
{
    ls_enumdevices();
    if (selection.by_serial) {
        check(ls_opendevicebyserial(selection.serial.c_str()),
              "opening camera with serial number \"" + selection.serial + "\"");
    } else {
        check(ls_opendevicebyindex(selection.index),
              "opening camera " + std::to_string(selection.index));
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
    open_ = false;
    return ls_closedevice();
}

} // namespace kelvane_tool
