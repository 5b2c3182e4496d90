// One binary WebSocket message per frame, little-endian:
//   uint32 header length H, H bytes of JSON header, zero padding to a multiple of 4;
//   uint16 latest[P], padding to 4; float32 mean[P]; uint16 rows[R][P].
// The header: {"seq","last_line","arrival_ms","sent_ms","average","pixels",
//              "rows":[{"first","count","marker"}...]} (rows newest last).
#pragma once

#include "ViewTypes.h"

#include <QByteArray>

#include <vector>

namespace kelvane_view {

QByteArray encode_frame(const Frame& newest, const std::vector<const WaterfallRow*>& rows, int pixels);

} // namespace kelvane_view
