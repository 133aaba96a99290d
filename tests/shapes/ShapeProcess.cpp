/*
 * Gives the shapes one way to report, to follow forked children and to measure callbacks. Library
 * log lines pass through Sink to the hook and then to Print, steered by atomics because several
 * threads may log at once. A forked child calls BecomeChild, while its parent collects it with
 * WaitForChild. ServeAndReport drives the fake driver and reads the shared Callbacks() record, so
 * a shape's callback must call note() there or its requests count as unanswered.
 */
#include "ShapeProcess.h"

#include <android/log.h>
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "CfgDevProtocol.h"
#include "FakeDriver.h"
#include "Immortal.h"
#include "RequestEvent.h"

namespace camcfg::shapes {
namespace {

using camcfg::test::FakeDriver;

// How long a request may take to be answered before a shape calls it
// unanswered: far longer than any answer takes, even under qemu.
constexpr auto kAnswerBound = std::chrono::seconds(5);

std::atomic<bool> g_child{false};
std::atomic<bool> g_printLines{true};
std::atomic<SinkHook> g_hook{nullptr};

void Sink(const __android_logger_data* data, const char* message) {
    if (data->tag == nullptr || message == nullptr) return;
    const bool manager = std::strcmp(data->tag, "CamCfgDevManager") == 0;
    if (!manager && std::strcmp(data->tag, "CamCfgServer") != 0) return;
    const SinkHook hook = g_hook.load();
    // Called ahead of the priority check, so lines below INFO, and lines that are not printed,
    // still take whatever lock the hook takes.
    if (hook != nullptr) hook(data->tag, message);
    if (g_printLines.load() && data->priority >= ANDROID_LOG_INFO) {
        Print(std::string(g_child.load() ? "child " : "") + (manager ? "M " : "S ") + message);
    }
}

size_t CountEntries(const char* dir) {
    DIR* entries = ::opendir(dir);
    if (entries == nullptr) return 0;
    size_t count = 0;
    while (const dirent* entry = ::readdir(entries)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(entries);
    return count;
}

bool WaitForCalls(int count) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
    // The count is tested before the deadline, so calls that arrived during the last sleep still
    // succeed.
    while (Callbacks().calls() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

void Print(const std::string& text) {
    const std::string line = text + "\n";
    // One write per line, so lines from several threads (and processes) never mix.
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

void Note(const std::string& text) {
    Print("# " + text);
}

void InstallSink() {
    __android_log_set_logger(Sink);
}

void PrintLibraryLines(bool on) {
    g_printLines.store(on);
}

void SetSinkHook(SinkHook hook) {
    g_hook.store(hook);
}

void BecomeChild() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    g_child.store(true);
    Callbacks().clear();
}

ChildEnd WaitForChild(pid_t child, std::chrono::steady_clock::time_point forked,
                      std::chrono::milliseconds bound, bool kill) {
    ChildEnd end;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    rusage usage{};
    pid_t reaped = 0;
    // wait4 gives 0 while the child runs, its pid once reaped and -1 on failure; only 0 keeps the
    // loop going. A bound of zero still polls at least once.
    while ((reaped = ::wait4(child, &status, WNOHANG, &usage)) == 0) {
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Settled before the kill below, so a child that had to be killed keeps ended false even
    // though its signal and times are filled in.
    end.ended = reaped == child;
    if (reaped == 0 && kill) {
        ::kill(child, SIGKILL);
        // A signal handled here may interrupt the blocking wait; without the retry the killed
        // child would stay a zombie.
        while ((reaped = ::wait4(child, &status, 0, &usage)) < 0 && errno == EINTR) {
        }
    }
    // A child left running returns the defaults and is not reaped, so a later call can still
    // collect it.
    if (reaped != child) return end;
    // The clock is read at reaping, so time a dead child waited for this call counts as lived.
    end.livedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - forked)
                      .count();
    end.exited = WIFEXITED(status);
    end.status = end.exited ? WEXITSTATUS(status) : -1;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    end.cpuUs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL +
                usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    return end;
}

std::string Described(const ChildEnd& end) {
    if (end.exited) return "exit status " + std::to_string(end.status);
    if (end.signal != 0) return "killed by signal " + std::to_string(end.signal);
    return "still running";
}

long long CpuUsPerSecond(const ChildEnd& end) {
    // With 5000 us used in 20 ms this gives 5000, where dividing by the real lifetime would give
    // 250000.
    const long long ms = end.livedMs > 1000 ? end.livedMs : 1000;
    return end.cpuUs * 1000 / ms;
}

void CallbackRecord::note() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_threads.insert(::gettid());
    }
    // Counted after the insert, so whoever sees the new count also finds the thread in the set.
    m_calls.fetch_add(1);
}

void CallbackRecord::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_threads.clear();
    m_calls.store(0);
}

size_t CallbackRecord::threads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threads.size();
}

CallbackRecord& Callbacks() {
    static test::Immortal<CallbackRecord> record;
    return record.get();
}

void ServeAndReport(const std::string& who, int32_t kind, int count) {
    Callbacks().clear();
    const size_t acksBefore = FakeDriver().requestCount(CFGDEV_IOC_ACK_REQ);
    int answered = 0;
    for (; answered < count; ++answered) {
        FakeDriver().postRequest(test::PatternedRequest(kind, static_cast<uint8_t>(answered)));
        // Both waits are needed, since the acknowledgement and the callback's note are separate
        // events; if either times out, answered stays at the requests completed before.
        if (!FakeDriver().waitForRequests(CFGDEV_IOC_ACK_REQ, acksBefore + answered + 1,
                                          kAnswerBound) ||
            !WaitForCalls(answered + 1)) {
            break;
        }
    }
    // Whatever the loop does with the last request, it has done once idle.
    FakeDriver().waitIdle(kAnswerBound);
    const size_t acks = FakeDriver().requestCount(CFGDEV_IOC_ACK_REQ) - acksBefore;
    Print(who + ": requests answered " + std::to_string(answered) + " of " + std::to_string(count) +
          ", acks " + std::to_string(acks) + ", callbacks " + std::to_string(Callbacks().calls()));
    Print(who + ": callbacks ran on " + std::to_string(Callbacks().threads()) + " thread(s)");
}

size_t ThreadCount() {
    return CountEntries("/proc/self/task");
}

}  // namespace camcfg::shapes
