// Owns a descriptor until it is released to its long-term owner, so that every
// early return while opening the device closes what it opened.
#pragma once

#include <unistd.h>

namespace camcfg {

class ScopedFd {
  public:
    explicit ScopedFd(int fd) : m_fd(fd) {}
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    ~ScopedFd() {
        if (m_fd >= 0) close(m_fd);
    }

    int get() const { return m_fd; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

  private:
    int m_fd;
};

}  // namespace camcfg
