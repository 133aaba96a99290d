#include "OpenCheck.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace camcfg::conformance {
namespace {

constexpr const char kOpen[] = "open read-write, non-blocking";

// What `mode` is, for a path that is not a character device.
const char* FileKind(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISBLK(mode)) return "a block device";
    return "not a device";
}

}  // namespace

int CheckOpen(Report& report, const std::string& path) {
    // A regular file opens read-write like the node and fails only at the
    // subscription, with ENOTTY, which points at the driver's ioctl ops
    // instead of at the path.
    struct stat status {};
    if (stat(path.c_str(), &status) == 0 && !S_ISCHR(status.st_mode)) {
        report.fail(kOpen, path + " is " + FileKind(status.st_mode) +
                               ", not a character device; the driver's node is one (ls -l shows "
                               "'c'): check the path, and that nothing made a file there before "
                               "ueventd made the node");
        return -1;
    }
    // The library's flags and nothing else, so that the driver sees its open.
    const CallResult opened =
        Call(open(path.c_str(), O_RDWR | O_NONBLOCK));  // NOLINT(android-cloexec-open)
    if (opened.ret < 0 && opened.error == ENOENT) {
        report.fail(kOpen,
                    "failed with " + ErrnoName(ENOENT) +
                        "; there is no node at this path: the driver was not probed or did not "
                        "register its video device (its probe in dmesg, its "
                        "video_register_device() call), or no ueventd rule makes the node, or "
                        "the path is wrong",
                    ENOENT);
        return -1;
    }
    if (!report.expect(opened, kOpen, "the library opens the node with O_RDWR | O_NONBLOCK"))
        return -1;
    return static_cast<int>(opened.ret);
}

}  // namespace camcfg::conformance
