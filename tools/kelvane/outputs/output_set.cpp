/*
 * Fans one capture out to its outputs. Each chunk goes to them first as bytes, then as the lines
 * it completes, each line followed by the spectrum it may finish. Spectra are made once and shared
 * by the outputs; without process_spectra() no output gets any.
 */
#include "outputs/output_set.h"

#include "outputs/output_registry.h"

#include <algorithm>

namespace kelvane_tool {

void OutputSet::begin(const std::set<std::string>& existing)
{
    // Pass 0 is a new file, 1 an existing one whose format writes in begin(), 2 the rest,
    // including a format without a registry row.
    const auto pass = [&existing](const Output& out) {
        if (existing.count(out.path()) == 0)
            return 0;
        const OutputFormat* format = find_output_format(out.format());
        return format != nullptr && format->begin_writes ? 1 : 2;
    };
    for (const int current : {0, 1, 2})
        for (auto& out : outputs_)
            if (pass(*out) == current)
                out->begin();
}

void OutputSet::cancel()
{
    for (auto& out : outputs_)
        out->cancel();
}

void OutputSet::process_spectra(const SpectraSetup& setup)
{
    spectra_ = std::make_unique<SpectrumStage>(setup);
    for (auto& out : outputs_)
        out->plan_spectra(setup);
}

void OutputSet::take_metadata(const nlohmann::ordered_json& metadata)
{
    for (auto& out : outputs_)
        out->take_metadata(metadata);
}

void OutputSet::take(const std::uint8_t* data, std::size_t count, double host_time)
{
    for (auto& out : outputs_) {
        out->read_at(host_time);
        out->take_bytes(data, count);
    }
    lines_.feed(data, count, [this](const std::uint16_t* samples) {
        for (auto& out : outputs_)
            out->take_line(samples);
        if (spectra_ && spectra_->add_line(samples))
            for (auto& out : outputs_)
                out->take_spectrum(spectra_->spectrum());
    });
}

bool OutputSet::all_failed() const
{
    // all_of is true for an empty list, so without this test a capture with no outputs would count
    // as failed.
    return !outputs_.empty() &&
           std::all_of(outputs_.begin(), outputs_.end(), [](const auto& out) { return out->failed(); });
}

std::vector<OutputResult> OutputSet::finish(const std::string& end_reason)
{
    std::vector<OutputResult> results;
    for (auto& out : outputs_) {
        out->take_end_reason(end_reason);
        results.push_back(out->finish());
    }
    return results;
}

} // namespace kelvane_tool
