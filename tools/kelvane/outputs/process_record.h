// How a capture's processed spectra were made, as the NXprocess group /entry/process of its
// HDF5 file: fields for a reader (quantity, averaging, boxcar, peaks, the dark and the
// reference with their origin, time and settings, the nonlinearity, the calibration's
// coefficients, RMS, date and lamp), and the records `kelvane spectrum` saves, as JSON.
#pragma once

#include "outputs/nexus_writer.h"
#include "outputs/spectrum_stage.h"

namespace kelvane_tool {

// Makes /entry/process under entry; throws a Failure naming the file when HDF5 refuses.
void write_process_record(const NexusWriter& nexus, hid_t entry, const SpectraSetup& setup);

} // namespace kelvane_tool
