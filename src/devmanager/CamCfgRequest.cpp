// Request handling on the event-loop thread, and the registry of clients that
// receive the status values.
#define LOG_TAG "CamCfgDevManager"

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>

#include <utility>

#include <log/log.h>

#include "CallGate.h"
#include "CamCfgDevManager.h"
#include "CancelDeferral.h"
#include "CfgDevProtocol.h"
#include "ErrnoName.h"
#include "EventCallback.h"
#include "ThreadRecord.h"

namespace camcfg {
namespace {

// The event loop's report of its current poll, touched by the event-loop
// thread alone.
PollReport g_loopReport;

PollReport* LoopReport() {
    return ThreadRecord::OnEventLoop() ? &g_loopReport : nullptr;
}

// The index in m_served of a kind that dispatch serves.
size_t ServedSlot(_tag_qvcam_cfgreq2dev_kind kind) {
    return kind == CFGREQ2DEV_KIND_CAM_STATUS ? 0 : 1;
}

}  // namespace

void NoteCallbackEvents(int events) {
    if (PollReport* report = LoopReport()) report->events |= events;
}

void NoteDequeue(bool succeeded) {
    if (PollReport* report = LoopReport())
        (succeeded ? report->dequeued : report->dequeueFailed) = true;
}

PollReport TakePollReport() {
    PollReport* report = LoopReport();
    if (report == nullptr) return PollReport{kPolledOffLoop};
    return std::exchange(*report, PollReport{});
}

// Flattened: the request path (handleEvent, OnRequest, GetCamStatus,
// queryStatus, AckRequest, notifyClient) is compiled into this one function,
// without a call and a return at every step. The exported methods stay as
// they are for their other callers.
[[gnu::flatten]] int handleEventWarpper(int fd, int events, void* data) {
    NoteCallbackEvents(events);
    CamCfgDevManager& manager = CamCfgDevManager::GetInstance();
    auto handle = [&manager](int f, int e, void* d) { return manager.handleEvent(f, e, d); };
    return handle(fd, events, data);
}

}  // namespace camcfg

int CamCfgDevManager::handleEvent(int /*fd*/, int /*events*/, void* /*data*/) {
    ALOGD("%s: enter", __func__);
    // Every wake-up, a hang-up or an error included, is one dequeue attempt on
    // our own descriptor.
    memset(&m_ev, 0, sizeof(m_ev));
    const int ret = ioctl(m_fd, VIDIOC_DQEVENT, &m_ev);
    camcfg::NoteDequeue(ret >= 0);  // leaves errno alone
    if (ret < 0) {
        const int error = errno;
        ALOGE("%s: failed to dequeue event.ret = %d ", __func__, ret);
        camcfg::LogErrno(ANDROID_LOG_ERROR, __func__, error);
        if (error == ENOENT) {
            // The event core's answer for an empty queue.
            m_queuedBehind = 0;
            m_queuedKnown = true;
        }
        return 1;
    }
    noteDequeued(__func__);
    ALOGD("%s: m_ev.id = %d", __func__, static_cast<int>(m_ev.id));
    if (m_ev.id == CFGHUB_EVENT_ID_REQUEST) {
        OnRequest();
    } else {
        ALOGE("%s: invalid event id(%d)", __func__, static_cast<int>(m_ev.id));
        m_req->result = CFGREQ_RESULT_REJECTED;
        AckRequest();
    }
    ALOGD("%s: levea", __func__);
    return 1;
}

// The event core numbers the events of an open file one by one from 0, the
// ones it drops from a full queue included: a jump in `sequence` is requests
// that were never dequeued, so never answered, and that the driver may be
// waiting for. One line per gap, so a flood writes at most one per event
// served however many are lost. A number that does not move forward (a
// driver that fills the record itself) is taken as the new start.
void CamCfgDevManager::noteDequeued(const char* name) {
    const uint32_t sequence = m_ev.sequence;
    const uint32_t lost = sequence - m_nextSequence;  // modulo 2^32, as the counter wraps
    if (lost != 0 && lost < 0x80000000u) {
        ALOGW(
            "%s: lost %u events, sequence %u to %u: the driver's event queue was full, they are "
            "never answered",
            name, lost, m_nextSequence, sequence - 1);
    }
    m_nextSequence = sequence + 1;
    m_queuedBehind = m_ev.pending;
    m_queuedKnown = true;
}

void CamCfgDevManager::OnRequest() {
    const _tag_qvcam_cfgreq2dev_kind kind = m_req->kind;
    ALOGD("%s: kind=0x%x", __func__, static_cast<unsigned int>(kind));
    int32_t status;
    switch (kind) {
        case CFGREQ2DEV_KIND_CAM_STATUS:
            status = GetCamStatus(CFGDEV_IOC_GET_CAM_STATUS);
            break;
        case CFGREQ2DEV_KIND_CSI_PHY_STATUS:
            status = GetCamStatus(CFGDEV_IOC_GET_CSI_PHY_STATUS);
            break;
        default:
            ALOGE("%s: invalid request kind(0x%x)", __func__, static_cast<unsigned int>(kind));
            m_req->result = CFGREQ_RESULT_REJECTED;
            AckRequest();
            return;
    }
    notifyClient(kind, static_cast<uint32_t>(status));
}

// Called without any lock held, after the acknowledgement, so that the
// callback may register or unregister and the driver is never kept waiting on
// a client. A callback that ends the thread (pthread_exit) unwinds through
// here and counts its call out; one that throws ends the process at the
// throw, since nothing on the event-loop thread catches.
void CamCfgDevManager::notifyClient(_tag_qvcam_cfgreq2dev_kind kind, uint32_t status) {
    camcfg::GateCall<ClientCallback> call(camcfg::ThreadRecord::Current());
    if (!call.enter(m_served[camcfg::ServedSlot(kind)], m_dispatchMutex)) return;
    if (call.callable()) call.callable()(status);
    // A callback removed meanwhile that could not wait for this call is
    // destroyed here, as the call ends.
}

int32_t CamCfgDevManager::queryStatus(unsigned int request, const char* caller, int& error) {
    CfgStatusReply reply;
    memset(&reply, 0, sizeof(reply));
    m_req->result = ioctl(m_fd, request, &reply);
    if (m_req->result < 0) error = errno;
    // Parsed whatever the ioctl returned: a failed read leaves the zeroed text.
    const int32_t value = camcfg::ParseStatusText(reply.text);
    ALOGI("%s: camStatus: %d", caller, value);
    return value;
}

int32_t CamCfgDevManager::GetCamStatus(unsigned int request) {
    // The failure is reported after the acknowledgement, which has an errno
    // of its own.
    int error = 0;
    const int32_t value = queryStatus(request, __func__, error);
    AckRequest();
    if (m_req->result < 0) {
        ALOGE("%s: failed to get thermal guarding command.", __func__);
        camcfg::LogErrno(ANDROID_LOG_ERROR, __func__, error);
        return -1;
    }
    return value;
}

int32_t CamCfgDevManager::ReadCamStatus(unsigned int request) {
    int error = 0;
    return queryStatus(request, __func__, error);
}

void CamCfgDevManager::AckRequest() {
    if ((m_req->flags & CFGREQ_FLAG_NO_ACK) != 0) return;
    if (ioctl(m_fd, CFGDEV_IOC_ACK_REQ, &m_ev) < 0) {
        const int error = errno;
        // Never repeated: the driver may already have completed the request.
        ALOGE("%s: failed to ack user", __func__);
        camcfg::LogErrno(ANDROID_LOG_ERROR, __func__, error);
    }
}

void CamCfgDevManager::publishServed() {
    for (const _tag_qvcam_cfgreq2dev_kind kind :
         {CFGREQ2DEV_KIND_CAM_STATUS, CFGREQ2DEV_KIND_CSI_PHY_STATUS}) {
        const auto it = m_clients.find(kind);
        m_served[camcfg::ServedSlot(kind)].store(it != m_clients.end() ? it->second.get() : nullptr);
    }
}

// Map nodes are allocated and freed outside m_dispatchMutex, so that dispatch
// never waits for the allocator behind a registration.
// The traces are written with no lock held (the log sink is client code), and
// the callable taken out is waited for and destroyed without the lock, which a
// callback that is still running may need to return.
void CamCfgDevManager::RegisterClient(_tag_qvcam_cfgreq2dev_kind kind, ClientCallback callback) {
    const camcfg::DeferCancellation deferred;
    ALOGI("%s: enter", __func__);
    decltype(m_clients) staged;
    staged.emplace(kind, ClientGate::Make(std::move(callback)));
    auto node = staged.extract(staged.begin());
    std::shared_ptr<ClientGate> replaced;
    bool stored = false;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        // Torn down at exit: a callback stored now would never be released.
        stored = m_constructed.load();
        if (stored) {
            std::lock_guard<std::mutex> dispatch(m_dispatchMutex);
            const auto it = m_clients.find(kind);
            if (it == m_clients.end()) {
                m_clients.insert(std::move(node));
            } else {
                replaced = std::exchange(it->second, std::move(node.mapped()));
            }
            publishServed();
        }
    }
    if (!stored) {
        ALOGE("%s: CamCfgDevManager has not construct!", __func__);
        return;
    }
    replaced.reset();
    ALOGI("%s: leav", __func__);
}

void CamCfgDevManager::UnRegisterClient(_tag_qvcam_cfgreq2dev_kind kind) {
    const camcfg::DeferCancellation deferred;
    ALOGI("%s: enter", __func__);
    decltype(m_clients)::node_type removed;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        std::lock_guard<std::mutex> dispatch(m_dispatchMutex);
        removed = m_clients.extract(kind);
        publishServed();
    }
    // As in RegisterClient.
    removed = {};
    ALOGI("%s: leav", __func__);
}
