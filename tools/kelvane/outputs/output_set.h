// The outputs of one capture, fed together. The data flows one way: the bytes read from the
// stream go to every output as they arrive, and the line assembler hands each output the
// complete lines they finish.
#pragma once

#include "camera/line_assembler.h"
#include "outputs/output.h"
#include "outputs/spectrum_stage.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kelvane_tool {

class OutputSet {
public:
    explicit OutputSet(int pixels) : lines_(pixels) {}

    void add(std::unique_ptr<Output> output) { outputs_.push_back(std::move(output)); }

    // Begins the outputs in the order that puts existing files last: first those whose files
    // the capture created, then existing files whose begin() writes a structure (HDF5: a
    // full disk can refuse it), then the other existing files, which are only emptied. An
    // output that cannot begin so fails the start before an existing file that others hold
    // is emptied.
    void begin(const std::set<std::string>& existing);
    // The capture did not start: every output lets go of its file (output.h, cancel()).
    void cancel();

    // The capture makes processed spectra: each output is told before begin(), and from then
    // on every complete line also goes through the one processing chain, whose spectra go to
    // every output. Throws std::invalid_argument for options that do not fit together.
    void process_spectra(const SpectraSetup& setup);

    void take_metadata(const nlohmann::ordered_json& metadata);
    // Bytes that left the ring buffer at host_time (seconds since 1970-01-01 UTC).
    void take(const std::uint8_t* data, std::size_t count, double host_time);

    // With outputs given and none of them still writing, the capture has nowhere to go.
    bool all_failed() const;
    // Completes every output; what became of each, in the order they were added.
    // Gives each output the capture's end reason, then completes it.
    std::vector<OutputResult> finish(const std::string& end_reason);

private:
    std::vector<std::unique_ptr<Output>> outputs_;
    LineAssembler lines_;
    std::unique_ptr<SpectrumStage> spectra_;
};

} // namespace kelvane_tool
