// What the kernel says of one thread of this process (/proc/self/task/TID).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace camcfg::test {

// The thread's state letter ('R' running, 'S' sleeping, ...), 0 if it is gone.
char ThreadState(pid_t tid);
// Its name, as ps -T shows it.
std::string ThreadName(pid_t tid);
// Its blocked signals, bit N-1 for signal N ("SigBlk" of its status).
uint64_t BlockedSignals(pid_t tid);
// CPU time it has used, in clock ticks (utime + stime).
uint64_t CpuTicks(pid_t tid);

// Whether the thread is blocked waiting for descriptors' readiness
// (epoll_wait and its variants): inside the kernel, not on its way in.
bool ThreadWaitsInEpoll(pid_t tid);
// Whether a thread of this process other than the caller does.
bool AnotherThreadWaitsInEpoll();

// Waits until `returned` is set or the thread `tid` is asleep, whichever comes
// first, and says whether it fell asleep without having returned. That is how
// a test learns that a call is blocked, without guessing a time: a call that
// does not block returns and sets its flag.
bool SleepsWithoutReturning(pid_t tid, const std::atomic<bool>& returned);

}  // namespace camcfg::test
