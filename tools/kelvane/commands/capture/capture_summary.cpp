/*
 * Reports a finished capture and turns it into the process's exit status. run_capture closes the
 * camera and finishes the outputs first, because the file results shown here exist only after
 * that. The summary goes to the stream the caller picks, as JSON or as text, while the closing
 * message goes to stderr. The exit status weighs two things: how the loop ended and whether an
 * output failed.
 */
#include "commands/capture/capture_summary.h"

#include "camera/exit_codes.h"
#include "camera/format.h"

#include <algorithm>
#include <map>

namespace kelvane_tool {

// The name is also handed to the outputs when they finish and is the "ended" value of the JSON, so
// a changed word reaches readers of both. An Ending without an entry in the map makes at() throw,
// so a new one needs its name here.
const char* ending_name(Ending e)
{
    static const std::map<Ending, const char*> names = {{Ending::complete, "complete"},
                                                        {Ending::interrupted, "interrupted"},
                                                        {Ending::terminated, "terminated"},
                                                        {Ending::camera_lost, "camera lost"},
                                                        {Ending::stalled, "no data"},
                                                        {Ending::outputs_failed, "every output failed"}};
    return names.at(e);
}

void print_summary(std::FILE* out, const CaptureOptions& o, const CaptureResult& r, const std::vector<OutputResult>& files,
                   const nlohmann::ordered_json& metadata)
{
    // Guards the division when no time has passed. 4000000 bytes in 2 s give 2000000 bytes per
    // second.
    const double rate = r.state.elapsed > 0 ? r.state.bytes / r.state.elapsed : 0;
    if (o.json) {
        // Made an array explicitly, so a capture without outputs prints an empty list and not
        // null.
        nlohmann::ordered_json entries = nlohmann::ordered_json::array();
        for (const auto& f : files) {
            nlohmann::ordered_json entry = {{"path", f.path},   {"format", f.format}, {"state", state_name(f.state)},
                                            {"bytes", f.bytes}, {"lines", f.lines}};
            // The description changes its meaning with the state: what the file holds when it was
            // written, otherwise why it was not. The key tells a reader which.
            entry[f.state == OutputResult::State::written ? "content" : "reason"] = f.description;
            entries.push_back(entry);
        }
        const nlohmann::ordered_json summary = {{"ended", ending_name(r.ending)},
                                        {"pixels", o.pixels},
                                        {"lines", r.state.lines},
                                        {"bytes", r.state.bytes},
                                        {"seconds", r.state.elapsed},
                                        {"bytes_per_second", rate},
                                        {"library_bytes_per_second", r.library_fps},
                                        {"packet_length", o.transfer.length},
                                        {"packet_length_choice", o.transfer.describe()},
                                        {"ring_buffer_size", o.fifo_size},
                                        {"ring_buffer_peak_fill", r.peak_fill},
                                        {"lines_dropped_after_settings", r.dropped_lines},
                                        {"files", entries},
                                        {"metadata", metadata}};
        std::fprintf(out, "%s\n", summary.dump(2).c_str());
        return;
    }
    // Lines are whole lines, while the bytes include a partial one after an early end: 4500 bytes
    // of 1000-pixel lines show as 2 lines. The last branch stands for a stall, so a new Ending
    // would be printed as "no data" unless it gets its own case.
    std::fprintf(out, "capture %s: %llu lines of %d pixels, %llu bytes in %.2f s\n",
                r.ending == Ending::complete || r.ending == Ending::interrupted || r.ending == Ending::terminated
                    ? ending_name(r.ending)
                : r.ending == Ending::camera_lost ? "ended, camera lost"
                : r.ending == Ending::outputs_failed ? "ended, every output failed" : "ended, no data",
                static_cast<unsigned long long>(r.state.lines), o.pixels,
                static_cast<unsigned long long>(r.state.bytes), r.state.elapsed);
    std::fprintf(out, "throughput: %s/s measured, %s/s reported by the library (ls_getfps)\n",
                human_bytes(rate).c_str(), human_bytes(r.library_fps).c_str());
    // The peak is a fraction, shown here as a percentage: 0.25 prints as 25.0%. The JSON keeps the
    // fraction.
    std::fprintf(out, "ring buffer: peak fill %.1f%% of %s\n", r.peak_fill * 100, human_bytes(o.fifo_size).c_str());
    std::fprintf(out, "transfer length: %s\n", o.transfer.describe().c_str());
    for (const auto& f : files) {
        if (f.state == OutputResult::State::written)
            std::fprintf(out, "%s: %s\n", f.path.c_str(), f.description.c_str());
        else
            std::fprintf(out, "%s: %s: %s\n", f.path.c_str(), state_name(f.state), f.description.c_str());
    }
}

int capture_exit_status(const CaptureResult& result, const std::vector<OutputResult>& files)
{
    // Only the failed state counts; an output in another unwritten state does not change the exit
    // status.
    const bool output_failed = std::any_of(files.begin(), files.end(), [](const OutputResult& f) {
        return f.state == OutputResult::State::failed;
    });
    switch (result.ending) {
    case Ending::complete:
        break;
    case Ending::interrupted:
        std::fprintf(stderr, "kelvane: capture interrupted; the files hold what arrived\n");
        // A failed output outranks the signal, so a script that sees the interrupted status knows
        // that no output was reported as failed.
        return output_failed ? kExitFailure : kExitInterrupted;
    case Ending::terminated:
        std::fprintf(stderr, "kelvane: capture terminated (SIGTERM); the files hold what arrived\n");
        return output_failed ? kExitFailure : kExitTerminated;
    case Ending::outputs_failed:
        std::fprintf(stderr, "kelvane: every output failed; the capture ended\n");
        return kExitFailure;
    // Camera lost and stalled come here; for both, the loop has filled in the problem text.
    default:
        std::fprintf(stderr, "kelvane: %s; the files hold what arrived\n", result.problem.c_str());
        return kExitFailure;
    }
    // Reached only by a complete capture: the planned end alone is not success if one output
    // failed on the way while others went on.
    if (output_failed) {
        std::fprintf(stderr, "kelvane: not every output was written (see the summary)\n");
        return kExitFailure;
    }
    return kExitSuccess;
}

} // namespace kelvane_tool
