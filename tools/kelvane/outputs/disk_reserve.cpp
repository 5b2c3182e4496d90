/*
 * Compares the space left on the open descriptor's file system with the coming write plus the
 * reserve, and throws when it falls short.
 */
#include "outputs/disk_reserve.h"

#include "camera/errors.h"

#include <cerrno>
#include <cstring>
#include <sys/statvfs.h>

namespace kelvane_tool {

void DiskReserve::make_room(std::uint64_t bytes, const std::string& path) const
{
    struct statvfs fs {};
    if (fd_ < 0 || ::fstatvfs(fd_, &fs) != 0 || fs.f_blocks == 0)
        return;
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (free_bytes >= bytes + reserve_)
        return;
    // No write has failed at this point, so the text comes from ENOSPC itself and not from errno.
    throw Failure("writing " + path + " failed: " + std::strerror(ENOSPC) + " (" +
                  std::to_string(free_bytes / 1024) + " KiB left, " + std::to_string(reserve_ / 1024) +
                  " KiB of them kept to complete the file)");
}

} // namespace kelvane_tool
