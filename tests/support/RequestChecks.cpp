/*
 * Builds the log lines, call keys and event records that tests expect around a handled request,
 * and checks driver records against them. PatternedEvent supplies an event for the driver to hand
 * out, EchoesWithResult compares the dequeued copy with the acknowledged one, and DeliveryRecorder
 * collects what client callbacks receive. The builders and checks hold no state; the recorder's
 * two lists share one mutex because callbacks may run on a different thread from the test.
 */
#include "RequestChecks.h"

#include <utils/Looper.h>

#include <cstddef>
#include <cstring>
#include <ios>
#include <iterator>
#include <ostream>
#include <sstream>

namespace camcfg::test {
namespace {

constexpr size_t kResultOffset = offsetof(v4l2_event, u.data) + offsetof(CfgReq2Dev, result);
// With the union at byte 8, result sits 20 bytes into the request: 8 + 20 = 28. A layout change
// stops the build here instead of moving the bytes that EchoesWithResult skips.
static_assert(kResultOffset == 28, "result sits at bytes 28 to 31 of the event record");

// Bytes no other field covers: padding after type and at the end of the record.
constexpr size_t kTypeEnd = offsetof(v4l2_event, type) + sizeof(v4l2_event::type);
// On a 64-bit build the record is 136 bytes and reserved ends at 132, which leaves four bytes of
// tail padding.
constexpr size_t kReservedEnd = offsetof(v4l2_event, reserved) + sizeof(v4l2_event::reserved);

// Lower case without leading zeros: 10 gives 0xa and -1 gives 0xffffffff.
std::string Hex(int32_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << static_cast<uint32_t>(value);
    return text.str();
}

}  // namespace

LogLine EventIdLine(uint32_t id) {
    // The id is printed as signed, so 0xFFFFFFFF is expected as -1.
    return Debug("handleEvent: m_ev.id = " + std::to_string(static_cast<int>(id)));
}

LogLine KindLine(int32_t kind) { return Debug("OnRequest: kind=" + Hex(kind)); }

LogLine InvalidKindLine(int32_t kind) { return Error("OnRequest: invalid request kind(" + Hex(kind) + ")"); }

LogLine StatusLine(int32_t value, const char* method) {
    return Info(std::string(method) + ": camStatus: " + std::to_string(value));
}

unsigned long StatusRequestFor(int32_t kind) {
    switch (kind) {
        case CFGREQ2DEV_KIND_CAM_STATUS: return CFGDEV_IOC_GET_CAM_STATUS;
        case CFGREQ2DEV_KIND_CSI_PHY_STATUS: return CFGDEV_IOC_GET_CSI_PHY_STATUS;
        default: return 0;
    }
}

std::vector<LogLine> HandledEventLines(const std::vector<LogLine>& handling) {
    std::vector<LogLine> lines{Debug("handleEvent: enter")};
    lines.insert(lines.end(), handling.begin(), handling.end());
    lines.push_back(Debug("handleEvent: levea"));
    return lines;
}

std::vector<LogLine> LoopEventLines(const std::vector<LogLine>& handling) {
    std::vector<LogLine> lines{Info("GetInstance: enter"), Info("GetInstance: leva")};
    const std::vector<LogLine> handled = HandledEventLines(handling);
    lines.insert(lines.end(), handled.begin(), handled.end());
    // pollOnce returns once it has run the callback.
    lines.push_back(Debug("Run enter, result = " + std::to_string(android::Looper::POLL_CALLBACK)));
    return lines;
}

std::vector<CallKey> Ioctls(const std::vector<unsigned long>& requests) {
    std::vector<CallKey> keys;
    for (const unsigned long request : requests) keys.push_back({CallKind::Ioctl, request});
    return keys;
}

::testing::AssertionResult EchoesWithResult(const DeviceCall& dequeued, const DeviceCall& ack,
                                            int32_t result) {
    // Bytes past argSize stay zero in both copies, so without this test two short records could
    // compare equal.
    if (dequeued.argSize != sizeof(v4l2_event) || ack.argSize != sizeof(v4l2_event)) {
        return ::testing::AssertionFailure() << "argument sizes " << dequeued.argSize << " and "
                                             << ack.argSize << ", not a whole event record";
    }
    for (size_t i = 0; i < sizeof(v4l2_event); ++i) {
        if (i >= kResultOffset && i < kResultOffset + sizeof(int32_t)) continue;
        // argOut is what the driver left for the caller and argIn what the caller later passed in,
        // so the two span the manager's handling. Padding is compared as well.
        if (ack.argIn[i] != dequeued.argOut[i]) {
            return ::testing::AssertionFailure()
                   << "byte " << i << " came back as " << int{ack.argIn[i]} << ", dequeued as "
                   << int{dequeued.argOut[i]};
        }
    }
    const int32_t acked = RequestOf(ack.in<v4l2_event>()).result;
    if (acked != result) {
        return ::testing::AssertionFailure() << "result " << acked << ", expected " << result;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult PassedZeroFilled(const DeviceCall& call, size_t size) {
    if (call.argSize != size) {
        return ::testing::AssertionFailure() << "argument of " << call.argSize << " bytes, expected " << size;
    }
    for (size_t i = 0; i < size; ++i) {
        if (call.argIn[i] != 0) {
            return ::testing::AssertionFailure() << "byte " << i << " was " << int{call.argIn[i]};
        }
    }
    return ::testing::AssertionSuccess();
}

v4l2_event PatternedEvent(const RequestFields& fields) {
    v4l2_event event = MakeRequestEvent(fields);
    event.pending = 0x0A0B0C0D;
    event.timestamp.tv_sec = 0x1122334455667788;
    event.timestamp.tv_nsec = 0x0102030405060708;
    // The words run from 0xC0DE0000 to 0xC0DE0007, so a swapped or dropped one shows up.
    for (size_t i = 0; i < std::size(event.reserved); ++i) event.reserved[i] = 0xC0DE0000u + i;
    auto* bytes = reinterpret_cast<unsigned char*>(&event);
    // Padding has no member to assign, so it is filled through the raw bytes; an acknowledgement
    // rebuilt field by field could lose it and fail EchoesWithResult.
    std::memset(bytes + kTypeEnd, 0xE7, offsetof(v4l2_event, u) - kTypeEnd);
    std::memset(bytes + kReservedEnd, 0xE8, sizeof(event) - kReservedEnd);
    return event;
}

std::ostream& operator<<(std::ostream& os, const Delivery& delivery) {
    // std::hex sticks to the stream, so std::dec puts decimal back for whatever the failure
    // message prints next.
    return os << "{kind 0x" << std::hex << delivery.kind << ", status 0x" << delivery.status << std::dec
              << "}";
}

CamCfgDevManager::ClientCallback DeliveryRecorder::callbackFor(int32_t kind) {
    // The callback holds a bare pointer to this recorder, which must outlive its registration.
    return [this, kind](uint32_t status) { record(kind, status); };
}

void DeliveryRecorder::record(int32_t kind, uint32_t status) {
    // One lock covers both appends, so entry i of threads() belongs to entry i of deliveries().
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deliveries.push_back({kind, status});
    m_threads.push_back(::gettid());
    m_changed.notify_all();
}

std::vector<Delivery> DeliveryRecorder::deliveries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deliveries;
}

std::vector<pid_t> DeliveryRecorder::threads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threads;
}

bool DeliveryRecorder::waitForCount(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Extra deliveries also satisfy this; an exact count needs a look at deliveries() afterwards.
    return m_changed.wait_for(lock, kWaitBound, [&] { return m_deliveries.size() >= count; });
}

}  // namespace camcfg::test
