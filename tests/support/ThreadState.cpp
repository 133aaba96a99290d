#include "ThreadState.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace camcfg::test {
namespace {

bool IsEpollWait(long nr) {
    return nr == SYS_epoll_wait || nr == SYS_epoll_pwait
#ifdef SYS_epoll_pwait2
           || nr == SYS_epoll_pwait2
#endif
            ;
}

}  // namespace

bool ThreadWaitsInEpoll(pid_t tid) {
    // First field: the number of the syscall the thread is blocked in, or
    // "running".
    std::ifstream syscallFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    return syscallFile >> nr && IsEpollWait(nr);
}

bool AnotherThreadWaitsInEpoll() {
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    bool waiting = false;
    while (const dirent* entry = ::readdir(tasks)) {
        const pid_t tid = static_cast<pid_t>(std::atol(entry->d_name));
        if (tid > 0 && tid != self && ThreadWaitsInEpoll(tid)) waiting = true;
    }
    ::closedir(tasks);
    return waiting;
}

}  // namespace camcfg::test
