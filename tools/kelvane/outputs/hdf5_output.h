// HDF5 output: the line data as a dataset, the camera's and the capture's metadata as
// attributes.
#pragma once

#include "outputs/output.h"

namespace kelvane_tool {

// Throws a UsageError for standard output, which cannot hold an HDF5 file.
std::unique_ptr<Output> make_hdf5_output(const std::string& path, const OutputOptions& options);

} // namespace kelvane_tool
