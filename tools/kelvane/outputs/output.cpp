#include "outputs/output.h"

#include "camera/errors.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane_tool {

const char* state_name(OutputResult::State state)
{
    switch (state) {
    case OutputResult::State::written:
        return "written";
    case OutputResult::State::failed:
        return "failed";
    case OutputResult::State::not_written:
        return "not written";
    }
    return "?";
}

// ---- Output ----

void Output::fail(const std::string& reason)
{
    failed_ = true;
    reason_ = reason;
    std::fprintf(stderr, "kelvane: %s; this output stops, the others go on\n", reason.c_str());
    abandon();
}

void Output::take_metadata(const nlohmann::ordered_json& metadata)
{
    if (failed_)
        return;
    try {
        describe(metadata);
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

void Output::take_bytes(const std::uint8_t* data, std::size_t count)
{
    if (failed_ || count == 0)
        return;
    try {
        bytes(data, count);
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

void Output::take_line(const std::uint16_t* samples)
{
    if (failed_)
        return;
    try {
        line(samples);
        ++lines_;
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

OutputResult Output::finish()
{
    OutputResult r;
    r.path = path_;
    r.format = format_;
    r.lines = lines_;
    if (!failed_ && needs_lines() && lines_ == 0) {
        discard();
        r.state = OutputResult::State::not_written;
        r.description = "no complete line arrived";
        return r;
    }
    if (!failed_) {
        try {
            r.description = complete();
        } catch (const std::exception& e) {
            fail(e.what());
        }
    }
    r.bytes = written_;
    if (failed_) {
        r.state = OutputResult::State::failed;
        r.description = reason_;
    }
    return r;
}

// ---- Files ----

void FileCloser::operator()(std::FILE* f) const
{
    if (f != stdout)
        std::fclose(f);
}

std::string write_failure(const std::string& path, int error_number)
{
    return "writing " + (path == "-" ? std::string("standard output") : path) + " failed: " + std::strerror(error_number);
}

File open_file(const std::string& path, const char* mode)
{
    std::FILE* f = std::fopen(path.c_str(), mode);
    if (f == nullptr)
        throw Failure("cannot create " + path + ": " + std::strerror(errno));
    return File(f);
}

TargetFile::TargetFile(std::string path) : path_(std::move(path))
{
    if (path_ == "-") {
        is_stdout_ = true;
        file_.reset(stdout);
        return;
    }
    // Create the file if it is missing, else open it as it is: an existing file is only
    // emptied by begin(), once every output of the capture could be opened.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    created_ = fd >= 0;
    if (fd < 0 && errno == EEXIST)
        fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw Failure("cannot create " + path_ + ": " + std::strerror(errno));
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr || ::fstat(fd, &opened_) != 0) {
        const int error = errno;
        if (f != nullptr)
            std::fclose(f);
        else
            ::close(fd);
        if (created_)
            ::unlink(path_.c_str());
        throw Failure("cannot create " + path_ + ": " + std::strerror(error));
    }
    file_.reset(f);
}

TargetFile::~TargetFile()
{
    if (!begun_)
        cancel();
}

bool TargetFile::names_opened_file() const
{
    struct stat named {};
    return !is_stdout_ && S_ISREG(opened_.st_mode) && ::lstat(path_.c_str(), &named) == 0 &&
           S_ISREG(named.st_mode) && named.st_dev == opened_.st_dev && named.st_ino == opened_.st_ino;
}

void TargetFile::cancel()
{
    file_.reset();
    if (created_ && names_opened_file())
        ::unlink(path_.c_str());
    created_ = false;
}

void TargetFile::begin()
{
    begun_ = true;
    struct stat st {};
    if (is_stdout_ || ::fstat(::fileno(file_.get()), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return;  // a device, a pipe or an empty file keeps as it is
    if (::ftruncate(::fileno(file_.get()), 0) != 0)
        throw Failure("cannot empty " + path_ + ": " + std::strerror(errno));
}

void TargetFile::write(const void* data, std::size_t count)
{
    errno = 0;
    if (std::fwrite(data, 1, count, file_.get()) != count)
        throw Failure(write_failure(path_, errno != 0 ? errno : EIO));
}

void TargetFile::close()
{
    std::FILE* f = file_.release();
    errno = 0;
    const bool failed_before = std::ferror(f) != 0;
    int rc = std::fflush(f);
    int error = errno;
    if (f != stdout) {
        if (rc == 0 && ::fsync(::fileno(f)) != 0 && errno != EINVAL && errno != EROFS)
            rc = -1, error = errno;
        if (std::fclose(f) != 0 && rc == 0)
            rc = -1, error = errno;
    }
    if (rc != 0 || failed_before)
        throw Failure(write_failure(path_, error != 0 ? error : EIO));
}

void TargetFile::abandon()
{
    file_.reset();
}

void TargetFile::remove()
{
    // Only the regular file that the name itself stands for is removed. A device or a pipe
    // (an image "written" to /dev/full as root must not delete the node) is left as it
    // is, and so is a symbolic link: the file behind it is emptied instead, once the
    // stream has let go of what it still buffered.
    std::FILE* f = file_.get();
    if (is_stdout_ || f == nullptr || !S_ISREG(opened_.st_mode)) {
        file_.reset();
        return;
    }
    if (names_opened_file()) {
        file_.reset();
        ::unlink(path_.c_str());
        return;
    }
    const int fd = ::dup(::fileno(f));
    file_.reset();
    if (fd < 0 || ::ftruncate(fd, 0) != 0)
        std::fprintf(stderr, "kelvane: cannot empty %s: %s\n", path_.c_str(), std::strerror(errno));
    if (fd >= 0)
        ::close(fd);
}

// ---- Formats ----

Format format_from_extension(const std::string& path)
{
    if (path == "-")
        return Format::raw;
    const auto dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == "raw" || ext == "bin" || ext == "dat")
        return Format::raw;
    if (ext == "csv")
        return Format::csv;
    if (ext == "png")
        return Format::png;
    if (ext == "h5" || ext == "hdf5")
        return Format::hdf5;
    throw UsageError("capture: cannot tell the format of \"" + path +
                     "\" from its extension (.raw, .csv, .png, .h5); give --format");
}

std::unique_ptr<Output> make_output(const std::string& path, Format format, const OutputOptions& options)
{
    switch (format) {
    case Format::raw:
        return make_raw_output(path, options.pixels);
    case Format::csv:
        return make_csv_output(path, options.pixels);
    case Format::png:
        return make_waterfall_output(path, options);
    case Format::hdf5:
        return make_hdf5_output(path, options);
    }
    return nullptr;
}

} // namespace kelvane_tool
