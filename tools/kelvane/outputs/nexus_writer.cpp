/*
 * Turns JSON values into HDF5 attributes and one-value datasets, and reserves datasets whose value
 * arrives later. Both attribute() and value() go through write_value(), which picks text or
 * numbers, builds the matching types and dataspace, and hands them to store() for the
 * create-and-write step. The reserved kind works in two steps: empty_text() or zero_count() makes
 * the dataset through allocated_now(), and text() or count() later overwrites its content through
 * the handle that was returned. The writer keeps no state but the path, which goes into the
 * failure messages.
 */
#include "outputs/nexus_writer.h"

#include <algorithm>
#include <cstring>

namespace kelvane_tool {
namespace {

// A JSON value as HDF5 stores it: a string, or numbers as unsigned, signed or floating
// point 64-bit values, scalar or a list.
struct Values {
    // numbers() fills just one of the three lists, and the types below describe that one.
    std::vector<std::uint64_t> u;
    std::vector<std::int64_t> s;
    std::vector<double> d;
    hid_t file_type = H5I_INVALID_HID;
    hid_t memory_type = H5I_INVALID_HID;
    // Points into the filled list, so it is valid only while that list lives. Moving a Values
    // keeps the buffer and the pointer good; a copy would still point into the original's list.
    const void* data = nullptr;
};

// Spreads value into items, a scalar becoming one item, and tells whether all of them are numbers.
// items must come in empty, as a scalar is appended.
bool holds_numbers(const nlohmann::ordered_json& value, std::vector<nlohmann::ordered_json>& items)
{
    if (value.is_array())
        items.assign(value.begin(), value.end());
    else
        items.push_back(value);
    // all_of is true for an empty list, so the emptiness test comes first: [] has no number to
    // choose a type from and is stored as text.
    return !items.empty() && std::all_of(items.begin(), items.end(), [](const auto& v) { return v.is_number(); });
}

// Picks one type that suits the whole list: [1, 2] becomes unsigned, [1, -2] signed, and [1, 2.5]
// floating point. items must hold numbers only, which holds_numbers() has checked.
Values numbers(const std::vector<nlohmann::ordered_json>& items)
{
    Values v;
    const bool all_unsigned = std::all_of(items.begin(), items.end(), [](const auto& i) { return i.is_number_unsigned(); });
    // In this JSON library is_number_integer() is also true for unsigned values, so a mix of
    // signed and unsigned items counts as integer here. all_unsigned therefore has to be tested
    // first below.
    const bool all_integer = std::all_of(items.begin(), items.end(), [](const auto& i) { return i.is_number_integer(); });
    for (const auto& i : items) {
        if (all_unsigned)
            v.u.push_back(i.get<std::uint64_t>());
        else if (all_integer)
            v.s.push_back(i.get<std::int64_t>());
        else
            v.d.push_back(i.get<double>());
    }
    // The data pointer is taken only now, after the last push_back, since a growing vector moves
    // its buffer. The file types are fixed as little-endian while the memory types follow the
    // host; HDF5 converts between them on writing.
    if (all_unsigned)
        v.file_type = H5T_STD_U64LE, v.memory_type = H5T_NATIVE_UINT64, v.data = v.u.data();
    else if (all_integer)
        v.file_type = H5T_STD_I64LE, v.memory_type = H5T_NATIVE_INT64, v.data = v.s.data();
    else
        v.file_type = H5T_IEEE_F64LE, v.memory_type = H5T_NATIVE_DOUBLE, v.data = v.d.data();
    return v;
}

// size is a length in bytes, or H5T_VARIABLE for strings of any length. The predefined H5T_C_S1
// cannot be changed, hence the copy.
Hdf5Handle utf8_string_type(const std::string& what, std::size_t size)
{
    Hdf5Handle type = hdf5_made(H5Tcopy(H5T_C_S1), H5Tclose, what);
    if (H5Tset_size(type.get(), size) < 0 || H5Tset_cset(type.get(), H5T_CSET_UTF8) < 0)
        hdf5_failure(what);
    return type;
}

// Makes the attribute or the dataset name at location and writes data into it.
void store(hid_t location, const std::string& name, hid_t file_type, hid_t memory_type, hid_t space,
           const void* data, bool as_dataset, const std::string& what)
{
    // HDF5 has separate calls for datasets and attributes, but both take the same types, dataspace
    // and data. Creation fails if location already has an object of that name.
    if (as_dataset) {
        Hdf5Handle dataset = hdf5_made(H5Dcreate2(location, name.c_str(), file_type, space, H5P_DEFAULT,
                                                  H5P_DEFAULT, H5P_DEFAULT),
                                       H5Dclose, what);
        if (H5Dwrite(dataset.get(), memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0)
            hdf5_failure(what);
        return;
    }
    Hdf5Handle attribute =
        hdf5_made(H5Acreate2(location, name.c_str(), file_type, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose, what);
    if (H5Awrite(attribute.get(), memory_type, data) < 0)
        hdf5_failure(what);
}

} // namespace

Hdf5Handle NexusWriter::group(hid_t parent, const std::string& name, const char* nx_class) const
{
    const std::string what = "cannot create the group \"" + name + "\" in " + path_;
    Hdf5Handle made = hdf5_made(H5Gcreate2(parent, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose, what);
    // The class goes through the same path as other attributes, as a variable-length UTF-8 string.
    attribute(made.get(), "NX_class", nx_class);
    return made;
}

void NexusWriter::attribute(hid_t location, const std::string& name, const nlohmann::ordered_json& value) const
{
    write_value(location, name, value, false, "cannot store the attribute \"" + name + "\" in " + path_);
}

void NexusWriter::value(hid_t location, const std::string& name, const nlohmann::ordered_json& value,
                        const std::string& units) const
{
    write_value(location, name, value, true, "cannot store \"" + name + "\" in " + path_);
    if (!units.empty()) {
        const std::string what = "cannot store the units of \"" + name + "\" in " + path_;
        // store() keeps its dataset handle to itself, so the new dataset is opened again by name
        // to attach the units.
        Hdf5Handle dataset = hdf5_made(H5Dopen2(location, name.c_str(), H5P_DEFAULT), H5Dclose, what);
        attribute(dataset.get(), "units", units);
    }
}

void NexusWriter::write_value(hid_t location, const std::string& name, const nlohmann::ordered_json& value,
                              bool as_dataset, const std::string& what) const
{
    std::vector<nlohmann::ordered_json> items;
    if (!holds_numbers(value, items)) {
        // A string is taken as it is, because dump() would put quotes around it. What is neither a
        // string nor numbers is stored as its JSON text: true becomes "true", and a mixed list [1,
        // "a"] becomes [1,"a"].
        const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
        Hdf5Handle type = utf8_string_type(what, H5T_VARIABLE);
        Hdf5Handle space = hdf5_made(H5Screate(H5S_SCALAR), H5Sclose, what);
        const char* data = text.c_str();
        // For variable-length strings HDF5 expects an array of char pointers, so it gets the
        // address of the pointer, not the characters. text has to live until this call returns.
        store(location, name, type.get(), type.get(), space.get(), &data, as_dataset, what);
        return;
    }
    const Values v = numbers(items);
    const hsize_t n = items.size();
    // The shape follows the JSON value and not the item count: 5 is stored as a scalar, [5] as a
    // list of length one.
    Hdf5Handle space =
        hdf5_made(value.is_array() ? H5Screate_simple(1, &n, nullptr) : H5Screate(H5S_SCALAR), H5Sclose, what);
    store(location, name, v.file_type, v.memory_type, space.get(), v.data, as_dataset, what);
}

void NexusWriter::text_list_attribute(hid_t location, const std::string& name,
                                      const std::vector<std::string>& texts) const
{
    const std::string what = "cannot store the attribute \"" + name + "\" in " + path_;
    // These pointers borrow from texts, which stays alive for the whole call.
    std::vector<const char*> data;
    for (const auto& t : texts)
        data.push_back(t.c_str());
    Hdf5Handle type = utf8_string_type(what, H5T_VARIABLE);
    const hsize_t n = data.size();
    Hdf5Handle space = hdf5_made(H5Screate_simple(1, &n, nullptr), H5Sclose, what);
    store(location, name, type.get(), type.get(), space.get(), data.data(), false, what);
}

Hdf5Handle NexusWriter::allocated_now(hid_t location, const std::string& name, hid_t type) const
{
    const std::string what = "cannot create \"" + name + "\" in " + path_;
    Hdf5Handle space = hdf5_made(H5Screate(H5S_SCALAR), H5Sclose, what);
    Hdf5Handle create = hdf5_made(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, what);
    // Early allocation reserves the storage when the dataset is created, and the fill time makes
    // HDF5 write the default fill value, zeros, into it at that moment. The dataset thus reads as
    // an empty string or 0 before its first real write, and that write replaces bytes in place.
    if (H5Pset_alloc_time(create.get(), H5D_ALLOC_TIME_EARLY) < 0 ||
        H5Pset_fill_time(create.get(), H5D_FILL_TIME_ALLOC) < 0)
        hdf5_failure(what);
    return hdf5_made(H5Dcreate2(location, name.c_str(), type, space.get(), H5P_DEFAULT, create.get(), H5P_DEFAULT),
                     H5Dclose, what);
}

Hdf5Handle NexusWriter::empty_text(hid_t location, const std::string& name, std::size_t capacity) const
{
    const std::string what = "cannot create \"" + name + "\" in " + path_;
    Hdf5Handle type = utf8_string_type(what, capacity);
    // With null padding the text may use the full capacity, as no byte is kept for a terminator:
    // "abcd" fits a capacity of 4.
    if (H5Tset_strpad(type.get(), H5T_STR_NULLPAD) < 0)
        hdf5_failure(what);
    return allocated_now(location, name, type.get());
}

void NexusWriter::text(const Hdf5Handle& dataset, const std::string& text) const
{
    const std::string what = "writing " + path_ + " failed";
    Hdf5Handle type = hdf5_made(H5Dget_type(dataset.get()), H5Tclose, what);
    // The size comes from the dataset's own type, so it matches the capacity given to
    // empty_text(). A shorter text is filled up with zeros, which also clears what an earlier,
    // longer text left; a longer one is cut at the capacity, counted in bytes.
    std::vector<char> data(H5Tget_size(type.get()), '\0');
    std::memcpy(data.data(), text.data(), std::min(text.size(), data.size()));
    if (H5Dwrite(dataset.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()) < 0)
        hdf5_failure(what);
}

Hdf5Handle NexusWriter::zero_count(hid_t location, const std::string& name) const
{
    return allocated_now(location, name, H5T_STD_U64LE);
}

void NexusWriter::count(const Hdf5Handle& dataset, std::uint64_t value) const
{
    // The value is passed in the host's byte order, and HDF5 converts it to the little-endian type
    // that zero_count() chose.
    if (H5Dwrite(dataset.get(), H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, &value) < 0)
        hdf5_failure("writing " + path_ + " failed");
}

} // namespace kelvane_tool
