// The view's figures as JSON (the page and /api/status) and as Prometheus text (/metrics).
#pragma once

#include "ViewTypes.h"

#include <nlohmann/json.hpp>

#include <string>

namespace kelvane_view {

struct ServerFigures {
    int pages = 0;                        // WebSocket pages connected
    unsigned long long frames_sent = 0;   // to all pages
    unsigned long long frames_skipped = 0;  // not sent to a page that had not caught up
};

nlohmann::json settings_json(const CameraSettings& settings);
nlohmann::json camera_json(const CameraInfo& camera);
nlohmann::json status_json(const CameraInfo& camera, const CameraSettings& settings, const StreamStats& stats,
                           const ServerFigures& server);
std::string metrics_text(const CameraInfo& camera, const StreamStats& stats, const ServerFigures& server);

} // namespace kelvane_view
