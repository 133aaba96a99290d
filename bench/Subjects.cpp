/*
 * Starts one benchmark subject at a time and drives it with CSI PHY status requests. Start builds
 * a wrapper around a baseline loop or the CameraCfgServer singleton, and its constructor serves
 * one request through ServeAndWait, so the caller gets a loop that is already running.
 * ServeAndWait posts to the lean driver and watches its running acknowledgement count, by spinning
 * or, once SetSleepingWaits has chosen it, by sleeping. The library's loop thread is learned from
 * inside its callback, through two atomics.
 */
#include "Subjects.h"

#include <android/log.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "BaselineLoops.h"
#include "CameraCfgServer.h"
#include "CfgDevProtocol.h"
#include "LeanDriver.h"

namespace camcfg::bench {
namespace {

// On other architectures the body is empty and the callers' loops spin without a hint.
inline void CpuRelax() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

v4l2_event CsiRequest() {
    v4l2_event event{};
    event.type = CFGHUB_EVENT_TYPE;
    event.id = CFGHUB_EVENT_ID_REQUEST;
    reinterpret_cast<CfgReq2Dev*>(event.u.data)->kind = CFGREQ2DEV_KIND_CSI_PHY_STATUS;
    return event;
}

// A baseline reports its own thread, but m_tid stays 0, so tid() is of use only for the library.
class RunningBaseline final : public Running {
public:
    RunningBaseline(LoopKind kind, bool lines) : m_loop(StartBaseline(kind, lines)) {
        m_thread = m_loop->thread();
        ServeAndWait(1);
    }

private:
    std::unique_ptr<BaselineLoop> m_loop;
};

// A zero g_libraryTid means no callback has recorded its thread yet. The callback stores the
// thread first and the tid second, so whoever sees a non-zero tid also finds the thread.
std::atomic<pthread_t> g_libraryThread{0};
std::atomic<pid_t> g_libraryTid{0};
bool g_sleepingWaits = false;

class RunningLibrary final : public Running {
public:
    // The priority is set before Init so that it already holds for the start-up lines. With
    // sleeping waits the constructor returns early, leaving thread() and tid() zero.
    explicit RunningLibrary(int priority) {
        __android_log_set_minimum_priority(priority);
        CameraCfgServer& server = CameraCfgServer::GetInstance();
        server.RegisterCsiPhyStatusCb([](uint32_t, uint32_t) {
            if (g_libraryTid.load(std::memory_order_relaxed) == 0) {
                g_libraryThread.store(pthread_self());
                g_libraryTid.store(gettid());
            }
        });
        // Forgets the loop thread of an earlier instance; otherwise the callback would skip
        // recording and the wait below would accept the old thread.
        g_libraryTid.store(0);
        server.Init();
        ServeAndWait(1);
        // The callback runs just after the acknowledgement. Counting
        // instructions needs no thread to pin and no spin.
        if (g_sleepingWaits) return;
        while (g_libraryTid.load() == 0) CpuRelax();
        m_thread = g_libraryThread.load();
        m_tid = g_libraryTid.load();
    }
    ~RunningLibrary() override {
        CameraCfgServer::GetInstance().UnInit();
        // RunningBaseline sets no priority, so a baseline with lines started after LibrarySilent
        // relies on this reset.
        __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    }
};

}  // namespace

const char* NameOf(Subject subject) {
    switch (subject) {
        case Subject::Floor: return "floor";
        case Subject::BareEpoll: return "epoll";
        case Subject::BareEpollWithLines: return "epoll+lines";
        case Subject::Looper: return "looper";
        case Subject::LooperWithLines: return "looper+lines";
        case Subject::Library: return "library";
        case Subject::LibraryInfo: return "library-info";
        case Subject::LibrarySilent: return "library-silent";
    }
    return "?";
}

// The match is exact; on failure *subject keeps its old value.
bool SubjectNamed(const char* name, Subject* subject) {
    for (const Subject candidate : kSubjects) {
        if (std::strcmp(NameOf(candidate), name) == 0) {
            *subject = candidate;
            return true;
        }
    }
    return false;
}

const char* DescriptionOf(Subject subject) {
    switch (subject) {
        case Subject::Floor: return "bare floor: epoll_wait, dequeue, status, ack";
        case Subject::BareEpoll: return "bare epoll loop, parse and callback, no lines";
        case Subject::BareEpollWithLines: return "bare epoll loop with the library's lines";
        case Subject::Looper: return "android::Looper loop, no lines";
        case Subject::LooperWithLines: return "android::Looper loop with the library's lines";
        case Subject::Library: return "library, all lines formatted";
        case Subject::LibraryInfo: return "library, DEBUG lines filtered";
        case Subject::LibrarySilent: return "library, lines refused";
    }
    return "?";
}

void SetSleepingWaits(bool sleep) {
    g_sleepingWaits = sleep;
}

std::unique_ptr<Running> Start(Subject subject) {
    switch (subject) {
        case Subject::Floor: return std::make_unique<RunningBaseline>(LoopKind::Floor, false);
        case Subject::BareEpoll: return std::make_unique<RunningBaseline>(LoopKind::BareEpoll, false);
        case Subject::BareEpollWithLines: return std::make_unique<RunningBaseline>(LoopKind::BareEpoll, true);
        case Subject::Looper: return std::make_unique<RunningBaseline>(LoopKind::Looper, false);
        case Subject::LooperWithLines: return std::make_unique<RunningBaseline>(LoopKind::Looper, true);
        case Subject::Library: return std::make_unique<RunningLibrary>(ANDROID_LOG_VERBOSE);
        case Subject::LibraryInfo: return std::make_unique<RunningLibrary>(ANDROID_LOG_INFO);
        case Subject::LibrarySilent: return std::make_unique<RunningLibrary>(ANDROID_LOG_SILENT);
    }
    // Reached only by a value without a case; StartPinned dereferences the result, so a new
    // Subject needs its case above.
    return nullptr;
}

void ServeAndWait(size_t count) {
    static const v4l2_event request = CsiRequest();
    // The count is cumulative across subjects, so the target is relative: with 1 acknowledgement
    // seen and count 10000 it is 10001. Read after Post, it could include some of these requests,
    // and the wait would never end.
    const uint64_t target = Acks() + count;
    if (g_sleepingWaits) {
        // Counted under callgrind: the posting is a phase of its own on this
        // thread, and the acknowledgement that reaches the target ends one on
        // the loop's.
        ExpectAcks(target);
        PhaseMark();
        Post(request, count);
        PhaseMark();
        WaitForAcks(target);
        return;
    }
    Post(request, count);
    while (Acks() < target) CpuRelax();
}

// An acknowledgement is seen before the loop has gone back to polling, hence this wait before
// timing a wake-up.
void WaitUntilAsleep() {
    while (ThreadsInPoll() == 0) CpuRelax();
    // In epoll_wait; give it the moment it takes to sleep in the kernel.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// Returns 0 if the clock can't be read. Callers subtract two readings; 2 s and 5 ns give
// 2000000005.
uint64_t ThreadCpuNanoseconds(pthread_t thread) {
    clockid_t clock;
    timespec now{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &now) != 0) return 0;
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace camcfg::bench
