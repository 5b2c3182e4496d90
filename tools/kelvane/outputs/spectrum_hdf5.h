// One spectrum as a NeXus HDF5 file: /entry (NXentry, the root's default) with the camera's
// serial, settings and the processing in /entry/instrument, and /entry/data (NXdata) with the
// values as its signal over the wavelength in nm (or the pixel when uncalibrated).
#pragma once

#include "SpectrumFile.h"

#include <nlohmann/json.hpp>

#include <string>

namespace kelvane_tool {

// Throws a Failure with the reason when the file cannot be written.
void write_spectrum_hdf5(const std::string& path, const kelvane_spectra::SpectrumFile& spectrum,
                         const nlohmann::json& peaks);

} // namespace kelvane_tool
