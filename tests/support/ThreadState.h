// What a thread of this process is doing right now, as /proc tells it.
#pragma once

#include <sys/types.h>

namespace camcfg::test {

// Whether the thread is blocked waiting for descriptors' readiness
// (epoll_wait and its variants): inside the kernel, not on its way in.
bool ThreadWaitsInEpoll(pid_t tid);

// Whether a thread of this process other than the caller does.
bool AnotherThreadWaitsInEpoll();

}  // namespace camcfg::test
