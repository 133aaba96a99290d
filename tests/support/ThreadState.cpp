/*
 * Answers questions about a thread by reading its files under /proc/self/task afresh on each call,
 * so every answer is a snapshot that may be stale on return. State and CPU time share one parser
 * of the stat file, and the two epoll queries share one test of the syscall number. The wait at
 * the end polls the state against a flag that the watched thread's code sets.
 */
#include "ThreadState.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "WaitBound.h"

namespace camcfg::test {
namespace {

std::string TaskFile(pid_t tid, const char* name) {
    return "/proc/self/task/" + std::to_string(tid) + "/" + name;
}

// The fields of /proc/.../stat after the name, which may itself hold blanks.
std::istringstream StatFieldsAfterName(pid_t tid) {
    std::ifstream file(TaskFile(tid, "stat"));
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The last ')' ends the name even if the name holds one: "12 (a) b) S 1" leaves " S 1". An
    // unreadable file leaves an empty stream, from which callers get their zeros.
    const size_t close = stat.rfind(')');
    return std::istringstream(close == std::string::npos ? std::string() : stat.substr(close + 1));
}

bool IsEpollWait(long nr) {
    return nr == SYS_epoll_pwait
#ifdef SYS_epoll_wait
           || nr == SYS_epoll_wait
#endif
#ifdef SYS_epoll_pwait2
           || nr == SYS_epoll_pwait2
#endif
            ;
}

}  // namespace

char ThreadState(pid_t tid) {
    std::istringstream fields = StatFieldsAfterName(tid);
    char state = 0;
    fields >> state;
    return state;
}

std::string ThreadName(pid_t tid) {
    std::ifstream file(TaskFile(tid, "comm"));
    std::string name;
    std::getline(file, name);
    return name;
}

uint64_t BlockedSignals(pid_t tid) {
    std::ifstream file(TaskFile(tid, "status"));
    for (std::string line; std::getline(file, line);) {
        // The hex parse skips the tab after the seven-character label; a mask of 200 means bit 9,
        // signal 10.
        if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    }
    return 0;
}

uint64_t CpuTicks(pid_t tid) {
    std::istringstream fields = StatFieldsAfterName(tid);
    // After the name: state (3), then fields 4 to 13, utime (14), stime (15).
    std::string skipped;
    // Skips eleven fields, so the next two reads are utime and stime.
    for (int field = 3; field <= 13; ++field) fields >> skipped;
    uint64_t utime = 0;
    uint64_t stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

bool ThreadWaitsInEpoll(pid_t tid) {
    // First field: the number of the syscall the thread is blocked in, or
    // "running".
    std::ifstream syscallFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    // "running" does not parse as a number, so the result is false without a look at `nr`.
    return syscallFile >> nr && IsEpollWait(nr);
}

bool AnotherThreadWaitsInEpoll() {
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    bool waiting = false;
    while (const dirent* entry = ::readdir(tasks)) {
        const pid_t tid = static_cast<pid_t>(std::atol(entry->d_name));
        // "." and ".." convert to 0 and drop out here.
        if (tid > 0 && tid != self && ThreadWaitsInEpoll(tid)) waiting = true;
    }
    ::closedir(tasks);
    return waiting;
}

bool SleepsWithoutReturning(pid_t tid, const std::atomic<bool>& returned) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (returned.load()) return false;
        const char state = ThreadState(tid);
        // The flag is read again because the call may have returned, and the thread slept
        // elsewhere, after the first check. False can also mean that the deadline passed.
        if (state == 'S' || state == 'D') return !returned.load();
        std::this_thread::yield();
    }
    return false;
}

}  // namespace camcfg::test
