/*
 * Adapts the capture's OutputSet to the view's recorder interface. Each recorder holds a set with
 * exactly one HDF5 output: begin() starts it and hands over the metadata, take() passes the raw
 * bytes on, and finish() turns that output's result into a RecordEnd.
 */
#include "commands/view_recorder.h"

#include "outputs/output_registry.h"

namespace kelvane_tool {

ViewRecorder::ViewRecorder(const std::string& path, int pixels, const SpectraSetup& spectra) : outputs_(pixels)
{
    OutputOptions options;
    options.pixels = pixels;
    outputs_.add(find_output_format("hdf5")->make(path, options));
    outputs_.process_spectra(spectra);
}

void ViewRecorder::begin(const nlohmann::ordered_json& metadata)
{
    try {
        outputs_.begin({});
    } catch (...) {
        outputs_.cancel();  // the file this recording created goes
        throw;
    }
    outputs_.take_metadata(metadata);
}

void ViewRecorder::take(const std::uint8_t* data, std::size_t count, double host_time)
{
    outputs_.take(data, count, host_time);
}

bool ViewRecorder::failed() const
{
    // With a single output in the set, "all failed" means that this file failed.
    return outputs_.all_failed();
}

kelvane_view::RecordEnd ViewRecorder::finish(const std::string& end_reason)
{
    const std::vector<OutputResult> files = outputs_.finish(end_reason);
    // The constructor added one output, so the first result is the only one.
    const OutputResult& file = files.at(0);
    return {file.state == OutputResult::State::written, file.lines, file.description};
}

std::unique_ptr<kelvane_view::Recorder> ViewRecorder::make(const std::string& path, int pixels,
                                                          const SpectraSetup& spectra)
{
    return std::make_unique<ViewRecorder>(path, pixels, spectra);
}

} // namespace kelvane_tool
