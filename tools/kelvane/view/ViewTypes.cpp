#include "ViewTypes.h"

#include <limits>

namespace kelvane_view {

const char* state_name(StreamState state)
{
    switch (state) {
    case StreamState::starting: return "starting";
    case StreamState::streaming: return "streaming";
    case StreamState::stalled: return "stalled";
    case StreamState::lost: return "camera lost";
    }
    return "?";
}

std::vector<float> shown_values(const kelvane_spectra::Spectrum& spectrum)
{
    std::vector<float> out(spectrum.values.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = i < spectrum.invalid.size() && spectrum.invalid[i] ? std::numeric_limits<float>::quiet_NaN()
                                                                     : static_cast<float>(spectrum.values[i]);
    return out;
}

kelvane_spectra::ChainOptions counts_chain(std::size_t pixels)
{
    kelvane_spectra::ChainOptions o;
    o.pixels = pixels;
    return o;
}

} // namespace kelvane_view
