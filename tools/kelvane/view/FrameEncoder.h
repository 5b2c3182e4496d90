// One binary WebSocket message per frame, little-endian:
//   uint32 header length H, H bytes of JSON header, zero padding to a multiple of 4;
//   float32 latest[P]; float32 mean[P]; uint8 latest_saturated[P]; uint8 mean_saturated[P];
//   zero padding to a multiple of 4; float32 rows[R][P].
// Every value is the quantity shown (ViewProcessing): counts as the camera sent them with
// quantity "counts", NaN where the quantity has no value. A saturation mark is 1 where the
// pixel was at full scale (in any line of the mean).
// The header: {"seq","last_line","arrival_ms","sent_ms","average","pixels","quantity","unit",
//              "peaks":[{"pixel","wavelength_nm"|null,"fwhm_pixels","fwhm_nm"|null,"height",
//                        "saturated"}...] (of the mean),
//              "rows":[{"first","count","marker"}...]} (rows newest last).
//
// The page keeps these as kv.latest, kv.mean, kv.latestSaturated, kv.meanSaturated, the rows'
// samples, and kv.quantity, kv.unit, kv.peaks. With every status message (StatusReport) it
// keeps the status's "axis" ({"wavelength_nm": [P] | null, "calibration": {...} | null}),
// "processing" ({"quantity", "asked", "unit", "average", "boxcar", "peaks", "dark",
// "reference", "problem", "quantities"}) and "recording" ({"active", "file",
// "lines_written", "error"}) as kv.axis, kv.processing and kv.recording.
#pragma once

#include "ViewTypes.h"

#include <QByteArray>

#include <vector>

namespace kelvane_view {

QByteArray encode_frame(const Frame& newest, const std::vector<const WaterfallRow*>& rows, int pixels);

} // namespace kelvane_view
