// Gives the fake device's descriptor real readiness that the kernel reports to
// epoll: the descriptor is the read end of a pipe, readable while the pipe
// holds a byte, hung up once the fake closes the write end.
//
// The pipe holds at most one byte whatever the number of pending events, so
// that no number of events can fill it.
#pragma once

#include "Libc.h"
#include "UniqueFd.h"

namespace camcfg::fake {

class ReadinessPipe {
public:
    // Creates the pipe and returns its read end, which belongs to the caller
    // from then on; -1 with errno on failure. The read end never blocks.
    int open(bool closeOnExec);
    bool isOpen() const { return m_readFd >= 0; }

    // Makes the read end readable or not.
    void setReadable(bool readable);

    // Closes the write end: the read end reports hang-up from now on.
    void hangUp();
    bool hungUp() const { return isOpen() && !m_writeEnd.valid(); }

    // After the caller closed the read end.
    void forget();

private:
    int m_readFd = -1;
    test::BasicUniqueFd<libc::Close> m_writeEnd;
    bool m_readable = false;
};

}  // namespace camcfg::fake
