// Lifecycle of the configuration device manager: opening and subscribing the
// device, the event-loop thread that polls it, and the teardown.
#define LOG_TAG "CamCfgDevManager"

#include "CamCfgDevManager.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <log/log.h>
#include <utils/Looper.h>

#include "CallGate.h"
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
// Looper logs under its own tag); any other end is the device's hang-up and
// error bits.
constexpr int kPollFailed = -1;

// The two waits of the lifecycle (CallGate.h, rules 7 and 8): the event loop's
// run, from its start until its thread is about to end, and a teardown that
// stops it. The manager is a singleton, so they are too.
camcfg::Awaited g_loopRun;
camcfg::Awaited g_teardown;

// Says once that the loop has stopped serving, and why: after the traces of
// its end, a reader must not have to infer it from what is missing.
void LogLoopEnd(const char* name, int end) {
    const bool hangUp = end != kPollFailed && (end & Looper::EVENT_HANGUP) != 0;
    const bool error = end != kPollFailed && (end & Looper::EVENT_ERROR) != 0;
    const char* cause = "the poll failed";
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

}  // namespace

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
// lock, the registrations m_clientMutex, so each one either completes before
// the teardown or finds m_constructed cleared after it.
void CamCfgDevManager::Retire() {
    ALOGI("%s: enter", kDestructorName);
    decltype(m_clients) clients;
    {
        std::unique_lock<std::mutex> life;
        // False: exit() from a client callback while another thread's
        // teardown waits for this one. That teardown finishes without us.
        const bool owner = lockLifecycle(life);
        if (owner) teardown(life, owner);
        std::lock_guard<std::mutex> registry(m_clientMutex);
        m_constructed.store(false);
        ALOGI("%s: leav", kDestructorName);
        // What destroying the members would release: the callbacks, then the
        // Looper. Registrations are refused from now on, so the registry
        // stays empty.
        {
            std::lock_guard<std::mutex> dispatch(m_dispatchMutex);
            clients.swap(m_clients);
            publishServed();
        }
        // Not while a loop that ends by itself may still poll it.
        if (owner && !m_thread) m_looper.clear();
    }
    // Outside the locks: a callback's destructor may call us.
    clients.clear();
}

// A teardown under way on another thread is waited for (CallGate.h, rule 7),
// with no lock held. False, with the lock held all the same, when that
// teardown waits for this very thread: it finishes without us.
bool CamCfgDevManager::lockLifecycle(std::unique_lock<std::mutex>& life) {
    life = std::unique_lock<std::mutex>(m_initMutex);
    while (g_teardown.busyElsewhere()) {
        life.unlock();
        const bool waited = g_teardown.wait();
        life.lock();
        if (!waited) return false;
    }
    return true;
}

int32_t CamCfgDevManager::Init() {
    ALOGI("%s: enter", __func__);
    std::unique_lock<std::mutex> life;
    // When the teardown under way waits for this thread, the manager stays
    // initialised until it ends, and this Init says so below.
    static_cast<void>(lockLifecycle(life));
    if (!m_constructed.load()) {
        ALOGE("%s: CamCfgDevManager has not construct!", __func__);
        return 0;
    }
    if (m_inited) {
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
    m_inited = true;
    ALOGI("%s: leva", __func__);
    return ret;
}

int32_t CamCfgDevManager::OpenDevice() {
    // Checked before the Looper is prepared, so that a refusal changes nothing.
    if (!m_constructed.load()) {
        ALOGE("%s: CamCfgDevManager has not construct!", __func__);
        return -1;
    }
    if (m_devOpened) {
        // A second descriptor would replace, and leak, the one being served.
        ALOGE("%s: device already open, fd = %d", __func__, m_fd);
        return -1;
    }

    // The Looper of the thread calling Init; only the event-loop thread polls it.
    sp<Looper> looper =
        camcfg::PrepareThreadLooper(camcfg::Inherited(m_devOpenedIn) ? m_looper : nullptr);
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
    camcfg::ScopedFd fd(open(path, O_RDWR | O_NONBLOCK));  // NOLINT(android-cloexec-open)
    if (fd.get() < 0) {
        const int error = errno;
        ALOGE("%s: GetFd Failed!", __func__);
        camcfg::LogErrno(ANDROID_LOG_ERROR, __func__, error);
        return -1;
    }

    v4l2_event_subscription sub = camcfg::RequestSubscription();
    if (ioctl(fd.get(), VIDIOC_SUBSCRIBE_EVENT, &sub) < 0) {
        const int error = errno;
        ALOGE("%s: failed to subscribe cfghub events", __func__);
        camcfg::LogErrno(ANDROID_LOG_ERROR, __func__, error);
        return -1;
    }

    // Closing the descriptor ends the subscription, so a failed registration
    // needs no explicit unsubscribe. The Looper fails only when epoll_ctl
    // does, and logs and returns -1 with that call's errno left in place.
    if (looper->addFd(fd.get(), 0, Looper::EVENT_INPUT, camcfg::handleEventWarpper, nullptr) <= 0) {
        const int error = errno;
        ALOGE("%s: failed to addFd", __func__);
        camcfg::LogErrno(ANDROID_LOG_ERROR, __func__, error);
        return -1;
    }

    ALOGI("%s: success open device, fd = %d", __func__, fd.get());
    // A loop that stopped but has not left Run yet (it runs the callback that
    // calls us, say) serves the new Looper next; the one it still polls stays
    // alive until it is joined.
    if (m_thread) m_polledLooper = m_looper;
    m_looper = looper;
    m_fd = fd.release();
    m_devOpened = true;
    m_devOpenedIn = camcfg::ProcessEpoch();
    // The event core numbers the events of each open file from 0.
    m_nextSequence = 0;
    m_queuedKnown = false;
    m_loopEnd.store(0);
    ALOGI("%s: leva", __func__);
    return 0;
}

void CamCfgDevManager::StartEventLoopThread() {
    if (m_thread) {
        if (m_loopLeftAlone && !m_thread->inherited() && m_devOpened) {
            // Stopped by a teardown that could not wait for it, and not yet
            // out of Run: that thread serves the new device, there is no
            // second loop (CallGate.h, rule 8).
            ALOGI("%s: enter", __func__);
            m_loopLeftAlone = false;
            m_threadExit.store(false);
            ALOGI("%s: the stopping event loop thread serves the device again", __func__);
            ALOGI("%s: leva", __func__);
        }
        return;
    }
    ALOGI("%s: enter", __func__);
    if (!m_devOpened) {
        // Before any Init there is no Looper to poll. After a teardown there
        // is one, but the device has left it: a thread started now would wait
        // on it for nothing, and, being there, keep the next Init from
        // starting a loop for its device.
        ALOGE("%s: device not open, no event loop started", __func__);
        return;
    }
    // Cleared before the thread exists, so a stop issued right after the start
    // is never overwritten by the new thread.
    m_threadExit.store(false);
    camcfg::ThreadRecord& record = camcfg::ThreadRecord::ForNextLoop();
    g_loopRun.begin(record);
    m_thread = camcfg::LoopThread::Start(
        [](void* self) { static_cast<CamCfgDevManager*>(self)->serveLoop(); }, this, record);
    if (!m_thread) {
        g_loopRun.finish();
        ALOGE("%s failed", __func__);
    }
    ALOGI("%s: leva", __func__);
}

// The body of the event-loop thread: Run, then the thread's own end.
void CamCfgDevManager::serveLoop() {
    for (;;) {
        Run();
        std::lock_guard<std::mutex> life(m_initMutex);
        // Stopped, and an Init gave it a device again before it got here.
        if (!m_threadExit.load() && m_loopEnd.load() == 0 && m_devOpened) continue;
        if (m_loopLeftAlone) {
            // Nobody waits to join it: the last one out.
            m_loopLeftAlone = false;
            m_thread->detach();
            m_thread.reset();
            m_polledLooper.clear();
        }
        g_loopRun.finish();
        return;
    }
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
    if (!onLoop || m_looper == nullptr) {
        if (!onLoop && g_loopRun.busyElsewhere()) {
            ALOGE("%s: called off the event loop thread while the event loop runs; nothing polled",
                  __func__);
        }
        ALOGD("%s: result: %d exit Run", __func__, 0);
        return 0;
    }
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
            (events & (Looper::EVENT_HANGUP | Looper::EVENT_ERROR)) != 0) {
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
    std::unique_lock<std::mutex> life;
    if (!lockLifecycle(life)) return;
    g_teardown.begin(camcfg::ThreadRecord::Current());
    stopLoop(life);
    g_teardown.finish();
}

// Under the lifecycle lock, which it lets go while it waits for the loop.
void CamCfgDevManager::stopLoop(std::unique_lock<std::mutex>& life) {
    constexpr char kName[] = "StopEventLoopThread";
    if (!m_thread) return;
    ALOGI("%s: enter", kName);
    m_threadExit.store(true);
    if (m_thread->inherited()) {
        // The thread and the Looper's wake event are the parent's.
        m_thread->abandon();
        m_thread.reset();
        ALOGI("%s: leva", kName);
        return;
    }
    m_looper->wake();
    // Joined here, unless nobody can wait for it; then it ends by itself.
    m_loopLeftAlone = false;
    life.unlock();
    const bool waited = g_loopRun.wait();
    if (waited) m_thread->join();
    life.lock();
    if (waited) {
        m_thread.reset();
        m_polledLooper.clear();
    } else {
        // A thread cannot join itself (a callback that calls UnInit, or
        // exit()), nor the loop while it waits for this thread. The loop runs
        // a callback and touches the device only once it returns, so the
        // teardown goes on at once (CallGate.h, rule 8).
        if (camcfg::ThreadRecord::OnEventLoop()) {
            ALOGE("%s: called on the event loop thread, not waiting for it", kName);
        } else {
            ALOGE("%s: the event loop waits for a callback on this thread, not waiting for it",
                  kName);
        }
        m_loopLeftAlone = true;
    }
    ALOGI("%s: leva", kName);
}

void CamCfgDevManager::UnInit() {
    ALOGI("%s: enter", __func__);
    std::unique_lock<std::mutex> life;
    const bool owner = lockLifecycle(life);
    {
        std::lock_guard<std::mutex> registry(m_clientMutex);
        if (!m_clients.empty()) {
            ALOGI("no need to uninit CamCfgDevManager");
            return;
        }
    }
    teardown(life, owner);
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
    std::unique_lock<std::mutex> life;
    const bool owner = lockLifecycle(life);
    teardown(life, owner);
}

// Under the lifecycle lock; `owner` as lockLifecycle returned it.
void CamCfgDevManager::teardown(std::unique_lock<std::mutex>& life, bool owner) {
    constexpr char kName[] = "UnInitInner";
    ALOGI("%s: enter", kName);
    if (!m_constructed.load()) {
        ALOGE("%s: CamCfgDevManager has not construct!", kName);
        return;
    }
    if (!owner) {
        ALOGI("%s: a teardown under way waits for this thread and finishes without it", kName);
        return;
    }
    g_teardown.begin(camcfg::ThreadRecord::Current());
    // Opened by a parent process: its descriptor, subscription and epoll set
    // are shared with the parent, which keeps using them.
    const bool inherited = m_devOpened && camcfg::Inherited(m_devOpenedIn);
    if (inherited) {
        ALOGI("%s: forked child, the parent keeps the device registered and subscribed", kName);
    }
    // The loop is joined first: nothing below may race with a dequeue.
    stopLoop(life);
    if (m_devOpened && !inherited) reportUnserved(kName);
    if (m_devOpened) {
        if (m_fd >= 0) {
            if (!inherited) {
                // -1: epoll_ctl failed, and errno is its; 0: the Looper held
                // no registration and no call failed, so errno means nothing.
                const int removed = m_looper->removeFd(m_fd);
                const int removeError = errno;
                if (removed <= 0) {
                    ALOGE("%s: failed to removeFd(%d). ", kName, m_fd);
                    if (removed < 0) camcfg::LogErrno(ANDROID_LOG_ERROR, kName, removeError);
                }
                v4l2_event_subscription sub = camcfg::RequestSubscription();
                if (ioctl(m_fd, VIDIOC_UNSUBSCRIBE_EVENT, &sub) < 0) {
                    const int error = errno;
                    ALOGE("%s: failed to unsubscribe cfghub events", kName);
                    camcfg::LogErrno(ANDROID_LOG_ERROR, kName, error);
                }
            }
            // In a forked child this closes only the child's own copy.
            ALOGI("%s: to close device, fd = %d", kName, m_fd);
            close(m_fd);
        }
        m_devOpened = false;
        m_fd = -1;
    }
    // An inherited m_looper stays until the next OpenDevice, which then gives
    // the thread a Looper of its own (LooperPrepare.h).
    m_inited = false;
    g_teardown.finish();
    ALOGI("%s: leva", kName);
}
