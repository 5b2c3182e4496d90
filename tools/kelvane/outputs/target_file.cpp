#include "outputs/target_file.h"

#include "camera/errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane_tool {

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

} // namespace kelvane_tool
