// HDF5 output: a NeXus file written in single-writer/multiple-reader (SWMR) mode, so that a
// reader can follow a running capture and a file cut by a kill or a full disk still opens
// with every line flushed before the end.
//
//   /                       @NX_class NXroot, @default "entry", the camera's and the capture's
//                           metadata as attributes (camera.serial, cpu2.inttime, capture.pixels, ...)
//   /entry                  NXentry: start_time, end_time, end_reason, lines_requested or
//                           seconds_requested, lines_received
//   /entry/instrument/detector   NXdetector: data (lines x pixels, 16-bit unsigned), blocks (first
//                           line and host time of each read from the ring buffer), the camera
//                           and its settings (count_time is the integration time, in µs)
//   /entry/data             NXdata: data (the detector's), line and pixel (its axes)
//   /lines, /blocks         the detector's data and blocks, under the names of earlier files
//   /entry/spectra          NXdata, with processing options only: data (spectra x pixels,
//                           64-bit float, one spectrum per `average` lines), mask (bit 1
//                           saturated, bit 2 no value), first_line (the first line behind each),
//                           wavelength_nm (when calibrated) and pixel; peaks (spectra x K)
//   /entry/process          NXprocess: how the spectra were made (quantity, averaging, boxcar,
//                           dark, reference, nonlinearity, calibration)
//
// The lines go to the file one chunk at a time, so memory stays at one chunk whatever the
// length; once a second the chunk being filled, the blocks and the line count are written
// too and the file is flushed. SWMR takes no new object or attribute once it has begun, so
// end_time, end_reason and lines_received are made empty at the start and written at the
// end: a file whose end_time is empty was cut before its end (killed).
#include "outputs/hdf5_output.h"
#include "outputs/target_file.h"

#include "camera/errors.h"
#include "camera/metadata.h"
#include "outputs/chunk_compressor.h"
#include "outputs/disk_reserve.h"
#include "outputs/hdf5_handle.h"
#include "outputs/nexus_writer.h"
#include "outputs/process_record.h"
#include "outputs/spectrum_stage.h"

#include <hdf5.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <numeric>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kelvane_tool {
namespace {

constexpr std::size_t kChunkBytes = 1 << 19;  // lines per chunk: as many as fit in 512 KiB
constexpr hsize_t kBlockChunk = 4096;         // entries per chunk of "blocks"
constexpr hsize_t kAxisChunk = 16384;         // entries per chunk of the line axis
constexpr unsigned kGzipLevel = 1;            // the fastest
constexpr unsigned kMaxCompressors = 4;       // worker threads for gzip, at most
constexpr std::size_t kEndTextBytes = 32;     // room for end_time and end_reason
// Kept free beyond every write, for the end: the chunk being filled, the chunks of blocks and
// of the line axis, the index and header blocks that the last flush writes, and up to 1 MiB
// that HDF5 holds back until a flush (measured: bench/README.md).
constexpr std::uint64_t kReserveMargin = 1280 * 1024;
constexpr const char* kDetectorPath = "/entry/instrument/detector";

unsigned compressor_threads()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, kMaxCompressors);
}

// A field of the NXdetector group: its name, the metadata values it holds (several make a
// list), and its units.
struct DetectorField {
    const char* name;
    std::vector<const char*> keys;
    const char* units;
};

const DetectorField kDetectorFields[] = {
    {"description", {"camera.product"}, ""},
    {"vendor", {"camera.vendor"}, ""},
    {"serial_number", {"camera.serial"}, ""},
    {"sensor_name", {"catalogue.sensor_name"}, ""},
    {"sensor_type", {"sensor.type"}, ""},
    {"count_time", {"cpu2.inttime"}, "us"},
    {"count_time_min", {"catalogue.inttime_min"}, "us"},
    {"count_time_max", {"catalogue.inttime_max"}, "us"},
    {"mode", {"cpu2.mode"}, ""},
    {"state", {"cpu2.state"}, ""},
    {"adc_gain", {"adc.gain_red", "adc.gain_green", "adc.gain_blue"}, ""},
    {"adc_offset", {"adc.offset_red", "adc.offset_green", "adc.offset_blue"}, ""},
    {"mcu1_version", {"camera.mcu1_version"}, ""},
    {"cpu2_version", {"cpu2.version"}, ""},
    {"pixels", {"capture.pixels"}, ""},
};

// Fields of the NXentry taken from the capture's metadata.
const DetectorField kEntryFields[] = {
    {"start_time", {"capture.start_time"}, ""},
    {"lines_requested", {"capture.lines_requested"}, ""},
    {"seconds_requested", {"capture.seconds_requested"}, "s"},
};

struct Block {
    std::uint64_t first_line;
    double host_time;  // seconds since 1970-01-01 00:00 UTC
};

using Clock = std::chrono::steady_clock;

class Hdf5Output : public Output {
public:
    Hdf5Output(const std::string& path, const OutputOptions& options)
        : Output(path, "hdf5"),
          target_(path),
          nexus_(path),
          compress_(options.compress),
          flush_interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.flush_seconds))),
          pixels_(static_cast<hsize_t>(options.pixels)),
          chunk_rows_(std::max<hsize_t>(1, kChunkBytes / (2 * pixels_))),
          pending_(chunk_rows_ * pixels_),
          reserve_(fileno(target_.get()), 2 * chunk_rows_ * pixels_ * sizeof(std::uint16_t) + kReserveMargin)
    {
        prepare_hdf5();
    }

    ~Hdf5Output() override
    {
        // Ended without finish() (another part of the capture failed): keep what arrived.
        if (file_.get() >= 0) {
            try {
                write_arrived();
            } catch (...) {
            }
        }
    }

    // The target was opened (and so checked) without emptying it; HDF5 now makes it anew.
    // The target stays open until the file is complete, so that a capture that does not
    // start can still tell the file it created and remove it.
    void begin() override
    {
        target_.begin();
        const std::string what = "cannot create " + path();
        errno = 0;  // a reason HDF5 does not name is the system's, from here on
        // The attributes keep their order (camera, sensor, ..., capture) for h5py and h5dump.
        Hdf5Handle create = hdf5_made(H5Pcreate(H5P_FILE_CREATE), H5Pclose, what);
        if (H5Pset_attr_creation_order(create.get(), H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED) < 0)
            hdf5_failure(what);
        // SWMR needs the file format of HDF5 1.10.
        Hdf5Handle access = hdf5_made(H5Pcreate(H5P_FILE_ACCESS), H5Pclose, what);
        if (H5Pset_libver_bounds(access.get(), H5F_LIBVER_V110, H5F_LIBVER_V110) < 0)
            hdf5_failure(what);
        // No flock(): HDF5 opens the file and only then locks it, so a reader that looks at
        // the new file in between (a script waiting for it to appear) takes a shared lock
        // first and the create fails. Readers are kept out by the SWMR mark in the
        // superblock instead, from the start of the capture proper.
        if (H5Pset_file_locking(access.get(), false, true) < 0)
            hdf5_failure(what);
        file_ = hdf5_made(H5Fcreate(path().c_str(), H5F_ACC_TRUNC, create.get(), access.get()), H5Fclose, what);
        make_layout();
        if (compress_)
            compressor_ = std::make_unique<ChunkCompressor>(kGzipLevel, compressor_threads());
    }

    void cancel() override
    {
        abandon();
        target_.cancel();
    }

    void take_end_reason(const std::string& reason) override { end_reason_text_ = reason; }

    void plan_spectra(const SpectraSetup& setup) override
    {
        Spectra& s = spectra_;
        s.setup = setup;
        s.chunk_rows = std::max<hsize_t>(1, kChunkBytes / (sizeof(double) * pixels_));
        s.pending_values.assign(s.chunk_rows * pixels_, 0.0);
        s.pending_mask.assign(s.chunk_rows * pixels_, 0);
        s.pending_first_line.assign(s.chunk_rows, 0);
        s.pending_peaks.resize(s.chunk_rows * setup.peaks);
    }

protected:
    // The metadata is the last the file's structure takes: SWMR writing begins after it.
    void describe(const nlohmann::ordered_json& metadata) override
    {
        const auto flat = flatten(metadata);
        for (const auto& [name, value] : flat.items())
            nexus_.attribute(file_.get(), name, value);
        nexus_.attribute(file_.get(), "NX_class", "NXroot");
        nexus_.attribute(file_.get(), "default", "entry");
        nexus_.attribute(file_.get(), "file_name", path());
        if (flat.contains("capture.start_time"))
            nexus_.attribute(file_.get(), "file_time", flat["capture.start_time"]);
        if (flat.contains("capture.tool_version"))
            nexus_.attribute(file_.get(), "creator", "kelvane " + flat["capture.tool_version"].get<std::string>());
        nexus_.attribute(file_.get(), "HDF5_Version", hdf5_version());
        write_fields(entry_.get(), kEntryFields, flat);
        write_fields(detector_.get(), kDetectorFields, flat);
        start_swmr();
    }

    void read_at(double host_time) override { read_time_ = host_time; }

    void bytes(const std::uint8_t*, std::size_t count) override
    {
        // Each call is one read from the ring buffer; its block starts with the next line
        // that completes.
        if (count > 0) {
            block_open_ = true;
            block_time_ = read_time_;
        }
        if (swmr_ && flush_interval_.count() > 0 && Clock::now() >= next_flush_)
            flush();
    }

    void line(const std::uint16_t* samples) override
    {
        if (block_open_) {
            blocks_pending_.push_back({lines_total_, block_time_});
            block_open_ = false;
        }
        std::copy(samples, samples + pixels_, pending_.begin() + static_cast<std::ptrdiff_t>(pending_rows_ * pixels_));
        ++pending_rows_;
        ++lines_total_;
        if (pending_rows_ == chunk_rows_)
            write_full_chunk();
    }

    void spectrum(const ProcessedSpectrum& processed) override
    {
        Spectra& s = spectra_;
        if (!s.setup)
            return;
        const auto row = static_cast<std::ptrdiff_t>(s.pending_rows);
        const auto width = static_cast<std::ptrdiff_t>(pixels_);
        std::copy(processed.values.begin(), processed.values.end(), s.pending_values.begin() + row * width);
        std::copy(processed.mask.begin(), processed.mask.end(), s.pending_mask.begin() + row * width);
        std::copy(processed.peaks.begin(), processed.peaks.end(),
                  s.pending_peaks.begin() + row * static_cast<std::ptrdiff_t>(processed.peaks.size()));
        s.pending_first_line[s.pending_rows] = processed.first_line;
        ++s.pending_rows;
        ++s.total;
        if (s.pending_rows == s.chunk_rows) {
            write_spectra_so_far();
            s.pending_rows = 0;
        }
    }

    std::string complete() override
    {
        start_swmr();
        write_arrived();
        write_end(end_reason_text_);
        compressor_.reset();
        if (!close_all()) {
            note_hdf5_close_failed();
            hdf5_failure("writing " + path() + " failed");
        }
        target_.close();
        return "HDF5, " + std::to_string(lines_total_) + " lines of " + std::to_string(pixels_) + " pixels" +
               (compress_ ? ", compressed" : "") +
               (spectra_.setup ? ", " + std::to_string(spectra_.total) + " spectra" : "");
    }

    // After a write error: record the end when the file can still take it, and close what
    // is open, as far as HDF5 still can.
    void abandon() override
    {
        compressor_.reset();
        pending_rows_ = 0;
        spectra_.pending_rows = 0;
        blocks_pending_.clear();
        if (swmr_) {
            try {
                // A write that failed may have grown "data" past the lines it holds.
                const hsize_t dims[2] = {rows_stored_, pixels_};
                if (lines_extent_ > rows_stored_ && H5Dset_extent(lines_.get(), dims) >= 0)
                    lines_extent_ = rows_stored_;
                write_end("write failed");
            } catch (...) {
            }
        }
        if (!close_all())
            note_hdf5_close_failed();
        target_.abandon();
    }

private:
    static std::string hdf5_version()
    {
        unsigned major = 0, minor = 0, release = 0;
        H5get_libversion(&major, &minor, &release);
        return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release);
    }

    // Everything that does not depend on the metadata: the groups, the growing datasets and
    // their links, the fields written at the end.
    void make_layout()
    {
        const std::string what = "cannot create the layout of " + path();
        entry_ = nexus_.group(file_.get(), "entry", "NXentry");
        nexus_.attribute(entry_.get(), "default", "data");
        Hdf5Handle instrument = nexus_.group(entry_.get(), "instrument", "NXinstrument");
        detector_ = nexus_.group(instrument.get(), "detector", "NXdetector");
        Hdf5Handle data = nexus_.group(entry_.get(), "data", "NXdata");

        lines_ = create_extendible(detector_.get(), "data", H5T_STD_U16LE, {0, pixels_}, {H5S_UNLIMITED, pixels_},
                                   {chunk_rows_, pixels_}, compress_, false);
        nexus_.attribute(lines_.get(), "units", "counts");
        nexus_.attribute(lines_.get(), "long_name", "sample value");
        nexus_.attribute(lines_.get(), "target", std::string(kDetectorPath) + "/data");
        block_type_ = block_type(true);
        block_memory_type_ = block_type(false);
        blocks_ = create_extendible(detector_.get(), "blocks", block_type_.get(), {0}, {H5S_UNLIMITED}, {kBlockChunk},
                                    false, true);
        nexus_.attribute(blocks_.get(), "description",
                         "one entry per read from the ring buffer: first_line, the index of the first line that "
                         "completes in it; host_time, when its bytes left the ring buffer, in s since "
                         "1970-01-01T00:00:00Z");
        nexus_.attribute(blocks_.get(), "target", std::string(kDetectorPath) + "/blocks");

        line_axis_ = create_extendible(data.get(), "line", H5T_STD_U64LE, {0}, {H5S_UNLIMITED}, {kAxisChunk}, false,
                                       true);
        nexus_.attribute(line_axis_.get(), "long_name", "line index");
        std::vector<std::uint32_t> pixel(pixels_);
        std::iota(pixel.begin(), pixel.end(), 0u);
        nexus_.value(data.get(), "pixel", pixel);
        const struct {
            const char* source;
            hid_t group;
            const char* name;
        } links[] = {{"data", data.get(), "data"}, {"data", file_.get(), "lines"}, {"blocks", file_.get(), "blocks"}};
        for (const auto& link : links)
            if (H5Lcreate_hard(detector_.get(), link.source, link.group, link.name, H5P_DEFAULT, H5P_DEFAULT) < 0)
                hdf5_failure(what);
        nexus_.attribute(data.get(), "signal", "data");
        nexus_.text_list_attribute(data.get(), "axes", {"line", "pixel"});
        nexus_.attribute(data.get(), "line_indices", 0);
        nexus_.attribute(data.get(), "pixel_indices", 1);

        if (spectra_.setup)
            make_spectra_layout();
        end_time_ = nexus_.empty_text(entry_.get(), "end_time", kEndTextBytes);
        end_reason_ = nexus_.empty_text(entry_.get(), "end_reason", kEndTextBytes);
        lines_received_ = nexus_.zero_count(entry_.get(), "lines_received");
    }

    // /entry/spectra (NXdata) and /entry/process (NXprocess).
    void make_spectra_layout()
    {
        Spectra& s = spectra_;
        const SpectraSetup& setup = *s.setup;
        const std::string quantity = setup.record.value("quantity", std::string("counts"));
        Hdf5Handle data = nexus_.group(entry_.get(), "spectra", "NXdata");
        s.values = create_extendible(data.get(), "data", H5T_IEEE_F64LE, {0, pixels_}, {H5S_UNLIMITED, pixels_},
                                     {s.chunk_rows, pixels_}, false, false);
        nexus_.attribute(s.values.get(), "long_name", quantity);
        if (quantity == "counts")
            nexus_.attribute(s.values.get(), "units", "counts");
        s.mask = create_extendible(data.get(), "mask", H5T_STD_U8LE, {0, pixels_}, {H5S_UNLIMITED, pixels_},
                                   {s.chunk_rows, pixels_}, false, false);
        nexus_.attribute(s.mask.get(), "description",
                         "1: a line behind the value reached the saturation level; 2: the ratio has no value "
                         "(reference not above zero)");
        s.first_line = create_extendible(data.get(), "first_line", H5T_STD_U64LE, {0}, {H5S_UNLIMITED},
                                         {kAxisChunk}, false, true);
        nexus_.attribute(s.first_line.get(), "long_name",
                         "index of the first line behind the spectrum in " + std::string(kDetectorPath) + "/data");
        std::vector<std::uint32_t> pixel(pixels_);
        std::iota(pixel.begin(), pixel.end(), 0u);
        nexus_.value(data.get(), "pixel", pixel);
        const bool calibrated = !setup.wavelengths_nm.empty();
        if (calibrated)
            nexus_.value(data.get(), "wavelength_nm", setup.wavelengths_nm, "nm");
        if (setup.peaks > 0)
            make_peaks(data.get(), setup.peaks);
        nexus_.attribute(data.get(), "signal", "data");
        const std::string axis = calibrated ? "wavelength_nm" : "pixel";
        nexus_.text_list_attribute(data.get(), "axes", {"first_line", axis});
        nexus_.attribute(data.get(), "first_line_indices", 0);
        nexus_.attribute(data.get(), axis + "_indices", 1);
        write_process_record(nexus_, entry_.get(), setup);
    }

    void make_peaks(hid_t group, std::size_t count)
    {
        Spectra& s = spectra_;
        const std::string what = "cannot describe the peaks of " + path();
        const struct {
            const char* name;
            std::size_t offset;
        } fields[] = {{"pixel", HOFFSET(SpectrumPeak, pixel)},
                      {"wavelength_nm", HOFFSET(SpectrumPeak, wavelength_nm)},
                      {"fwhm_pixels", HOFFSET(SpectrumPeak, fwhm_pixels)},
                      {"fwhm_nm", HOFFSET(SpectrumPeak, fwhm_nm)},
                      {"height", HOFFSET(SpectrumPeak, height)}};
        s.peak_type = hdf5_made(H5Tcreate(H5T_COMPOUND, 41), H5Tclose, what);
        s.peak_memory_type = hdf5_made(H5Tcreate(H5T_COMPOUND, sizeof(SpectrumPeak)), H5Tclose, what);
        std::size_t packed = 0;
        for (const auto& f : fields) {
            if (H5Tinsert(s.peak_type.get(), f.name, packed, H5T_IEEE_F64LE) < 0 ||
                H5Tinsert(s.peak_memory_type.get(), f.name, f.offset, H5T_NATIVE_DOUBLE) < 0)
                hdf5_failure(what);
            packed += 8;
        }
        if (H5Tinsert(s.peak_type.get(), "saturated", packed, H5T_STD_U8LE) < 0 ||
            H5Tinsert(s.peak_memory_type.get(), "saturated", HOFFSET(SpectrumPeak, saturated), H5T_NATIVE_UINT8) < 0)
            hdf5_failure(what);
        const auto k = static_cast<hsize_t>(count);
        s.peaks = create_extendible(group, "peaks", s.peak_type.get(), {0, k}, {H5S_UNLIMITED, k},
                                    {std::max<hsize_t>(1, kBlockChunk / k), k}, false, true);
        nexus_.attribute(s.peaks.get(), "description",
                         "the highest peaks of each spectrum, by pixel: centre and FWHM in pixels and nm (NaN "
                         "when not calibrated), height above the baseline, saturated; rows of NaN where fewer "
                         "were found");
    }

    // The fields whose metadata values are all there (a value the camera did not give is
    // left out).
    template <std::size_t N>
    void write_fields(hid_t group, const DetectorField (&fields)[N], const nlohmann::ordered_json& flat)
    {
        for (const auto& field : fields) {
            nlohmann::ordered_json values = nlohmann::ordered_json::array();
            for (const char* key : field.keys)
                if (flat.contains(key))
                    values.push_back(flat[key]);
            if (values.size() != field.keys.size())
                continue;
            nexus_.value(group, field.name, values.size() == 1 ? values[0] : values, field.units);
        }
    }

    void start_swmr()
    {
        if (swmr_ || file_.get() < 0)
            return;
        if (H5Fstart_swmr_write(file_.get()) < 0)
            hdf5_failure("cannot start writing " + path());
        swmr_ = true;
        next_flush_ = Clock::now() + flush_interval_;
    }

    Hdf5Handle create_extendible(hid_t location, const char* name, hid_t type, std::vector<hsize_t> dims,
                                 std::vector<hsize_t> max, std::vector<hsize_t> chunk, bool compress, bool cached)
    {
        const std::string what = "cannot create the dataset \"" + std::string(name) + "\" in " + path();
        Hdf5Handle space =
            hdf5_made(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), max.data()), H5Sclose, what);
        Hdf5Handle create = hdf5_made(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, what);
        if (H5Pset_chunk(create.get(), static_cast<int>(chunk.size()), chunk.data()) < 0)
            hdf5_failure(what);
        if (compress && (H5Pset_shuffle(create.get()) < 0 || H5Pset_deflate(create.get(), kGzipLevel) < 0))
            hdf5_failure(what + " with gzip compression");
        // Whole chunks are written at once: without a chunk cache, and with no fill value to
        // write first (which takes a new chunk into the cache whatever its size), they go to
        // the file at once, and a write error shows at the write rather than at a flush.
        Hdf5Handle access = hdf5_made(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose, what);
        if (!cached && (H5Pset_chunk_cache(access.get(), 0, 0, 1.0) < 0 ||
                        H5Pset_fill_time(create.get(), H5D_FILL_TIME_NEVER) < 0))
            hdf5_failure(what);
        return hdf5_made(H5Dcreate2(location, name, type, space.get(), H5P_DEFAULT, create.get(), access.get()),
                         H5Dclose, what);
    }

    // The compound type of one entry of "blocks": packed little-endian in the file, the
    // Block struct in memory.
    Hdf5Handle block_type(bool in_file)
    {
        const std::string what = "cannot describe the blocks of " + path();
        Hdf5Handle type = hdf5_made(H5Tcreate(H5T_COMPOUND, in_file ? 16 : sizeof(Block)), H5Tclose, what);
        if (H5Tinsert(type.get(), "first_line", in_file ? 0 : HOFFSET(Block, first_line),
                      in_file ? H5T_STD_U64LE : H5T_NATIVE_UINT64) < 0 ||
            H5Tinsert(type.get(), "host_time", in_file ? 8 : HOFFSET(Block, host_time),
                      in_file ? H5T_IEEE_F64LE : H5T_NATIVE_DOUBLE) < 0)
            hdf5_failure(what);
        return type;
    }

    // Grows dataset's first dimension to at least rows (width: its second, if any).
    void extend(const Hdf5Handle& dataset, hsize_t& extent, hsize_t rows, hsize_t width)
    {
        if (rows <= extent)
            return;
        const hsize_t dims[2] = {rows, width};
        if (H5Dset_extent(dataset.get(), dims) < 0)
            hdf5_failure("writing " + path() + " failed");
        extent = rows;
    }

    // Writes rows (rows x width elements of memory_type) at row first of dataset's first
    // dimension, growing it as needed.
    void write_rows(const Hdf5Handle& dataset, hsize_t& extent, hsize_t width, hsize_t first, hsize_t rows,
                    hid_t memory_type, const void* data)
    {
        const std::string what = "writing " + path() + " failed";
        const int rank = width == 0 ? 1 : 2;
        const hsize_t start[2] = {first, 0};
        const hsize_t count[2] = {rows, width};
        extend(dataset, extent, first + rows, width);
        Hdf5Handle file_space = hdf5_made(H5Dget_space(dataset.get()), H5Sclose, what);
        if (H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0)
            hdf5_failure(what);
        Hdf5Handle memory_space = hdf5_made(H5Screate_simple(rank, count, nullptr), H5Sclose, what);
        if (H5Dwrite(dataset.get(), memory_type, memory_space.get(), file_space.get(), H5P_DEFAULT, data) < 0)
            hdf5_failure(what);
    }

    // The line data up to row end are in the file: the line axis follows, and the bytes count.
    void stored_up_to(hsize_t end)
    {
        if (end <= rows_stored_)
            return;
        std::vector<std::uint64_t> index(end - axis_extent_);
        std::iota(index.begin(), index.end(), axis_extent_);
        write_rows(line_axis_, axis_extent_, 0, axis_extent_, index.size(), H5T_NATIVE_UINT64, index.data());
        add_written((end - rows_stored_) * pixels_ * sizeof(std::uint16_t));
        rows_stored_ = end;
    }

    // The chunk being filled, as far as it is filled: whole (then the next chunk begins) or
    // partly (for a flush; the chunk is written again once it is whole).
    void write_chunk_so_far(bool whole)
    {
        const hsize_t first = lines_total_ - pending_rows_;
        if (compressor_) {
            if (whole) {
                std::vector<std::uint16_t> chunk(chunk_rows_ * pixels_);  // zero beyond the last line
                std::swap(chunk, pending_);
                compressor_->submit(std::move(chunk), pending_rows_);
                write_compressed(false);
            } else {
                write_compressed(true);
                compressor_->submit(pending_, pending_rows_);
                write_chunk(*compressor_->next(true), false);
            }
        } else {
            reserve_.make_room(pending_rows_ * pixels_ * sizeof(std::uint16_t), path());
            write_rows(lines_, lines_extent_, pixels_, first, pending_rows_, H5T_NATIVE_UINT16, pending_.data());
            stored_up_to(first + pending_rows_);
        }
        if (whole)
            pending_rows_ = 0;
    }

    void write_full_chunk()
    {
        write_chunk_so_far(true);
        write_blocks();
    }

    void write_blocks()
    {
        if (blocks_pending_.empty())
            return;
        write_rows(blocks_, blocks_extent_, 0, blocks_extent_, blocks_pending_.size(), block_memory_type_.get(),
                   blocks_pending_.data());
        blocks_pending_.clear();
    }

    // Every line that arrived, in the file; the line count beside them.
    void write_arrived()
    {
        write_compressed(true);
        if (pending_rows_ > 0)
            write_chunk_so_far(false);
        write_blocks();
        write_spectra_so_far();
        nexus_.count(lines_received_, lines_total_);
    }

    // The spectra of the chunk being filled, as far as it is filled (written again, with
    // those that follow, once it is whole).
    void write_spectra_so_far()
    {
        Spectra& s = spectra_;
        if (!s.setup || s.pending_rows == 0)
            return;
        const hsize_t first = s.total - s.pending_rows;
        const hsize_t rows = s.pending_rows;
        const hsize_t k = s.setup->peaks;
        // Room for these and, in reserve, for a whole chunk of them at the end.
        const std::uint64_t row_bytes = pixels_ * (sizeof(double) + 1) + 8 + k * 41;
        reserve_.make_room((rows + s.chunk_rows) * row_bytes, path());
        write_rows(s.values, s.values_extent, pixels_, first, rows, H5T_NATIVE_DOUBLE, s.pending_values.data());
        write_rows(s.mask, s.mask_extent, pixels_, first, rows, H5T_NATIVE_UINT8, s.pending_mask.data());
        write_rows(s.first_line, s.first_line_extent, 0, first, rows, H5T_NATIVE_UINT64,
                   s.pending_first_line.data());
        if (k > 0)
            write_rows(s.peaks, s.peaks_extent, k, first, rows, s.peak_memory_type.get(), s.pending_peaks.data());
    }

    // Once a second: what arrived goes to the file, and the file to the disk, where a reader
    // (or the file after a kill) finds it.
    void flush()
    {
        write_arrived();
        reserve_.make_room(0, path());
        if (H5Fflush(file_.get(), H5F_SCOPE_LOCAL) < 0)
            hdf5_failure("writing " + path() + " failed");
        next_flush_ = Clock::now() + flush_interval_;
    }

    void write_end(const std::string& reason)
    {
        nexus_.text(end_time_, utc_timestamp_now());
        nexus_.text(end_reason_, reason);
        nexus_.count(lines_received_, lines_total_);
        if (H5Fflush(file_.get(), H5F_SCOPE_LOCAL) < 0)
            hdf5_failure("writing " + path() + " failed");
    }

    bool close_all()
    {
        bool closed = true;
        for (Hdf5Handle* h : {&spectra_.values, &spectra_.mask, &spectra_.first_line, &spectra_.peaks, &end_time_,
                              &end_reason_, &lines_received_, &line_axis_, &lines_, &blocks_, &detector_, &entry_,
                              &file_})
            closed = h->reset() && closed;
        return closed;
    }

    // Writes the compressed chunks that are done, in order, and waits for the oldest while
    // more than two per worker are queued (so memory stays bounded); all: waits for every one.
    void write_compressed(bool all)
    {
        if (!compressor_)
            return;
        const std::size_t limit = all ? 0 : 2 * compressor_threads();
        while (true) {
            auto chunk = compressor_->next(all || compressor_->in_flight() > limit);
            if (!chunk)
                return;
            write_chunk(*chunk, true);
        }
    }

    // Stores one compressed chunk behind the whole ones before it, as HDF5 would have
    // filtered it; a chunk that is not whole yet is stored again once it is.
    void write_chunk(const ChunkCompressor::Chunk& chunk, bool whole)
    {
        const std::string what = "writing " + path() + " failed";
        const hsize_t first = chunks_written_ * chunk_rows_;
        const hsize_t offset[2] = {first, 0};
        reserve_.make_room(chunk.data.size(), path());
        extend(lines_, lines_extent_, first + chunk.rows, pixels_);
        if (H5Dwrite_chunk(lines_.get(), H5P_DEFAULT, 0, offset, chunk.data.size(), chunk.data.data()) < 0)
            hdf5_failure(what);
        stored_up_to(first + chunk.rows);
        if (whole)
            ++chunks_written_;
    }

    TargetFile target_;
    NexusWriter nexus_;
    bool compress_;
    Clock::duration flush_interval_;
    hsize_t pixels_;
    hsize_t chunk_rows_;
    Hdf5Handle file_;
    Hdf5Handle entry_;
    Hdf5Handle detector_;
    Hdf5Handle lines_;
    Hdf5Handle blocks_;
    Hdf5Handle line_axis_;
    Hdf5Handle end_time_;
    Hdf5Handle end_reason_;
    Hdf5Handle lines_received_;
    Hdf5Handle block_type_;
    Hdf5Handle block_memory_type_;
    // The processed spectra (plan_spectra), written as the lines are: whole chunks as they
    // fill, the chunk being filled at each flush.
    struct Spectra {
        std::optional<SpectraSetup> setup;
        hsize_t chunk_rows = 0;
        Hdf5Handle values, mask, first_line, peaks, peak_type, peak_memory_type;
        hsize_t values_extent = 0, mask_extent = 0, first_line_extent = 0, peaks_extent = 0;
        std::vector<double> pending_values;
        std::vector<std::uint8_t> pending_mask;
        std::vector<std::uint64_t> pending_first_line;
        std::vector<SpectrumPeak> pending_peaks;
        hsize_t pending_rows = 0;
        std::uint64_t total = 0;
    } spectra_;
    std::unique_ptr<ChunkCompressor> compressor_;  // with compress_, from begin() on
    hsize_t chunks_written_ = 0;                   // whole compressed chunks stored
    std::vector<std::uint16_t> pending_;  // the lines of the chunk being filled
    hsize_t pending_rows_ = 0;
    std::uint64_t lines_total_ = 0;
    hsize_t lines_extent_ = 0;   // rows of "data", as set in the file
    hsize_t rows_stored_ = 0;    // rows of "data" written
    hsize_t axis_extent_ = 0;    // rows of the line axis
    hsize_t blocks_extent_ = 0;  // entries of "blocks"
    std::vector<Block> blocks_pending_;
    bool block_open_ = false;
    double block_time_ = 0;
    double read_time_ = 0;
    bool swmr_ = false;
    Clock::time_point next_flush_;
    std::string end_reason_text_ = "complete";
    DiskReserve reserve_;
};

} // namespace

std::unique_ptr<Output> make_hdf5_output(const std::string& path, const OutputOptions& options)
{
    if (path == "-")
        throw UsageError("capture: an HDF5 file cannot be written to standard output; give a file name");
    return std::make_unique<Hdf5Output>(path, options);
}

} // namespace kelvane_tool
