/*
 * Represents a readable flag as one byte in a pipe: open creates both ends, setReadable writes or
 * reads the byte only when the flag changes, and hangUp closes the write end.
 */
#include "ReadinessPipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace camcfg::fake {

int ReadinessPipe::open(bool closeOnExec) {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
    // pipe2 set close-on-exec on both ends; only the caller's end loses it.
    if (!closeOnExec) ::fcntl(ends[0], F_SETFD, 0);
    m_readFd = ends[0];
    m_writeEnd.reset(ends[1]);
    m_readable = false;
    return m_readFd;
}

void ReadinessPipe::setReadable(bool readable) {
    if (!isOpen() || readable == m_readable) return;
    char byte = 0;
    if (readable) {
        if (m_writeEnd.valid()) (void)!::write(m_writeEnd.get(), &byte, 1);
    } else {
        (void)!::read(m_readFd, &byte, 1);
    }
    m_readable = readable;
}

void ReadinessPipe::hangUp() {
    m_writeEnd.reset();
}

void ReadinessPipe::forget() {
    m_writeEnd.reset();
    m_readFd = -1;
    m_readable = false;
}

}  // namespace camcfg::fake
