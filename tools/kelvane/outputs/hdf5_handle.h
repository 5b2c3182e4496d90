// HDF5 identifiers that close themselves, and the failures of HDF5 calls as Failures that
// name what could not be done and the reason HDF5 (or the system below it) gives.
#pragma once

#include <hdf5.h>

#include <string>
#include <utility>

namespace kelvane_tool {

// One HDF5 identifier, closed with its own function when the holder goes.
class Hdf5Handle {
public:
    using Closer = herr_t (*)(hid_t);
    Hdf5Handle() = default;
    Hdf5Handle(hid_t id, Closer close) : id_(id), close_(close) {}
    Hdf5Handle(Hdf5Handle&& other) noexcept : id_(other.id_), close_(other.close_) { other.id_ = H5I_INVALID_HID; }
    Hdf5Handle& operator=(Hdf5Handle&& other) noexcept
    {
        std::swap(id_, other.id_);
        std::swap(close_, other.close_);
        return *this;
    }
    ~Hdf5Handle() { reset(); }
    // Closes now; false when HDF5 reports that the close failed.
    bool reset()
    {
        const hid_t id = std::exchange(id_, H5I_INVALID_HID);
        return id < 0 || close_(id) >= 0;
    }
    hid_t get() const { return id_; }

private:
    hid_t id_ = H5I_INVALID_HID;
    Closer close_ = nullptr;
};

// Throws a Failure: what, and the reason HDF5 gives (the system's message when there is one).
[[noreturn]] void hdf5_failure(const std::string& what);

// Handle of a new object, or a Failure naming what could not be made.
Hdf5Handle hdf5_made(hid_t id, Hdf5Handle::Closer close, const std::string& what);

// Once per process, before the first HDF5 call: HDF5 reports failures as return values only
// (no printing), and shuts down at exit unless a close failed (it crashes there then).
void prepare_hdf5();
void note_hdf5_close_failed();

} // namespace kelvane_tool
