// HDF5 output: the dataset "lines" (lines x pixels, 16-bit unsigned), grown one chunk of
// lines at a time while the capture runs, so memory stays at one chunk whatever the length;
// the dataset "blocks" (first line index and host time of each read from the ring buffer);
// the camera's and the capture's metadata as attributes of the root group.
#include "outputs/hdf5_output.h"
#include "outputs/target_file.h"

#include "outputs/chunk_compressor.h"
#include "camera/errors.h"
#include "camera/metadata.h"

#include <hdf5.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

namespace kelvane_tool {
namespace {

constexpr std::size_t kChunkBytes = 1 << 19;  // lines per chunk: as many as fit in 512 KiB
constexpr hsize_t kBlockChunk = 4096;         // entries per chunk of "blocks"
constexpr unsigned kGzipLevel = 1;            // the fastest
constexpr unsigned kMaxCompressors = 4;       // worker threads for gzip, at most

unsigned compressor_threads()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, kMaxCompressors);
}

// One HDF5 identifier, closed with its own function when the holder goes.
class Handle {
public:
    using Closer = herr_t (*)(hid_t);
    Handle() = default;
    Handle(hid_t id, Closer close) : id_(id), close_(close) {}
    Handle(Handle&& other) noexcept : id_(other.id_), close_(other.close_) { other.id_ = H5I_INVALID_HID; }
    Handle& operator=(Handle&& other) noexcept
    {
        std::swap(id_, other.id_);
        std::swap(close_, other.close_);
        return *this;
    }
    ~Handle() { reset(); }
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

// Throws a Failure: what, and the reason HDF5 gives.
[[noreturn]] void hdf5_failure(const std::string& what)
{
    const int error = errno;
    std::string reason;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, note_reason, &reason);
    if (reason.empty())
        reason = error != 0 ? std::strerror(error) : "HDF5 failed";
    throw Failure(what + ": " + reason);
}

// A close that failed leaves HDF5 unable to shut down at exit (it crashes there); the
// library is then left as it is when the process ends.
bool close_failed = false;

void shut_hdf5_down()
{
    if (!close_failed)
        H5close();
}

void prepare_hdf5()
{
    static const bool prepared = [] {
        H5dont_atexit();
        std::atexit(shut_hdf5_down);
        return true;
    }();
    (void)prepared;
}

// Handle of a new object, or a Failure naming what could not be made.
Handle made(hid_t id, Handle::Closer close, const std::string& what)
{
    if (id < 0)
        hdf5_failure(what);
    return Handle(id, close);
}

struct Block {
    std::uint64_t first_line;
    double host_time;  // seconds since 1970-01-01 00:00 UTC
};

class Hdf5Output : public Output {
public:
    Hdf5Output(const std::string& path, const OutputOptions& options)
        : Output(path, "hdf5"),
          target_(path),
          compress_(options.compress),
          pixels_(static_cast<hsize_t>(options.pixels)),
          chunk_rows_(std::max<hsize_t>(1, kChunkBytes / (2 * pixels_))),
          pending_(chunk_rows_ * pixels_)
    {
        prepare_hdf5();
    }

    ~Hdf5Output() override
    {
        // Ended without finish() (another part of the capture failed): keep what arrived.
        if (file_.get() >= 0) {
            try {
                write_pending();
                write_compressed(true);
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
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // failures are reported as Failures
        const std::string what = "cannot create " + path();
        errno = 0;  // a reason HDF5 does not name is the system's, from here on
        // The attributes keep their order (camera, sensor, ..., capture) for h5py and h5dump.
        Handle create = made(H5Pcreate(H5P_FILE_CREATE), H5Pclose, what);
        if (H5Pset_attr_creation_order(create.get(), H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED) < 0)
            hdf5_failure(what);
        file_ = made(H5Fcreate(path().c_str(), H5F_ACC_TRUNC, create.get(), H5P_DEFAULT), H5Fclose, what);
        lines_ = create_extendible("lines", H5T_STD_U16LE, {0, pixels_}, {H5S_UNLIMITED, pixels_},
                                   {chunk_rows_, pixels_}, compress_, false);
        block_type_ = block_type(true);
        block_memory_type_ = block_type(false);
        blocks_ = create_extendible("blocks", block_type_.get(), {0}, {H5S_UNLIMITED}, {kBlockChunk}, false, true);
        if (compress_)
            compressor_ = std::make_unique<ChunkCompressor>(kGzipLevel, compressor_threads());
    }

    void cancel() override
    {
        abandon();
        target_.cancel();
    }

protected:
    void describe(const nlohmann::ordered_json& metadata) override
    {
        const auto attributes = flatten(metadata);
        for (const auto& [name, value] : attributes.items())
            write_attribute(name, value);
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
            write_pending();
    }

    std::string complete() override
    {
        write_pending();
        write_compressed(true);
        compressor_.reset();
        const bool closed = lines_.reset() & blocks_.reset() & file_.reset();
        if (!closed) {
            close_failed = true;
            hdf5_failure("writing " + path() + " failed");
        }
        target_.close();
        return "HDF5, " + std::to_string(lines_total_) + " lines of " + std::to_string(pixels_) + " pixels" +
               (compress_ ? ", compressed" : "");
    }

    // After a write error: close what is open, as far as HDF5 still can.
    void abandon() override
    {
        compressor_.reset();
        pending_rows_ = 0;
        blocks_pending_.clear();
        if (!(lines_.reset() & blocks_.reset() & file_.reset()))
            close_failed = true;
        target_.abandon();
    }

private:
    Handle create_extendible(const char* name, hid_t type, std::vector<hsize_t> dims, std::vector<hsize_t> max,
                             std::vector<hsize_t> chunk, bool compress, bool cached)
    {
        const std::string what = "cannot create the dataset \"" + std::string(name) + "\" in " + path();
        Handle space = made(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), max.data()), H5Sclose, what);
        Handle create = made(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, what);
        if (H5Pset_chunk(create.get(), static_cast<int>(chunk.size()), chunk.data()) < 0)
            hdf5_failure(what);
        if (compress && (H5Pset_shuffle(create.get()) < 0 || H5Pset_deflate(create.get(), kGzipLevel) < 0))
            hdf5_failure(what + " with gzip compression");
        // Whole chunks are written at once: without a chunk cache they go to the file at
        // once, and a write error shows at the write rather than at the close.
        Handle access = made(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose, what);
        if (!cached && H5Pset_chunk_cache(access.get(), 0, 0, 1.0) < 0)
            hdf5_failure(what);
        return made(H5Dcreate2(file_.get(), name, type, space.get(), H5P_DEFAULT, create.get(), access.get()),
                    H5Dclose, what);
    }

    // The compound type of one entry of "blocks": packed little-endian in the file, the
    // Block struct in memory.
    Handle block_type(bool in_file)
    {
        const std::string what = "cannot describe the blocks of " + path();
        Handle type = made(H5Tcreate(H5T_COMPOUND, in_file ? 16 : sizeof(Block)), H5Tclose, what);
        if (H5Tinsert(type.get(), "first_line", in_file ? 0 : HOFFSET(Block, first_line),
                      in_file ? H5T_STD_U64LE : H5T_NATIVE_UINT64) < 0 ||
            H5Tinsert(type.get(), "host_time", in_file ? 8 : HOFFSET(Block, host_time),
                      in_file ? H5T_IEEE_F64LE : H5T_NATIVE_DOUBLE) < 0)
            hdf5_failure(what);
        return type;
    }

    // Appends rows (rows x width elements of memory_type) at the end of dataset's first dimension.
    void append(const Handle& dataset, hsize_t width, hsize_t old_rows, hsize_t rows, hid_t memory_type,
                const void* data)
    {
        const std::string what = "writing " + path() + " failed";
        const int rank = width == 0 ? 1 : 2;
        const hsize_t new_dims[2] = {old_rows + rows, width};
        const hsize_t start[2] = {old_rows, 0};
        const hsize_t count[2] = {rows, width};
        if (H5Dset_extent(dataset.get(), new_dims) < 0)
            hdf5_failure(what);
        Handle file_space = made(H5Dget_space(dataset.get()), H5Sclose, what);
        if (H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0)
            hdf5_failure(what);
        Handle memory_space = made(H5Screate_simple(rank, count, nullptr), H5Sclose, what);
        if (H5Dwrite(dataset.get(), memory_type, memory_space.get(), file_space.get(), H5P_DEFAULT, data) < 0)
            hdf5_failure(what);
    }

    void write_pending()
    {
        if (pending_rows_ > 0 && compressor_) {
            // A fresh chunk for the next lines; the rows beyond the last line stay zero.
            std::vector<std::uint16_t> chunk(chunk_rows_ * pixels_);
            std::swap(chunk, pending_);
            compressor_->submit(std::move(chunk), pending_rows_);
            pending_rows_ = 0;
            write_compressed(false);
        } else if (pending_rows_ > 0) {
            append(lines_, pixels_, lines_total_ - pending_rows_, pending_rows_, H5T_NATIVE_UINT16, pending_.data());
            add_written(pending_rows_ * pixels_ * sizeof(std::uint16_t));
            pending_rows_ = 0;
        }
        if (!blocks_pending_.empty()) {
            append(blocks_, 0, blocks_written_, blocks_pending_.size(), block_memory_type_.get(),
                   blocks_pending_.data());
            blocks_written_ += blocks_pending_.size();
            blocks_pending_.clear();
        }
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
            write_chunk(*chunk);
        }
    }

    // Stores one compressed chunk behind the ones before it, as HDF5 would have filtered it.
    void write_chunk(const ChunkCompressor::Chunk& chunk)
    {
        const std::string what = "writing " + path() + " failed";
        const hsize_t first = chunks_written_ * chunk_rows_;
        const hsize_t dims[2] = {first + chunk.rows, pixels_};
        const hsize_t offset[2] = {first, 0};
        if (H5Dset_extent(lines_.get(), dims) < 0 ||
            H5Dwrite_chunk(lines_.get(), H5P_DEFAULT, 0, offset, chunk.data.size(), chunk.data.data()) < 0)
            hdf5_failure(what);
        add_written(chunk.rows * pixels_ * sizeof(std::uint16_t));
        ++chunks_written_;
    }

    // One attribute of the root group: a string, a number or a list of numbers.
    void write_attribute(const std::string& name, const nlohmann::ordered_json& value)
    {
        const std::string what = "cannot store the attribute \"" + name + "\" in " + path();
        std::vector<nlohmann::ordered_json> items;
        if (value.is_array())
            items.assign(value.begin(), value.end());
        else
            items.push_back(value);
        const bool numbers = std::all_of(items.begin(), items.end(), [](const auto& v) { return v.is_number(); });
        if (!numbers || items.empty()) {
            write_string_attribute(name, value.is_string() ? value.get<std::string>() : value.dump(), what);
            return;
        }
        const bool all_unsigned = std::all_of(items.begin(), items.end(), [](const auto& v) { return v.is_number_unsigned(); });
        const bool all_integer = std::all_of(items.begin(), items.end(), [](const auto& v) { return v.is_number_integer(); });
        const hsize_t n = items.size();
        Handle space = made(value.is_array() ? H5Screate_simple(1, &n, nullptr) : H5Screate(H5S_SCALAR), H5Sclose, what);
        std::vector<std::uint64_t> u;
        std::vector<std::int64_t> s;
        std::vector<double> d;
        hid_t file_type, memory_type;
        const void* data;
        if (all_unsigned) {
            for (const auto& v : items)
                u.push_back(v.get<std::uint64_t>());
            file_type = H5T_STD_U64LE, memory_type = H5T_NATIVE_UINT64, data = u.data();
        } else if (all_integer) {
            for (const auto& v : items)
                s.push_back(v.get<std::int64_t>());
            file_type = H5T_STD_I64LE, memory_type = H5T_NATIVE_INT64, data = s.data();
        } else {
            for (const auto& v : items)
                d.push_back(v.get<double>());
            file_type = H5T_IEEE_F64LE, memory_type = H5T_NATIVE_DOUBLE, data = d.data();
        }
        Handle attribute = made(H5Acreate2(file_.get(), name.c_str(), file_type, space.get(), H5P_DEFAULT, H5P_DEFAULT),
                                H5Aclose, what);
        if (H5Awrite(attribute.get(), memory_type, data) < 0)
            hdf5_failure(what);
    }

    void write_string_attribute(const std::string& name, const std::string& text, const std::string& what)
    {
        Handle type = made(H5Tcopy(H5T_C_S1), H5Tclose, what);
        if (H5Tset_size(type.get(), H5T_VARIABLE) < 0 || H5Tset_cset(type.get(), H5T_CSET_UTF8) < 0)
            hdf5_failure(what);
        Handle space = made(H5Screate(H5S_SCALAR), H5Sclose, what);
        Handle attribute = made(H5Acreate2(file_.get(), name.c_str(), type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT),
                                H5Aclose, what);
        const char* data = text.c_str();
        if (H5Awrite(attribute.get(), type.get(), &data) < 0)
            hdf5_failure(what);
    }

    TargetFile target_;
    bool compress_;
    hsize_t pixels_;
    hsize_t chunk_rows_;
    Handle file_;
    Handle lines_;
    Handle blocks_;
    Handle block_type_;
    Handle block_memory_type_;
    std::unique_ptr<ChunkCompressor> compressor_;  // with compress_, from begin() on
    hsize_t chunks_written_ = 0;                   // compressed chunks stored
    std::vector<std::uint16_t> pending_;  // lines not yet written, at most one chunk
    hsize_t pending_rows_ = 0;
    std::uint64_t lines_total_ = 0;
    std::vector<Block> blocks_pending_;
    hsize_t blocks_written_ = 0;
    bool block_open_ = false;
    double block_time_ = 0;
    double read_time_ = 0;
};

} // namespace

std::unique_ptr<Output> make_hdf5_output(const std::string& path, const OutputOptions& options)
{
    if (path == "-")
        throw UsageError("capture: an HDF5 file cannot be written to standard output; give a file name");
    return std::make_unique<Hdf5Output>(path, options);
}

} // namespace kelvane_tool
