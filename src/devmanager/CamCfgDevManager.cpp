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

#include "CfgDevProtocol.h"
#include "EventCallback.h"
#include "LoopThread.h"
#include "ScopedFd.h"

using android::Looper;
using android::sp;

CamCfgDevManager& CamCfgDevManager::GetInstance() {
    // A function-local static: built once even under concurrent first calls,
    // destroyed at process exit or when the library is unloaded.
    static CamCfgDevManager instance;
    ALOGI("%s: enter", __func__);
    ALOGI("%s: leva", __func__);
    return instance;
}

CamCfgDevManager::CamCfgDevManager()
    : m_fd(-1),
      m_devOpened(false),
      m_req(reinterpret_cast<CfgReq2Dev*>(m_ev.u.data)),
      m_threadExit(true),
      m_constructed(true),
      m_inited(false) {
    ALOGI("%s: enter", __func__);
    ALOGI("%s: leav", __func__);
}

CamCfgDevManager::~CamCfgDevManager() {
    ALOGI("%s: enter", __func__);
    UnInitInner();
    m_constructed = false;
    ALOGI("%s: leav", __func__);
}

int32_t CamCfgDevManager::Init() {
    ALOGI("%s: enter", __func__);
    std::lock_guard<std::mutex> lock(m_initMutex);
    if (!m_constructed) {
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
    // The Looper of the thread calling Init; only the event-loop thread polls it.
    sp<Looper> looper = Looper::prepare(0);
    if (looper == nullptr) {
        ALOGE("%s: failed to create looper object", __func__);
        return -1;
    }

    char path[camcfg::kCfgDevPathMax] = {};
    if (realpath(camcfg::kCfgDevNode, path) == nullptr) {
        ALOGE("%s: failed to get real path ", __func__);
        return -1;
    }

    camcfg::ScopedFd fd(open(path, O_RDWR | O_NONBLOCK));
    if (fd.get() < 0) {
        ALOGE("%s: GetFd Failed!", __func__);
        return -1;
    }

    v4l2_event_subscription sub = camcfg::RequestSubscription();
    if (ioctl(fd.get(), VIDIOC_SUBSCRIBE_EVENT, &sub) < 0) {
        ALOGE("%s: failed to subscribe cfghub events", __func__);
        return -1;
    }

    // Closing the descriptor ends the subscription, so a failed registration
    // needs no explicit unsubscribe.
    if (looper->addFd(fd.get(), 0, Looper::EVENT_INPUT, camcfg::handleEventWarpper, nullptr) <= 0) {
        ALOGE("%s: failed to addFd", __func__);
        return -1;
    }

    ALOGI("%s: success open device, fd = %d", __func__, fd.get());
    m_looper = looper;
    m_fd = fd.release();
    m_devOpened = true;
    ALOGI("%s: leva", __func__);
    return 0;
}

void CamCfgDevManager::StartEventLoopThread() {
    if (m_thread) return;
    ALOGI("%s: enter", __func__);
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

int32_t CamCfgDevManager::Run() const {
    ALOGD("%s: enter", __func__);
    int events = 0;
    int exitValue = 0;
    while (!m_threadExit.load()) {
        exitValue = m_looper->pollOnce(-1, nullptr, &events, nullptr);
        // What the device reported reaches us through its callback.
        events |= camcfg::TakeCallbackEvents();
        ALOGD("%s enter, result = %d", __func__, exitValue);
        if (exitValue == Looper::POLL_ERROR || (events & Looper::EVENT_HANGUP) != 0) {
            ALOGE("%s: failed to poll", __func__);
            exitValue = -EPIPE;  // -32: the loop ended on a broken poll
            break;
        }
    }
    ALOGD("%s: result: %d exit Run", __func__, exitValue);
    return 0;
}

void CamCfgDevManager::StopEventLoopThread() {
    if (!m_thread) return;
    ALOGI("%s: enter", __func__);
    m_threadExit.store(true);
    m_looper->wake();
    if (camcfg::LoopThread::IsCurrentLoopThread()) {
        // Called from a client callback (the destructor running inside exit(),
        // say): a thread cannot join itself. The loop reads the flag and ends
        // once the callback returns.
        ALOGE("%s: called on the event loop thread, not waiting for it", __func__);
        m_thread->detach();
    } else if (m_thread->joinable()) {
        m_thread->join();
    }
    m_thread.reset();
    ALOGI("%s: leva", __func__);
}

void CamCfgDevManager::UnInit() {
    ALOGI("%s: enter", __func__);
    if (camcfg::LoopThread::IsCurrentLoopThread()) {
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

void CamCfgDevManager::UnInitInner() {
    ALOGI("%s: enter", __func__);
    if (!m_constructed) {
        ALOGE("%s: CamCfgDevManager has not construct!", __func__);
        return;
    }
    // The loop is joined first: nothing below may race with a dequeue.
    StopEventLoopThread();
    if (m_devOpened) {
        if (m_fd >= 0) {
            if (m_looper->removeFd(m_fd) <= 0) {
                ALOGE("%s: failed to removeFd(%d). ", __func__, m_fd);
            }
            v4l2_event_subscription sub = camcfg::RequestSubscription();
            if (ioctl(m_fd, VIDIOC_UNSUBSCRIBE_EVENT, &sub) < 0) {
                ALOGE("%s: failed to unsubscribe cfghub events", __func__);
            }
            ALOGI("%s: to close device, fd = %d", __func__, m_fd);
            close(m_fd);
        }
        m_devOpened = false;
        m_fd = -1;
    }
    m_inited = false;
    ALOGI("%s: leva", __func__);
}
