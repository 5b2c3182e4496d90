// The files a capture writes into: opened without truncating, emptied by begin(), removed
// again when the capture does not come about.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace kelvane_tool {

struct FileCloser {
    void operator()(std::FILE* f) const;
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// "writing PATH failed: REASON", with the system's text for error_number.
std::string write_failure(const std::string& path, int error_number);

// A capture's target file. Opened without truncating; begin() empties it. Destroyed before
// begin(), it removes the file if opening created it, so a capture that fails before it
// starts leaves the directory as it was. "-" is standard output.
class TargetFile {
public:
    explicit TargetFile(std::string path);
    ~TargetFile();
    TargetFile(const TargetFile&) = delete;
    TargetFile& operator=(const TargetFile&) = delete;

    void begin();
    // Writes count bytes; throws a Failure with the system's reason when they cannot be.
    void write(const void* data, std::size_t count);
    // Flushes and closes; throws a Failure when the data could not be written.
    void close();
    // Closes without looking at errors (after a failure).
    void abandon();
    // Closes and removes the file (nothing was written into it): a regular file named
    // directly; the file behind a symbolic link is emptied, a device or a pipe kept.
    void remove();
    // For a capture that did not come about (or a file whose writing failed): closes, and
    // removes the file if opening it created it and the name still stands for that regular
    // file; a file that existed before is left where it is.
    void cancel();

    const std::string& path() const { return path_; }
    std::FILE* get() const { return file_.get(); }

private:
    // The name still stands for the regular file that was opened (no link, no other file).
    bool names_opened_file() const;

    std::string path_;
    File file_;
    struct stat opened_ {};  // the opened file, as it was when opened
    bool created_ = false;  // the file did not exist before
    bool begun_ = false;
    bool is_stdout_ = false;
};

// fopen that throws a Failure naming the file and the system's reason.
File open_file(const std::string& path, const char* mode);

} // namespace kelvane_tool
