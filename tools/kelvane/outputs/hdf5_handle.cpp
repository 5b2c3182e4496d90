#include "outputs/hdf5_handle.h"

#include "camera/errors.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kelvane_tool {
namespace {

// HDF5 keeps the reason of a failure on its error stack, the system's own message (a full
// disk, say) at the bottom, in the description of the failed read or write.
herr_t note_reason(unsigned, const H5E_error2_t* error, void* found)
{
    const std::string text = error->desc != nullptr ? error->desc : "";
    auto& reason = *static_cast<std::string*>(found);
    const std::string marker = "error message = '";
    if (const auto at = text.find(marker); at != std::string::npos) {
        const auto from = at + marker.size();
        reason = text.substr(from, text.find('\'', from) - from);
    } else if (reason.empty()) {
        reason = text;
    }
    return 0;
}

// A close that failed leaves HDF5 unable to shut down at exit (it crashes there); the
// library is then left as it is when the process ends.
bool close_failed = false;

void shut_hdf5_down()
{
    if (!close_failed)
        H5close();
}

} // namespace

void hdf5_failure(const std::string& what)
{
    const int error = errno;
    std::string reason;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, note_reason, &reason);
    if (reason.empty())
        reason = error != 0 ? std::strerror(error) : "HDF5 failed";
    throw Failure(what + ": " + reason);
}

Hdf5Handle hdf5_made(hid_t id, Hdf5Handle::Closer close, const std::string& what)
{
    if (id < 0)
        hdf5_failure(what);
    return Hdf5Handle(id, close);
}

void prepare_hdf5()
{
    static const bool prepared = [] {
        H5dont_atexit();
        std::atexit(shut_hdf5_down);
        return true;
    }();
    (void)prepared;
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

void note_hdf5_close_failed()
{
    close_failed = true;
}

} // namespace kelvane_tool
