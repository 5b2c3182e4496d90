#pragma once

#include <string>

namespace kelvane_gst {

// The line length that a camera's file gives, found by its serial as the kelvane tool finds it
// ($XDG_CONFIG_HOME/kelvane/cameras/SERIAL.json, then /etc/kelvane/cameras/SERIAL.json) and read
// by libkelvane-spectra, the reader that the tool and the Python package share.
struct CameraFileLength {
    std::string path;   // the file found; empty when there is none
    int pixels = 0;     // 0: no file, or a file without a line length
    std::string error;  // a file that cannot be read or is damaged: the reason, naming it

    // A length above max_pixels is an error, as a damaged file is.
    static CameraFileLength find(const std::string& serial, int max_pixels);
};

} // namespace kelvane_gst
