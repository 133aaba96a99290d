// Sole owner of a file descriptor.
//
// The closing function is a parameter because the fake driver must close its
// own descriptors through the C library directly: a plain close() from inside
// the fake would come back to the fake's own interposer.
#pragma once

#include <unistd.h>

namespace camcfg::test {

struct LibcClose {
    void operator()(int fd) const { ::close(fd); }
};

template <typename Close = LibcClose>
class BasicUniqueFd {
public:
    BasicUniqueFd() = default;
    explicit BasicUniqueFd(int fd) : m_fd(fd) {}
    BasicUniqueFd(BasicUniqueFd&& other) noexcept : m_fd(other.release()) {}
    BasicUniqueFd& operator=(BasicUniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    BasicUniqueFd(const BasicUniqueFd&) = delete;
    BasicUniqueFd& operator=(const BasicUniqueFd&) = delete;
    ~BasicUniqueFd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

    void reset(int fd = -1) {
        if (m_fd >= 0) Close()(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

using UniqueFd = BasicUniqueFd<>;

}  // namespace camcfg::test
