/*
 * Maps each stream state to a static string, which callers never free; values outside the
 * enumeration give "?".
 */
#include "ViewTypes.h"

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

} // namespace kelvane_view
