/*
 * Writes one spectrum into a fresh HDF5 file, from the root group down. Small helpers create the
 * attributes, texts and arrays, and Handles close the identifiers, also when a later step throws a
 * Failure. They close in reverse order of creation, so objects go before the file they are in. The
 * attributes default, signal and axes lead a NeXus reader to the data to plot.
 */
#include "outputs/spectrum_hdf5.h"

#include "camera/errors.h"

#include <hdf5.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kelvane_tool {

namespace {

// Closes an HDF5 handle when it goes out of scope.
class Handle {
public:
    // A negative id is HDF5's failure value. Throwing here means the destructor never runs, so an
    // invalid id is not closed.
    Handle(hid_t id, herr_t (*close)(hid_t), const std::string& what) : id_(id), close_(close)
    {
        if (id_ < 0)
            throw Failure("writing the spectrum failed: " + what);
    }
    ~Handle() { close_(id_); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    operator hid_t() const { return id_; }

private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

void text_attribute(hid_t object, const char* name, const std::string& value)
{
    Handle type(H5Tcopy(H5T_C_S1), H5Tclose, "a string type");
    // HDF5 refuses a string type of size 0, so an empty value is stored as one byte, the
    // terminator.
    H5Tset_size(type, value.empty() ? 1 : value.size());
    H5Tset_cset(type, H5T_CSET_UTF8);
    Handle space(H5Screate(H5S_SCALAR), H5Sclose, "a scalar space");
    Handle attribute(H5Acreate2(object, name, type, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose, name);
    if (H5Awrite(attribute, type, value.empty() ? "" : value.c_str()) < 0)
        throw Failure(std::string("writing the spectrum failed: attribute ") + name);
}

void text_dataset(hid_t group, const char* name, const std::string& value)
{
    Handle type(H5Tcopy(H5T_C_S1), H5Tclose, "a string type");
    H5Tset_size(type, value.empty() ? 1 : value.size());
    H5Tset_cset(type, H5T_CSET_UTF8);
    Handle space(H5Screate(H5S_SCALAR), H5Sclose, "a scalar space");
    Handle set(H5Dcreate2(group, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Dclose, name);
    if (H5Dwrite(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, value.empty() ? "" : value.c_str()) < 0)
        throw Failure(std::string("writing the spectrum failed: ") + name);
}

// type describes both the file and the memory side, so it must match T: H5T_NATIVE_INT for int.
template <class T>
void array_dataset(hid_t group, const char* name, hid_t type, const std::vector<T>& values, const char* units)
{
    const hsize_t n = values.size();
    Handle space(H5Screate_simple(1, &n, nullptr), H5Sclose, "a space");
    Handle set(H5Dcreate2(group, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Dclose, name);
    // An empty vector still gets its dataset, of length 0, but there is nothing to write.
    if (n && H5Dwrite(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0)
        throw Failure(std::string("writing the spectrum failed: ") + name);
    if (units)
        text_attribute(set, "units", units);
}

// Passes a failed create on as a negative id; the caller's Handle then throws with the full path.
hid_t group(hid_t parent, const char* name, const char* nx_class)
{
    const hid_t g = H5Gcreate2(parent, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    if (g >= 0)
        text_attribute(g, "NX_class", nx_class);
    return g;
}

} // namespace

void write_spectrum_hdf5(const std::string& path, const kelvane_spectra::SpectrumFile& s, const nlohmann::json& peaks)
{
    // Stops HDF5 from printing its own error stack; failures are reported through the exceptions.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    // Cleared so that a reason found after a failed create is not left over from an earlier call.
    errno = 0;
    const hid_t id = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    if (id < 0)
        throw Failure("cannot create " + path + (errno ? std::string(": ") + std::strerror(errno) : ""));
    Handle file(id, H5Fclose, path);
    text_attribute(file, "default", "entry");
    Handle entry(group(file, "entry", "NXentry"), H5Gclose, "/entry");
    text_attribute(entry, "default", "data");
    text_dataset(entry, "start_time", s.time);
    Handle instrument(group(entry, "instrument", "NXinstrument"), H5Gclose, "/entry/instrument");
    Handle detector(group(instrument, "detector", "NXdetector"), H5Gclose, "/entry/instrument/detector");
    text_dataset(detector, "serial_number", s.serial);
    text_dataset(detector, "settings", s.settings.dump());
    text_dataset(detector, "processing", s.processing.dump());
    text_dataset(detector, "calibration", s.calibration.dump());
    text_dataset(detector, "peaks", peaks.dump());
    Handle data(group(entry, "data", "NXdata"), H5Gclose, "/entry/data");
    // 2048 values with 2048 wavelengths are calibrated; with no wavelengths, the pixel becomes the
    // axis and no wavelength_nm is written. Two empty lists match in size too, hence the second
    // test.
    const bool calibrated = s.wavelengths_nm.size() == s.values.size() && !s.values.empty();
    text_attribute(data, "signal", "values");
    text_attribute(data, "axes", calibrated ? "wavelength_nm" : "pixel");
    const std::string quantity = s.processing.value("quantity", std::string("counts"));
    array_dataset(data, "values", H5T_NATIVE_DOUBLE, s.values, quantity == "counts" ? "counts" : nullptr);
    std::vector<int> pixel(s.values.size());
    for (std::size_t i = 0; i < pixel.size(); ++i)
        pixel[i] = static_cast<int>(i);
    array_dataset(data, "pixel", H5T_NATIVE_INT, pixel, nullptr);
    if (calibrated)
        array_dataset(data, "wavelength_nm", H5T_NATIVE_DOUBLE, s.wavelengths_nm, "nm");
    array_dataset(data, "saturated", H5T_NATIVE_UINT8, s.saturated, nullptr);
    // The destructor ignores what H5Fclose returns, so data still buffered is flushed here, where
    // a failure can be thrown.
    if (H5Fflush(file, H5F_SCOPE_GLOBAL) < 0)
        throw Failure("writing " + path + " failed");
}

} // namespace kelvane_tool
