// Lifecycle of the configuration device manager: opening and subscribing the
// device, the event-loop thread that polls it, and the teardown.
#define LOG_TAG "CamCfgDevManager"

#include "CamCfgDevManager.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <log/log.h>
#include <utils/Looper.h>

#include "CallGate.h"
#include "CancelDeferral.h"
#include "CfgDevProtocol.h"
#include "DequeueBackoff.h"
#include "ErrnoName.h"
#include "EventCallback.h"
#include "ForkGuard.h"
#include "ForkRecord.h"
#include "LoopThread.h"
#include "LooperPrepare.h"
#include "ProcessInstance.h"
#include "ScopedFd.h"
#include "ThreadRecord.h"

using android::Looper;
using android::sp;

namespace {

// The name the destructor's lines carry, wherever its teardown runs.
constexpr char kDestructorName[] = "~CamCfgDevManager";

// m_loopEnd for a poll that failed by itself (epoll_wait's error, which the
// Looper logs under its own tag), and for a loop thread that a callback ended
// (pthread_exit); any other end is the device's hang-up and error bits.
constexpr int kPollFailed = -1;
constexpr int kThreadEnded = -2;

// The two waits of the lifecycle (CallGate.h, rules 7 and 8): the event loop's
// run, from its start until its thread is about to end, and the lifecycle
// token: an Init, a teardown or one of their exported steps under way. The
// manager is a singleton, so they are too.
camcfg::Awaited g_loopRun;
camcfg::Awaited g_lifecycle;

// Says once that the loop has stopped serving, and why: after the traces of
// its end, a reader must not have to infer it from what is missing.
void LogLoopEnd(const char* name, int end) {
    const bool device = end != kPollFailed && end != kThreadEnded;
    const bool hangUp = device && (end & Looper::EVENT_HANGUP) != 0;
    const bool error = device && (end & Looper::EVENT_ERROR) != 0;
    const char* cause =
        end == kThreadEnded ? "a callback ended the event loop thread" : "the poll failed";
    if (hangUp && error) {
        cause = "the device reported hang-up and an error";
    } else if (hangUp) {
        cause = "the device reported hang-up";
    } else if (error) {
        cause = "the device reported an error";
    }
    ALOGE("%s: %s: requests are no longer served; UnInit then Init restarts the event loop", name,
          cause);
}

// Out of line, as the two below: the loop of Run keeps its registers for the
// request path.
[[gnu::cold, gnu::noinline]] void LogLeavingRunInChild() {
    ALOGI("%s: forked child: this copy of the parent's event loop thread leaves Run", "Run");
}

// The end of a Run that polls nothing: `loopRuns` when a loop runs elsewhere.
[[gnu::cold, gnu::noinline]] int32_t LeaveRunUnpolled(bool loopRuns) {
    if (loopRuns) {
        ALOGE("%s: called off the event loop thread while the event loop runs; nothing polled",
              "Run");
    }
    ALOGD("%s: result: %d exit Run", "Run", 0);
    return 0;
}

}  // namespace

// The lifecycle token, held by one thread at a time for a whole Init, teardown
// or exported step, with m_initMutex held only while it is taken and given
// back: the steps log, and the log sink is client code (CallGate.h, rule 2).
// Another thread waits for the token as a thread wait (rules 3b and 7): not at
// all when the holder waits for it, and at exit only while the event loop
// runs no callback.
class CamCfgDevManager::Lifecycle {
  public:
    enum class Hold {
        kOwn,      // taken here
        kNested,   // the calling thread holds it already: a step of its own operation
        kRefused,  // the holder waits, directly or not, for this thread
        kGivenUp,  // at exit: the event loop runs a callback
    };

    explicit Lifecycle(CamCfgDevManager& manager) : m_manager(manager) {
        camcfg::ThreadRecord& self = camcfg::ThreadRecord::Current();
        std::unique_lock<std::mutex> life(m_manager.m_initMutex);
        if (g_lifecycle.doneBy(self)) {
            m_hold = Hold::kNested;
            return;
        }
        while (g_lifecycle.busyElsewhere()) {
            life.unlock();
            const camcfg::WaitEnd end = g_lifecycle.wait(self.inExit);
            life.lock();
            if (end == camcfg::WaitEnd::kWouldCycle) {
                m_hold = Hold::kRefused;
                return;
            }
            if (end == camcfg::WaitEnd::kLoopCalls) {
                m_hold = Hold::kGivenUp;
                return;
            }
        }
        g_lifecycle.begin(self);
    }
    ~Lifecycle() {
        if (m_hold != Hold::kOwn) return;
        std::lock_guard<std::mutex> life(m_manager.m_initMutex);
        g_lifecycle.finish();
    }
    Lifecycle(const Lifecycle&) = delete;
    Lifecycle& operator=(const Lifecycle&) = delete;

    Hold hold() const { return m_hold; }
    // This thread's operation may change the manager: the token is its own.
    bool mayAct() const { return m_hold == Hold::kOwn || m_hold == Hold::kNested; }
    // An entry point (Init, UnInit, ...) begins an operation of its own.
    bool began() const { return m_hold == Hold::kOwn; }

  private:
    CamCfgDevManager& m_manager;
    Hold m_hold = Hold::kOwn;
};

CamCfgDevManager& CamCfgDevManager::GetInstance() {
    // Built once even under concurrent first calls; retired, not destroyed, at
    // process exit or when the library is unloaded.
    CamCfgDevManager& instance = camcfg::ProcessInstance<CamCfgDevManager>::Get();
    ALOGI("%s: enter", __func__);
    ALOGI("%s: leva", __func__);
    return instance;
}

CamCfgDevManager::CamCfgDevManager()
    : m_fd(-1),
      m_devOpened(false),
      m_devOpenedIn(0),
      m_req(reinterpret_cast<CfgReq2Dev*>(m_ev.u.data)),
      m_looperBoundTo(nullptr),
      m_threadExit(true),
      m_constructed(true),
      m_inited(false),
      m_nextSequence(0),
      m_queuedBehind(0),
      m_queuedKnown(false),
      m_loopEnd(0),
      m_loopLeftAlone(false) {
    camcfg::GuardAcrossFork(camcfg::ForkLock::kManagerInit, m_initMutex);
    camcfg::GuardAcrossFork(camcfg::ForkLock::kManagerClients, m_clientMutex);
    camcfg::GuardAcrossFork(camcfg::ForkLock::kManagerDispatch, m_dispatchMutex);
    ALOGI("%s: enter", __func__);
    ALOGI("%s: leav", __func__);
}

// The instance lives in a ProcessInstance and is only ever retired; an object
// that is destroyed all the same is torn down first.
CamCfgDevManager::~CamCfgDevManager() {
    if (m_constructed.load()) Retire();
}

// Ordered against every public call: Init and the teardown hold the lifecycle
// token, the registrations m_clientMutex, so each one either completes before
// the teardown or finds m_constructed cleared after it. At exit (not at
// unload) it waits for no client code: see ProcessExit.h.
void CamCfgDevManager::Retire() {
    const camcfg::DeferCancellation deferred;
    camcfg::ThreadRecord::NoteTeardownAtExit();
    ALOGI("%s: enter", kDestructorName);
    decltype(m_clients) clients;
    {
        // Refused: exit() from a client callback while another thread's
        // teardown waits for this one. That teardown finishes without us.
        const Lifecycle op(*this);
        if (op.hold() != Lifecycle::Hold::kRefused) teardown(op);
        {
            std::lock_guard<std::mutex> registry(m_clientMutex);
            m_constructed.store(false);
            // What destroying the members would release: the callbacks,
            // then the Looper. Registrations are refused from now on, so the
            // registry stays empty.
            std::lock_guard<std::mutex> dispatch(m_dispatchMutex);
            clients.swap(m_clients);
            publishServed();
        }
        std::lock_guard<std::mutex> life(m_initMutex);
        // Not while a loop that ends by itself may still poll it.
        if (op.mayAct() && !m_thread) {
            if (camcfg::IsCallingThread(m_looperBoundTo)) camcfg::ReleaseThreadLooper(m_looper);
            m_looperBoundTo = nullptr;
            m_looper.clear();
        }
    }
    ALOGI("%s: leav", kDestructorName);
    // Outside the locks: a callback's destructor may call us.
    clients.clear();
}

int32_t CamCfgDevManager::Init() {
    const camcfg::DeferCancellation deferred;
    ALOGI("%s: enter", __func__);
    const Lifecycle op(*this);
    bool inited = false;
    {
        std::lock_guard<std::mutex> life(m_initMutex);
        inited = m_inited;
    }
    if (!m_constructed.load()) {
        ALOGE("%s: CamCfgDevManager has not construct!", __func__);
        return 0;
    }
    // Not begun: a teardown under way waits for this thread, so the manager
    // stays initialised until it ends.
    if (inited || !op.began()) {
        // The earlier attempt stands, even a failed one, until UnInit resets it.
        ALOGE("%s: CamCfgDevManager has already init!", __func__);
        return 0;
    }
    const int32_t ret = OpenDevice();
    if (ret != 0) {
        ALOGE("%s: open device failed", __func__);
    } else {
        StartEventLoopThread();
    }
    {
        std::lock_guard<std::mutex> life(m_initMutex);
        m_inited = true;
    }
    ALOGI("%s: leva", __func__);
    return ret;
}

int32_t CamCfgDevManager::OpenDevice() {
    const camcfg::DeferCancellation deferred;
    const Lifecycle op(*this);
    bool isOpen = false;
    bool inherited = false;
    int fd = -1;
    android::sp<Looper> parents;
    {
        std::lock_guard<std::mutex> life(m_initMutex);
        isOpen = m_devOpened;
        inherited = camcfg::Inherited(m_devOpenedIn);
        fd = m_fd;
        if (inherited) parents = m_looper;
    }
    // Checked before the Looper is prepared, so that a refusal changes nothing.
    if (!m_constructed.load()) {
        ALOGE("%s: CamCfgDevManager has not construct!", __func__);
        return -1;
    }
    if (!op.mayAct()) {
        ALOGE("%s: a teardown under way waits for this thread, nothing opened", __func__);
        return -1;
    }
    if (isOpen && !inherited) {
        // A second descriptor would replace, and leak, the one being served.
        ALOGE("%s: device already open, fd = %d", __func__, fd);
        return -1;
    }
    if (isOpen) {
        // A parent process opened it, and a parent thread's Init was under
        // way at the fork: the parent keeps it; the child drops its copy.
        ALOGI("%s: forked child, closing the copy of the parent's device, fd = %d", __func__, fd);
        std::lock_guard<std::mutex> life(m_initMutex);
        close(m_fd);
        m_fd = -1;
        m_devOpened = false;
    }

    // The Looper of the thread calling Init; only the event-loop thread polls it.
    camcfg::ThreadLooper prepared = camcfg::PrepareThreadLooper(parents);
    const sp<Looper>& looper = prepared.looper;
    if (looper == nullptr) {
        ALOGE("%s: failed to create looper object", __func__);
        return -1;
    }

    char path[camcfg::kCfgDevPathMax] = {};
    if (realpath(camcfg::kCfgDevNode, path) == nullptr) {
        const int error = errno;
        ALOGE("%s: failed to get real path ", __func__);
        camcfg::LogErrno(ANDROID_LOG_ERROR, __func__, error);
        return -1;
    }

    // No O_CLOEXEC: the driver contract opens the node with these flags only.
    camcfg::ScopedFd opened(open(path, O_RDWR | O_NONBLOCK));  // NOLINT(android-cloexec-open)
    if (opened.get() < 0) {
        const int error = errno;
        ALOGE("%s: GetFd Failed!", __func__);
        camcfg::LogErrno(ANDROID_LOG_ERROR, __func__, error);
        return -1;
    }

    v4l2_event_subscription sub = camcfg::RequestSubscription();
    if (ioctl(opened.get(), VIDIOC_SUBSCRIBE_EVENT, &sub) < 0) {
        const int error = errno;
        ALOGE("%s: failed to subscribe cfghub events", __func__);
        camcfg::LogErrno(ANDROID_LOG_ERROR, __func__, error);
        return -1;
    }

    // Closing the descriptor ends the subscription, so a failed registration
    // needs no explicit unsubscribe. The Looper fails only when epoll_ctl
    // does, and logs and returns -1 with that call's errno left in place.
    if (looper->addFd(opened.get(), 0, Looper::EVENT_INPUT, camcfg::handleEventWarpper, nullptr) <=
        0) {
        const int error = errno;
        ALOGE("%s: failed to addFd", __func__);
        camcfg::LogErrno(ANDROID_LOG_ERROR, __func__, error);
        return -1;
    }

    ALOGI("%s: success open device, fd = %d", __func__, opened.get());
    {
        std::lock_guard<std::mutex> life(m_initMutex);
        // A loop that stopped but has not left Run yet (it runs the callback
        // that calls us, say) serves the new Looper next; the one it still
        // polls stays alive until it is joined.
        if (m_thread) m_polledLooper = m_looper;
        m_looper = looper;
        if (prepared.made) m_looperBoundTo = camcfg::CallingThread();
        m_fd = opened.release();
        m_devOpened = true;
        m_devOpenedIn = camcfg::ProcessEpoch();
        // The event core numbers the events of each open file from 0.
        m_nextSequence = 0;
        m_queuedKnown = false;
        m_loopEnd.store(0);
    }
    ALOGI("%s: leva", __func__);
    return 0;
}

void CamCfgDevManager::StartEventLoopThread() {
    const camcfg::DeferCancellation deferred;
    const Lifecycle op(*this);
    enum class Start { kNothing, kRevived, kNoDevice, kRefused, kNew } start = Start::kNew;
    {
        std::lock_guard<std::mutex> life(m_initMutex);
        if (m_thread && m_thread->inherited()) {
            // A parent's loop thread, which does not exist here.
            m_thread->abandon();
            m_thread.reset();
        }
        if (m_thread) {
            start = Start::kNothing;
            if (m_loopLeftAlone && m_devOpened && op.mayAct()) {
                // Stopped by a teardown that could not wait for it, and not yet
                // out of Run: that thread serves the new device, there is no
                // second loop (CallGate.h, rule 8).
                m_loopLeftAlone = false;
                m_threadExit.store(false);
                start = Start::kRevived;
            }
        } else if (!m_devOpened) {
            start = Start::kNoDevice;
        } else if (!op.mayAct()) {
            start = Start::kRefused;
        }
    }
    if (start == Start::kNothing) return;
    ALOGI("%s: enter", __func__);
    switch (start) {
        case Start::kRevived:
            ALOGI("%s: the stopping event loop thread serves the device again", __func__);
            ALOGI("%s: leva", __func__);
            return;
        case Start::kNoDevice:
            // Before any Init there is no Looper to poll. After a teardown
            // there is one, but the device has left it: a thread started now
            // would wait on it for nothing, and, being there, keep the next
            // Init from starting a loop for its device.
            ALOGE("%s: device not open, no event loop started", __func__);
            return;
        case Start::kRefused:
            ALOGE("%s: a teardown under way waits for this thread, no event loop started", __func__);
            return;
        default:
            break;
    }
    bool started = false;
    {
        std::lock_guard<std::mutex> life(m_initMutex);
        // Cleared before the thread exists, so a stop issued right after the
        // start is never overwritten by the new thread.
        m_threadExit.store(false);
        camcfg::ThreadRecord& record = camcfg::ThreadRecord::ForNextLoop();
        g_loopRun.begin(record);
        camcfg::ThreadRecord::NoteLoopStarter();
        m_thread = camcfg::LoopThread::Start(
            [](void* self) { static_cast<CamCfgDevManager*>(self)->serveLoop(); },
            [](void* self) { static_cast<CamCfgDevManager*>(self)->loopThreadEnded(); }, this,
            record);
        started = m_thread != nullptr;
        if (!started) g_loopRun.finish();
    }
    if (!started) ALOGE("%s failed", __func__);
    ALOGI("%s: leva", __func__);
}

// The body of the event-loop thread: Run, then the thread's own end.
void CamCfgDevManager::serveLoop() {
    for (;;) {
        Run();
        // A child's copy of the parent's loop thread, forked inside a
        // callback: the child's loop, if any, is another thread. It ends
        // here, and nobody joins it.
        if (!camcfg::ThreadRecord::OnEventLoop()) {
            pthread_detach(pthread_self());
            return;
        }
        std::lock_guard<std::mutex> life(m_initMutex);
        // Stopped, and an Init gave it a device again before it got here.
        if (!m_threadExit.load() && m_loopEnd.load() == 0 && m_devOpened) continue;
        endLoopRunLocked();
        return;
    }
}

// The loop's run is over, on its thread, under m_initMutex.
void CamCfgDevManager::endLoopRunLocked() {
    if (m_loopLeftAlone) {
        // Nobody waits to join it: the last one out.
        m_loopLeftAlone = false;
        m_thread->detach();
        m_thread.reset();
        m_polledLooper.clear();
    }
    g_loopRun.finish();
}

// A callback ended the event-loop thread (pthread_exit) inside Run: the loop
// has ended, as after a poll failure. Runs on that thread as it ends.
void CamCfgDevManager::loopThreadEnded() {
    // Where the C library ends a thread without unwinding it (bionic), its
    // calls are still counted in, and it is still the event loop.
    camcfg::CountOutCallsOfEndingThread(camcfg::ThreadRecord::Current());
    camcfg::ThreadRecord::LoopThreadEnds();
    LogLoopEnd("Run", kThreadEnded);
    std::lock_guard<std::mutex> life(m_initMutex);
    m_loopEnd.store(kThreadEnded);
    endLoopRunLocked();
}

// Switches the device's registration between watching for input and watching
// for nothing but hang-up and errors, which epoll always reports.
bool CamCfgDevManager::watchDevice(bool input) const {
    const int events = input ? Looper::EVENT_INPUT : 0;
    return m_looper->addFd(m_fd, 0, events, camcfg::handleEventWarpper, nullptr) > 0;
}

int32_t CamCfgDevManager::Run() const {
    ALOGD("%s: enter", __func__);
    // Only the event-loop thread polls the device's Looper: a direct call on
    // another thread would be a second poller beside it, or poll a Looper that
    // no loop serves. It returns as a loop stopped before its first poll
    // does. The event-loop thread always has a Looper (it starts only once a
    // device is open); the test of m_looper only keeps a null one unpolled.
    const bool onLoop = camcfg::ThreadRecord::OnEventLoop();
    if (!onLoop || m_looper == nullptr)
        return LeaveRunUnpolled(!onLoop && g_loopRun.busyElsewhere());
    int events = 0;
    int exitValue = 0;
    int end = 0;
    camcfg::DequeueBackoff backoff;
    int timeoutMs = -1;  // no timeout but while pacing a failing device
    while (!m_threadExit.load()) {
        exitValue = m_looper->pollOnce(timeoutMs, nullptr, &events, nullptr);
        const camcfg::PollReport report = camcfg::TakePollReport();
        events |= report.events;
        ALOGD("%s enter, result = %d", __func__, exitValue);
        // An error without hang-up (a V4L2 node's buffer-queue poll while it
        // is not streaming) stays reported as long as the hang-up would: both
        // end the loop rather than wake it again and again.
        if (exitValue == Looper::POLL_ERROR ||
            (events & (Looper::EVENT_HANGUP | Looper::EVENT_ERROR | camcfg::kPolledOffLoop)) != 0) {
            if ((report.events & camcfg::kPolledOffLoop) != 0) {
                // Forked inside a callback, this thread is a child's copy of
                // the parent's loop: the epoll set, the wake event and the
                // device are the parent's, and the child's own loop, if any,
                // is another thread. It polls no more.
                LogLeavingRunInChild();
                break;
            }
            ALOGE("%s: failed to poll", __func__);
            const int reported = events & (Looper::EVENT_HANGUP | Looper::EVENT_ERROR);
            end = reported != 0 ? reported : kPollFailed;
            exitValue = -EPIPE;  // -32: the loop ended on a broken poll
            break;
        }
        if (report.dequeued || report.dequeueFailed) backoff.onDequeue(!report.dequeueFailed);
        // Stopped during this poll, the device is touched no more: a teardown
        // that could not wait for the loop may have closed it already.
        if (timeoutMs >= 0) {
            // Paused: once the pause is over, one more attempt.
            if (exitValue == Looper::POLL_TIMEOUT && !m_threadExit.load()) {
                if (!watchDevice(true)) ALOGE("%s: failed to watch fd %d again", __func__, m_fd);
                timeoutMs = -1;
            }
        } else if (backoff.pauseMs() > 0 && !m_threadExit.load()) {
            if (!watchDevice(false)) ALOGE("%s: failed to pause watching fd %d", __func__, m_fd);
            timeoutMs = backoff.pauseMs();
        }
    }
    ALOGD("%s: result: %d exit Run", __func__, exitValue);
    if (end != 0) {
        LogLoopEnd(__func__, end);
        m_loopEnd.store(end);
    }
    return 0;
}

void CamCfgDevManager::StopEventLoopThread() {
    const camcfg::DeferCancellation deferred;
    const Lifecycle op(*this);
    if (op.mayAct()) stopLoop();
}

// With the lifecycle token held: no lifecycle operation but the caller's
// changes the thread meanwhile.
void CamCfgDevManager::stopLoop() {
    constexpr char kName[] = "StopEventLoopThread";
    bool inherited = false;
    {
        std::lock_guard<std::mutex> life(m_initMutex);
        if (!m_thread) return;
        m_threadExit.store(true);
        inherited = m_thread->inherited();
        if (inherited) {
            // The thread and the Looper's wake event are the parent's.
            m_thread->abandon();
            m_thread.reset();
        }
        m_loopLeftAlone = false;
    }
    ALOGI("%s: enter", kName);
    if (inherited) {
        ALOGI("%s: leva", kName);
        return;
    }
    m_looper->wake();
    // Joined here, unless nobody can wait for it; then it ends by itself.
    const camcfg::WaitEnd end = g_loopRun.wait(camcfg::ThreadRecord::Current().inExit);
    bool leftAlone = false;
    {
        std::lock_guard<std::mutex> life(m_initMutex);
        // The loop's end is ordered by this lock: a loop that has ended is
        // joined, one that has not ends by itself and detaches.
        leftAlone = end != camcfg::WaitEnd::kDone && !g_loopRun.ended();
        m_loopLeftAlone = leftAlone;
    }
    if (!leftAlone) {
        m_thread->join();
        std::lock_guard<std::mutex> life(m_initMutex);
        m_thread.reset();
        m_polledLooper.clear();
    } else if (end == camcfg::WaitEnd::kLoopCalls) {
        // At exit: the loop runs a client callback, which may wait for this
        // very thread; it touches the device only once that call returns,
        // and then sees the stop (CallGate.h, rules 7 and 8).
        ALOGI("%s: the event loop runs a callback at exit, not waiting for it", kName);
    } else if (camcfg::ThreadRecord::OnEventLoop()) {
        // A thread cannot join itself (a callback that calls UnInit, or
        // exit()), nor the loop while it waits for this thread. The loop runs
        // a callback and touches the device only once it returns, so the
        // teardown goes on at once (CallGate.h, rule 8).
        ALOGE("%s: called on the event loop thread, not waiting for it", kName);
    } else {
        ALOGE("%s: the event loop waits for a callback on this thread, not waiting for it", kName);
    }
    ALOGI("%s: leva", kName);
}

void CamCfgDevManager::UnInit() {
    const camcfg::DeferCancellation deferred;
    ALOGI("%s: enter", __func__);
    const Lifecycle op(*this);
    bool registered = false;
    {
        std::lock_guard<std::mutex> registry(m_clientMutex);
        registered = !m_clients.empty();
    }
    if (registered) {
        ALOGI("no need to uninit CamCfgDevManager");
        return;
    }
    teardown(op);
}

// What a loop that ended by itself left on the device. Nothing is dequeued
// here to count: each dequeue would take a request that nobody answers. The
// last event dequeued told how many were queued behind it, and nothing has
// dequeued since; the driver may have queued more after it.
void CamCfgDevManager::reportUnserved(const char* name) {
    if (m_loopEnd.exchange(0) == 0) return;
    if (!m_queuedKnown) {
        ALOGW(
            "%s: the event loop had ended before it dequeued any event; how many are queued is not "
            "known; closing the device drops them unanswered",
            name);
        return;
    }
    ALOGW(
        "%s: when the event loop last dequeued, %u more events were queued; closing the device "
        "drops them, and any queued since, unanswered",
        name, m_queuedBehind);
}

void CamCfgDevManager::UnInitInner() {
    const camcfg::DeferCancellation deferred;
    const Lifecycle op(*this);
    teardown(op);
}

// With the lifecycle token as `op` holds it.
void CamCfgDevManager::teardown(const Lifecycle& op) {
    constexpr char kName[] = "UnInitInner";
    ALOGI("%s: enter", kName);
    if (!m_constructed.load()) {
        ALOGE("%s: CamCfgDevManager has not construct!", kName);
        return;
    }
    if (op.hold() == Lifecycle::Hold::kGivenUp) {
        ALOGI("%s: a teardown under way on another thread finishes without this one at exit", kName);
        return;
    }
    if (!op.mayAct()) {
        ALOGI("%s: a teardown under way waits for this thread and finishes without it", kName);
        return;
    }
    bool opened = false;
    int fd = -1;
    {
        std::lock_guard<std::mutex> life(m_initMutex);
        opened = m_devOpened;
        fd = m_fd;
    }
    // Opened by a parent process: its descriptor, subscription and epoll set
    // are shared with the parent, which keeps using them.
    const bool inherited = opened && camcfg::Inherited(m_devOpenedIn);
    if (inherited) {
        ALOGI("%s: forked child, the parent keeps the device registered and subscribed", kName);
    }
    // The loop is joined first: nothing below may race with a dequeue.
    stopLoop();
    if (opened && !inherited) reportUnserved(kName);
    if (opened && fd >= 0) {
        if (!inherited) {
            // -1: epoll_ctl failed, and errno is its; 0: the Looper held no
            // registration and no call failed, so errno means nothing.
            const int removed = m_looper->removeFd(fd);
            const int removeError = errno;
            if (removed <= 0) {
                ALOGE("%s: failed to removeFd(%d). ", kName, fd);
                if (removed < 0) camcfg::LogErrno(ANDROID_LOG_ERROR, kName, removeError);
            }
            v4l2_event_subscription sub = camcfg::RequestSubscription();
            if (ioctl(fd, VIDIOC_UNSUBSCRIBE_EVENT, &sub) < 0) {
                const int error = errno;
                ALOGE("%s: failed to unsubscribe cfghub events", kName);
                camcfg::LogErrno(ANDROID_LOG_ERROR, kName, error);
            }
        }
        // In a forked child this closes only the child's own copy.
        ALOGI("%s: to close device, fd = %d", kName, fd);
    }
    {
        // Closed and forgotten in one step, so that a fork never copies a
        // number that no longer names the device.
        std::lock_guard<std::mutex> life(m_initMutex);
        if (opened) {
            if (fd >= 0) close(fd);
            m_devOpened = false;
            m_fd = -1;
        }
        // An inherited m_looper stays until the next OpenDevice, which then
        // gives the thread a Looper of its own (LooperPrepare.h).
        m_inited = false;
    }
    ALOGI("%s: leva", kName);
}
