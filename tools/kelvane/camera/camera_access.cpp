/*
 * Finds cameras through sysfs without opening them, and explains why the library may list fewer
 * than the bus shows. The scan reads small attribute files and turns missing or malformed ones
 * into neutral values, so that one odd device does not end it. The explanation then joins the
 * position and node permissions of each camera found with the advice on installing the udev rule.
 */
#include "camera/camera_access.h"

#include "camera/errors.h"
#include "kelvane.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#ifndef KELVANE_TOOL_UDEV_RULE
// Both fallbacks hang on the first macro alone, so a build that defines KELVANE_TOOL_UDEV_RULE
// must define the path relative to the binary directory as well.
#define KELVANE_TOOL_UDEV_RULE "/usr/local/lib/udev/rules.d/70-kelvane.rules"
#define KELVANE_TOOL_UDEV_RULE_FROM_BINDIR "../lib/udev/rules.d/70-kelvane.rules"
#endif

namespace kelvane_tool {

namespace {

// A file that cannot be opened gives an empty string, because getline then reads nothing. Trailing
// blanks are trimmed so that read_id can insist on using up the whole text.
std::string read_attribute(const std::filesystem::path& dir, const char* name)
{
    std::ifstream in(dir / name);
    std::string value;
    std::getline(in, value);
    while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
        value.pop_back();
    return value;
}

// A sysfs ID attribute ("1209") as a number; -1 when it is missing or not hexadecimal.
long read_id(const std::filesystem::path& dir, const char* name)
{
    const std::string text = read_attribute(dir, name);
    if (text.empty())
        return -1;
    try {
        size_t used = 0;
        const long value = std::stol(text, &used, 16);
        // stol stops at the first character that is no hexadecimal digit, so the length check
        // refuses "12g9", while "1209" gives 0x1209 = 4617.
        return used == text.size() ? value : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

// Missing, non-numeric and oversized text all make stoi throw and end as 0.
int read_number(const std::filesystem::path& dir, const char* name)
{
    try {
        return std::stoi(read_attribute(dir, name));
    } catch (const std::exception&) {
        return 0;
    }
}

// Device nodes are named with at least three digits, so 7 must become "007" for the path to exist.
std::string three_digits(int n)
{
    char text[16];
    std::snprintf(text, sizeof text, "%03d", n);
    return text;
}

std::string node_access(const std::string& node)
{
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0)
        return node + ", not present";
    char mode[8];
    // The mask removes the file-type bits that st_mode also carries: a character device with
    // 020660 prints as "0660".
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    // Both lookups return null for an ID without an entry, for example in a container; the bare
    // number is shown then.
    const passwd* user = ::getpwuid(st.st_uid);
    const group* grp = ::getgrgid(st.st_gid);
    return node + ", mode " + mode + ", owner " + (user ? user->pw_name : std::to_string(st.st_uid)) + ":" +
           (grp ? grp->gr_name : std::to_string(st.st_gid));
}

} // namespace

std::string AttachedCamera::node() const
{
    return "/dev/bus/usb/" + three_digits(busnum) + "/" + three_digits(devnum);
}

std::string AttachedCamera::where() const
{
    return "bus " + three_digits(busnum) + " device " + three_digits(devnum) + " (" + node_access(node()) + ")";
}

std::vector<AttachedCamera> attached_cameras(const std::string& sysfs_root)
{
    std::vector<AttachedCamera> found;
    std::error_code error;
    // With the error argument, a root that cannot be opened gives an end iterator instead of an
    // exception, and the result stays empty.
    for (const auto& entry : std::filesystem::directory_iterator(sysfs_root, error)) {
        const auto& dir = entry.path();
        // The directory also holds interfaces such as "1-1:1.0", which have no ID files. They read
        // as -1, which is no USB ID, and are skipped.
        if (read_id(dir, "idVendor") != KELVANE_USB_VENDOR_ID || read_id(dir, "idProduct") != KELVANE_USB_PRODUCT_ID)
            continue;
        found.push_back({dir.filename().string(), read_number(dir, "busnum"), read_number(dir, "devnum"),
                         read_attribute(dir, "serial")});
    }
    return found;
}

// The installed udev rule: beside the running tool when the tree was installed to another
// prefix than the configured one (or moved), else where the configured prefix puts it.
std::string installed_udev_rule()
{
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        // For a tool in /opt/k/bin the fallback gives /opt/k/lib/udev/rules.d/70-kelvane.rules.
        // The ".." is resolved in the text alone, so the path reads well in the advice.
        const auto beside = (exe.parent_path() / KELVANE_TOOL_UDEV_RULE_FROM_BINDIR).lexically_normal();
        if (std::filesystem::is_regular_file(beside, error))
            return beside.string();
    }
    return KELVANE_TOOL_UDEV_RULE;
}

std::string udev_advice()
{
    const std::string rule = installed_udev_rule();
    return "install the udev rule that lets you open the camera. This build installs it as " + rule +
           "; udev reads rules only from /usr/lib/udev/rules.d and /etc/udev/rules.d, so otherwise copy "
           "it there (sudo cp " + rule + " /etc/udev/rules.d/), then reload udev (sudo udevadm control --reload "
           "&& sudo udevadm trigger) and plug the camera in again. The rule opens the camera to the user at "
           "the seat and to the group plugdev (sudo usermod -aG plugdev $USER, then log in again)";
}

std::string unlisted_explanation(int listed, const std::vector<AttachedCamera>& attached)
{
    // The size is made an int before subtracting: with one attached and two listed the result is
    // -1 and returns "", where unsigned arithmetic would wrap to a huge count.
    const int unlisted = int(attached.size()) - listed;
    if (unlisted <= 0)
        return "";
    std::string where;
    // Each attached camera is described, listed or not, since two counts cannot tell which one is
    // left out.
    for (const auto& camera : attached)
        where += (where.empty() ? "" : "; ") + camera.where();
    const std::string count = unlisted == 1 ? "1 camera is" : std::to_string(unlisted) + " cameras are";
    const std::string devices =
        attached.size() == 1 ? "1 device" : std::to_string(attached.size()) + " devices";
    return explanation(count + " attached but cannot be opened: the USB bus shows " + devices +
                           " with the camera's ID (" + where + ") and the library lists " + std::to_string(listed) +
                           "; a camera whose device node you may not open is not listed "
                           "(no udev rule gives you access)",
                       udev_advice());
}

} // namespace kelvane_tool
