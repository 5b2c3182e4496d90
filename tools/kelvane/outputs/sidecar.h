// The JSON file beside a raw or CSV capture, FILE.json: what the file holds (format, sample
// layout, lines, bytes) and the camera's and the capture's metadata, the same values an HDF5
// capture keeps as attributes.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace kelvane_tool {

class Sidecar {
public:
    // data_path: the capture file the sidecar describes.
    explicit Sidecar(std::string data_path) : data_path_(std::move(data_path)) {}

    void describe(const nlohmann::ordered_json& metadata) { metadata_ = metadata; }

    // Writes data_path + ".json" with contents (entries about the file) followed by the
    // metadata; throws a Failure when it cannot be written, after removing the file if this
    // call created it. Standard output has no sidecar.
    void write(nlohmann::ordered_json contents) const;

    std::string path() const { return data_path_ + ".json"; }

private:
    std::string data_path_;
    nlohmann::ordered_json metadata_ = nlohmann::ordered_json::object();
};

} // namespace kelvane_tool
