/*
 * Maps an errno to its symbol through a fixed switch, so the text does not depend on the C library
 * or on the library under test.
 */
#include "ErrnoSymbol.h"

#include <cerrno>

namespace camcfg::test {

std::string ErrnoSymbol(int number) {
    switch (number) {
        case EPERM: return "EPERM";
        case ENOENT: return "ENOENT";
        case EIO: return "EIO";
        case EAGAIN: return "EAGAIN";
        case ENOMEM: return "ENOMEM";
        case EACCES: return "EACCES";
        case EFAULT: return "EFAULT";
        case EBUSY: return "EBUSY";
        case ENODEV: return "ENODEV";
        case EINVAL: return "EINVAL";
        case ENOTTY: return "ENOTTY";
        case ENOSPC: return "ENOSPC";
        case EPIPE: return "EPIPE";
        case ENODATA: return "ENODATA";
        case ETIMEDOUT: return "ETIMEDOUT";
        case EPROTO: return "EPROTO";
        case EOVERFLOW: return "EOVERFLOW";
        // Reached also by 0 and by negative values, such as -EIO passed without flipping its sign.
        default: return "?";
    }
}

}  // namespace camcfg::test
