/*
 * Replays the driver's recorded ioctls and the clients' recorded calls against a model, ending the
 * process through Check at the first mismatch. Exchanges::take() matches new ioctls with the
 * posted events and yields one Dispatch per status read, its value computed independently by
 * ReferenceParse. ClientModel::served() then walks those dispatches beside the recorded calls, and
 * notified() does the same for one DTOF message. Both models need start() for each input; an event
 * must be posted() before the take() that covers its dequeue, and take() must run before closed()
 * discards the pending queue.
 */
#include "FuzzModel.h"

#include <cstring>

#include "CfgDevProtocol.h"
#include "FakeDriver.h"
#include "FuzzWatch.h"
#include "ReferenceParse.h"

namespace camcfg::fuzz {
namespace {

using camcfg::test::CallKind;
using camcfg::test::DeviceCall;

// The result field of the request inside an event record.
constexpr size_t kResultOffset = offsetof(v4l2_event, u.data) + offsetof(CfgReq2Dev, result);

bool AllZero(const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// Calls of other kinds or with other request codes are dropped, so they may fall anywhere between
// the steps of an exchange without upsetting the cut at each dequeue.
bool IsExchangeIoctl(const DeviceCall& call) {
    return call.kind == CallKind::Ioctl &&
           (call.request == VIDIOC_DQEVENT || call.request == CFGDEV_IOC_GET_CAM_STATUS ||
            call.request == CFGDEV_IOC_GET_CSI_PHY_STATUS || call.request == CFGDEV_IOC_ACK_REQ);
}

}  // namespace

// m_seen is an index into the driver's whole record, so that record must be empty here as well.
// Older dequeues left in it would be checked against an empty m_pending and fail.
void Exchanges::start() {
    m_pending.clear();
    m_seen = 0;
    m_totals = {};
}

std::vector<Dispatch> Exchanges::take() {
    const std::vector<DeviceCall> calls = camcfg::test::FakeDriver().calls();
    std::vector<const DeviceCall*> ioctls;
    for (size_t i = m_seen; i < calls.size(); ++i) {
        // The pointers stay valid because calls is a local copy that is not changed until the
        // function returns.
        if (IsExchangeIoctl(calls[i])) ioctls.push_back(&calls[i]);
    }
    m_seen = calls.size();

    std::vector<Dispatch> dispatches;
    size_t i = 0;
    while (i < ioctls.size()) {
        const DeviceCall& dequeue = *ioctls[i++];
        Check(dequeue.request == VIDIOC_DQEVENT,
              "a status read or acknowledgement without a dequeued request");
        Check(AllZero(dequeue.argIn.data(), sizeof(v4l2_event)),
              "the event record was not zeroed before the dequeue");
        std::vector<const DeviceCall*> segment;
        while (i < ioctls.size() && ioctls[i]->request != VIDIOC_DQEVENT)
            segment.push_back(ioctls[i++]);
        // The event stays at the front of m_pending, since a failed dequeue hands nothing out; the
        // next successful one is still expected to deliver it.
        if (dequeue.result < 0) {
            ++m_totals.failedDequeues;
            Check(segment.empty(), "a failed dequeue was answered");
            continue;
        }

        Check(!m_pending.empty(), "the driver handed out an event nobody posted");
        v4l2_event event;
        std::memcpy(&event, dequeue.argOut.data(), sizeof(event));
        // The driver tells how many events were still queued behind this one,
        // as the V4L2 core does: at most those posted after it.
        v4l2_event expected = m_pending.front();
        // The event itself is still in m_pending here, hence the strict comparison: with three
        // events queued, the driver may report at most 2 behind the first. The count may also be
        // lower, because later events may have been posted after this dequeue.
        Check(event.pending < m_pending.size(), "the driver counted events nobody posted");
        expected.pending = event.pending;
        Check(std::memcmp(&event, &expected, sizeof(event)) == 0,
              "the driver handed out another event");
        m_pending.pop_front();
        CfgReq2Dev request;
        std::memcpy(&request, event.u.data, sizeof(request));

        const bool isRequest = event.id == CFGHUB_EVENT_ID_REQUEST;
        const bool cam = isRequest && request.kind == CFGREQ2DEV_KIND_CAM_STATUS;
        const bool csi = isRequest && request.kind == CFGREQ2DEV_KIND_CSI_PHY_STATUS;
        // The flags are read whatever the event id or kind, so an event that is no request, or one
        // of another kind, still owes an acknowledgement unless its flag says otherwise.
        const bool acknowledged = (request.flags & CFGREQ_FLAG_NO_ACK) == 0;

        size_t next = 0;
        const DeviceCall* status = nullptr;
        if (cam || csi) {
            Check(next < segment.size(), "a served request's status was not read");
            status = segment[next++];
            Check(status->request ==
                      (cam ? CFGDEV_IOC_GET_CAM_STATUS : CFGDEV_IOC_GET_CSI_PHY_STATUS),
                  "the wrong status read for the request's kind");
            Check(AllZero(status->argIn.data(), status->argSize),
                  "the status reply was not zeroed");
            if (status->result < 0) ++m_totals.failedStatusReads;
        }
        if (acknowledged) {
            Check(next < segment.size(), "a request was not acknowledged");
            const DeviceCall& ack = *segment[next++];
            Check(ack.request == CFGDEV_IOC_ACK_REQ, "a second status read for one request");
            const uint8_t* sent = ack.argIn.data();
            const auto* original = reinterpret_cast<const uint8_t*>(&event);
            Check(std::memcmp(sent, original, kResultOffset) == 0,
                  "acknowledgement differs before the result");
            // Skips the four bytes of the int32 result, the one field the library may change.
            // Together with the comparison above, this covers every other byte of the event.
            Check(std::memcmp(sent + kResultOffset + 4, original + kResultOffset + 4,
                              sizeof(event) - kResultOffset - 4) == 0,
                  "acknowledgement differs after the result");
            int32_t result;
            std::memcpy(&result, sent + kResultOffset, sizeof(result));
            // The return value itself is expected, not the errno: a status read that failed with
            // -1 must be acknowledged with -1. Without a status read the request counts as
            // rejected.
            const int32_t expected =
                status != nullptr ? static_cast<int32_t>(status->result) : CFGREQ_RESULT_REJECTED;
            Check(result == expected, "wrong result in the acknowledgement");
            if (ack.result < 0) ++m_totals.failedAcks;
        }
        // Every ioctl of the segment must be accounted for: a served and acknowledged request uses
        // two, an unserved one that wants no acknowledgement uses none.
        Check(next == segment.size(),
              acknowledged ? "a request was acknowledged more than once"
                           : "a request that asks for no acknowledgement was acknowledged");
        if (status != nullptr) {
            CfgStatusReply reply;
            std::memcpy(&reply, status->argOut.data(), sizeof(reply));
            const uint32_t value =
                status->result < 0
                    ? 0xFFFFFFFFu
                    : static_cast<uint32_t>(ReferenceParse(
                          reinterpret_cast<const uint8_t*>(reply.text), sizeof(reply.text)));
            dispatches.push_back({static_cast<uint32_t>(request.kind), value});
        }
    }
    return dispatches;
}

// The ids must match the order in which StartClients() makes its callables; the next one made gets
// 3.
void ClientModel::start() {
    m_holder[static_cast<int>(Target::Cam)] = 0;
    m_holder[static_cast<int>(Target::Csi)] = 1;
    m_holder[static_cast<int>(Target::Dtof)] = 2;
    m_nextId = 3;
    m_refused = 0;
}

// Only a new callable uses up an id. For the CSI PHY and DTOF targets the other two verbs both
// count as a refused empty callable and leave the holder as it was, while the 0x1002 client really
// loses its callable.
void ClientModel::change(Target target, Verb verb) {
    int& holder = m_holder[static_cast<int>(target)];
    if (verb == Verb::Callable) {
        holder = m_nextId++;
    } else if (target != Target::Cam) {
        ++m_refused;
    } else {
        holder = verb == Verb::Empty ? kEmpty : kNone;
    }
}

void ClientModel::called(int id) {
    const Action action = ActionOf(id);
    // ChangeOf() returns a 0x1002 replacement for None too, so without this return each plain call
    // would use up an id and shift every later prediction.
    if (action == Action::None) return;
    const ActionChange made = ChangeOf(action);
    change(made.target, made.verb);
}

void ClientModel::served(const std::vector<Dispatch>& dispatches,
                         const std::vector<CallRecord>& calls) {
    size_t next = 0;
    for (const Dispatch& dispatch : dispatches) {
        // The holder is looked up afresh for each dispatch because the call before may have
        // changed it. If callable 0 has action ReplaceCam and two 0x1002 requests are served, the
        // first call is owed to id 0 and the second to id 3.
        const int id =
            holder(dispatch.kind == CFGREQ2DEV_KIND_CAM_STATUS ? Target::Cam : Target::Csi);
        // Both kNone and kEmpty are negative: the request was served, but no call is owed and none
        // is consumed.
        if (id < 0) continue;
        Check(next < calls.size(), "a served request's client was not called");
        Check(calls[next].id == id, "a served request called another client callable");
        Check(calls[next].value == dispatch.value, "a client got the wrong status value");
        ++next;
        called(id);
    }
    Check(next == calls.size(), "a client was called for no served request");
}

void ClientModel::notified(uint32_t message, const std::vector<CallRecord>& calls) {
    const int id = holder(Target::Dtof);
    // Exactly one call is owed if a callable is registered, otherwise none. The size is checked
    // first, so calls[0] below exists.
    Check(calls.size() == (id >= 0 ? 1u : 0u), "DTOF status callback calls");
    if (id < 0) return;
    Check(calls[0].id == id && calls[0].value == message,
          "the DTOF status callback got another message");
    called(id);
}

}  // namespace camcfg::fuzz
