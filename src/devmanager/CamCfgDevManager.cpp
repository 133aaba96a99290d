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
      m_loopEnd(0) {
    ALOGI("%s: enter", __func__);
    ALOGI("%s: leav", __func__);
}

// The instance lives in a ProcessInstance and is only ever retired; an object
// that is destroyed all the same is torn down first.
CamCfgDevManager::~CamCfgDevManager() {
    if (m_constructed.load()) Retire();
}

// Ordered against every public call: Init holds m_initMutex, UnInit and the
// registrations m_clientMutex, so each one either completes before the
// teardown or finds m_constructed cleared after it.
void CamCfgDevManager::Retire() {
    ALOGI("%s: enter", kDestructorName);
    decltype(m_clients) clients;
    {
        std::unique_lock<std::mutex> init = lockUnlessJoining(m_initMutex);
        std::unique_lock<std::mutex> registry = lockUnlessJoining(m_clientMutex);
        // Not both held: exit() from a client callback while another thread's
        // UnInit joins this one. That teardown finishes without us.
        const bool owner = init.owns_lock() && registry.owns_lock();
        if (owner) UnInitInner();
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
        if (owner) m_looper.clear();
    }
    // Outside the locks: a callback's destructor may call us.
    clients.clear();
}

int32_t CamCfgDevManager::Init() {
    ALOGI("%s: enter", __func__);
    const std::unique_lock<std::mutex> lock = lockUnlessJoining(m_initMutex);
    if (!lock.owns_lock()) {
        // A client callback, while the exit teardown holds the lock and waits
        // for this very thread: the manager is initialised until it is done.
        ALOGE("%s: CamCfgDevManager has already init!", __func__);
        return 0;
    }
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
    if (m_thread) return;
    ALOGI("%s: enter", __func__);
    if (!m_devOpened) {
        // Without an open device there is no Looper to poll.
        ALOGE("%s: device not open, no event loop started", __func__);
        return;
    }
    // Cleared before the thread exists, so a stop issued right after the start
    // is never overwritten by the new thread.
    m_threadExit.store(false);
    m_thread = camcfg::LoopThread::Start(
        [](void* self) { static_cast<const CamCfgDevManager*>(self)->Run(); }, this);
    if (!m_thread) {
        ALOGE("%s failed", __func__);
    }
    ALOGI("%s: leva", __func__);
}

// Switches the device's registration between watching for input and watching
// for nothing but hang-up and errors, which epoll always reports.
bool CamCfgDevManager::watchDevice(bool input) const {
    const int events = input ? Looper::EVENT_INPUT : 0;
    return m_looper->addFd(m_fd, 0, events, camcfg::handleEventWarpper, nullptr) > 0;
}

int32_t CamCfgDevManager::Run() const {
    ALOGD("%s: enter", __func__);
    if (m_looper == nullptr) {
        // Run called before any device was opened: there is nothing to poll.
        ALOGE("%s: no device open, nothing to poll", __func__);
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
        if (timeoutMs >= 0) {
            // Paused: once the pause is over, one more attempt.
            if (exitValue == Looper::POLL_TIMEOUT) {
                if (!watchDevice(true)) ALOGE("%s: failed to watch fd %d again", __func__, m_fd);
                timeoutMs = -1;
            }
        } else if (backoff.pauseMs() > 0) {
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
    if (!m_thread) return;
    ALOGI("%s: enter", __func__);
    m_threadExit.store(true);
    if (m_thread->inherited()) {
        // The thread and the Looper's wake event are the parent's.
        m_thread->abandon();
    } else {
        m_looper->wake();
        if (camcfg::ThreadRecord::OnEventLoop()) {
            // Called from a client callback (the destructor running inside
            // exit(), say): a thread cannot join itself. The loop reads the
            // flag and ends once the callback returns.
            ALOGE("%s: called on the event loop thread, not waiting for it", __func__);
            m_thread->detach();
        } else if (m_thread->joinable()) {
            m_thread->join();
        }
    }
    m_thread.reset();
    ALOGI("%s: leva", __func__);
}

void CamCfgDevManager::UnInit() {
    ALOGI("%s: enter", __func__);
    if (camcfg::ThreadRecord::OnEventLoop()) {
        // Tearing down would mean waiting for the thread we are running on,
        // and the lock may be held by another UnInit that is waiting for it.
        ALOGE("%s: called on the event loop thread, device left open", __func__);
        return;
    }
    std::lock_guard<std::mutex> lock(m_clientMutex);
    if (!m_clients.empty()) {
        ALOGI("no need to uninit CamCfgDevManager");
        return;
    }
    UnInitInner();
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
    ALOGI("%s: enter", __func__);
    if (!m_constructed.load()) {
        ALOGE("%s: CamCfgDevManager has not construct!", __func__);
        return;
    }
    // Opened by a parent process: its descriptor, subscription and epoll set
    // are shared with the parent, which keeps using them.
    const bool inherited = m_devOpened && camcfg::Inherited(m_devOpenedIn);
    if (inherited) {
        ALOGI("%s: forked child, the parent keeps the device registered and subscribed", __func__);
    }
    // The loop is joined first: nothing below may race with a dequeue.
    StopEventLoopThread();
    if (m_devOpened && !inherited) reportUnserved(__func__);
    if (m_devOpened) {
        if (m_fd >= 0) {
            if (!inherited) {
                // -1: epoll_ctl failed, and errno is its; 0: the Looper held
                // no registration and no call failed, so errno means nothing.
                const int removed = m_looper->removeFd(m_fd);
                const int removeError = errno;
                if (removed <= 0) {
                    ALOGE("%s: failed to removeFd(%d). ", __func__, m_fd);
                    if (removed < 0) camcfg::LogErrno(ANDROID_LOG_ERROR, __func__, removeError);
                }
                v4l2_event_subscription sub = camcfg::RequestSubscription();
                if (ioctl(m_fd, VIDIOC_UNSUBSCRIBE_EVENT, &sub) < 0) {
                    const int error = errno;
                    ALOGE("%s: failed to unsubscribe cfghub events", __func__);
                    camcfg::LogErrno(ANDROID_LOG_ERROR, __func__, error);
                }
            }
            // In a forked child this closes only the child's own copy.
            ALOGI("%s: to close device, fd = %d", __func__, m_fd);
            close(m_fd);
        }
        m_devOpened = false;
        m_fd = -1;
    }
    // An inherited m_looper stays until the next OpenDevice, which then gives
    // the thread a Looper of its own (LooperPrepare.h).
    m_inited = false;
    ALOGI("%s: leva", __func__);
}
