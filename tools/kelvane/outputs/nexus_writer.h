// Writes the small pieces of a NeXus file with the HDF5 C API: groups with their NeXus
// class, attributes and one-value datasets made from JSON values (a string, a number or a
// list of numbers), their @units, and datasets made now and written at the end of a capture
// (a file in single-writer/multiple-reader mode takes no new objects or attributes later,
// only new values). Every failure is a Failure that names the file and the object.
#pragma once

#include "outputs/hdf5_handle.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvane_tool {

class NexusWriter {
public:
    explicit NexusWriter(std::string path) : path_(std::move(path)) {}

    // A new group with @NX_class.
    Hdf5Handle group(hid_t parent, const std::string& name, const char* nx_class) const;
    // An attribute holding a string, a number or a list of numbers.
    void attribute(hid_t location, const std::string& name, const nlohmann::ordered_json& value) const;
    // An attribute holding a list of strings (such as NXdata's @axes).
    void text_list_attribute(hid_t location, const std::string& name, const std::vector<std::string>& texts) const;
    // A dataset holding one value (a string, a number or a list of numbers), with @units
    // unless units is empty.
    void value(hid_t location, const std::string& name, const nlohmann::ordered_json& value,
               const std::string& units = "") const;

    // An empty string of at most capacity bytes, its storage allocated now: written later
    // with text(), it adds nothing to the file's structure.
    Hdf5Handle empty_text(hid_t location, const std::string& name, std::size_t capacity) const;
    void text(const Hdf5Handle& dataset, const std::string& text) const;
    // An unsigned 64-bit count, 0 until written with count().
    Hdf5Handle zero_count(hid_t location, const std::string& name) const;
    void count(const Hdf5Handle& dataset, std::uint64_t value) const;

    const std::string& path() const { return path_; }

private:
    Hdf5Handle allocated_now(hid_t location, const std::string& name, hid_t type) const;
    void write_value(hid_t location, const std::string& name, const nlohmann::ordered_json& value, bool as_dataset,
                     const std::string& what) const;

    std::string path_;
};

} // namespace kelvane_tool
