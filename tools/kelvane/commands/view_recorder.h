// The view's recorder: the capture's own HDF5 output (outputs/), fed from the view's camera
// thread, so that a recording made with the Record button is the file `kelvane capture -o
// FILE.h5` writes.
#pragma once

#include "outputs/output_set.h"
#include "view/Recorder.h"

namespace kelvane_tool {

class ViewRecorder : public kelvane_view::Recorder {
public:
    // Opens path (HDF5, without emptying it) for the lines and the spectra made of them as
    // `spectra` says; throws a Failure with the reason.
    ViewRecorder(const std::string& path, int pixels, const SpectraSetup& spectra);

    void begin(const nlohmann::ordered_json& metadata) override;
    void take(const std::uint8_t* data, std::size_t count, double host_time) override;
    bool failed() const override;
    kelvane_view::RecordEnd finish(const std::string& end_reason) override;

    static std::unique_ptr<kelvane_view::Recorder> make(const std::string& path, int pixels,
                                                        const SpectraSetup& spectra);

private:
    OutputSet outputs_;
};

} // namespace kelvane_tool
