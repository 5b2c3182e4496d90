// Keeps space in reserve on the file system of a file that grows while a capture runs, so
// that a full disk stops the line data while the file can still be completed: before each
// write the file system must have room for the write and the reserve beyond it.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane_tool {

class DiskReserve {
public:
    // fd: an open file on the file system to watch; reserve: bytes to keep free.
    DiskReserve(int fd, std::uint64_t reserve) : fd_(fd), reserve_(reserve) {}

    // Throws a Failure ("writing PATH failed: No space left on device ...") when fewer than
    // bytes + the reserve are free to this user. A file system that cannot tell is not watched.
    void make_room(std::uint64_t bytes, const std::string& path) const;

    std::uint64_t reserve() const { return reserve_; }

private:
    int fd_;
    std::uint64_t reserve_;
};

} // namespace kelvane_tool
