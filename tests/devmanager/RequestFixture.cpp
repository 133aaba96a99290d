#include "RequestFixture.h"

#include <utils/Looper.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ios>
#include <iterator>
#include <ostream>
#include <sstream>

namespace camcfg::test {
namespace {

constexpr size_t kResultOffset = offsetof(v4l2_event, u.data) + offsetof(CfgReq2Dev, result);
static_assert(kResultOffset == 28, "result sits at bytes 28 to 31 of the event record");

// Bytes no other field covers: padding after type and at the end of the record.
constexpr size_t kTypeEnd = offsetof(v4l2_event, type) + sizeof(v4l2_event::type);
constexpr size_t kReservedEnd = offsetof(v4l2_event, reserved) + sizeof(v4l2_event::reserved);

StatusReply::Text Filled(char c) {
    StatusReply::Text text;
    text.fill(c);
    return text;
}

}  // namespace

namespace {

std::string Hex(int32_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << static_cast<uint32_t>(value);
    return text.str();
}

}  // namespace

LogLine EventIdLine(uint32_t id) {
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
    if (dequeued.argSize != sizeof(v4l2_event) || ack.argSize != sizeof(v4l2_event)) {
        return ::testing::AssertionFailure() << "argument sizes " << dequeued.argSize << " and "
                                             << ack.argSize << ", not a whole event record";
    }
    for (size_t i = 0; i < sizeof(v4l2_event); ++i) {
        if (i >= kResultOffset && i < kResultOffset + sizeof(int32_t)) continue;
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
    for (size_t i = 0; i < std::size(event.reserved); ++i) event.reserved[i] = 0xC0DE0000u + i;
    auto* bytes = reinterpret_cast<unsigned char*>(&event);
    std::memset(bytes + kTypeEnd, 0xE7, offsetof(v4l2_event, u) - kTypeEnd);
    std::memset(bytes + kReservedEnd, 0xE8, sizeof(event) - kReservedEnd);
    return event;
}

std::ostream& operator<<(std::ostream& os, const Delivery& delivery) {
    return os << "{kind 0x" << std::hex << delivery.kind << ", status 0x" << delivery.status << std::dec
              << "}";
}

CamCfgDevManager::ClientCallback DeliveryRecorder::callbackFor(int32_t kind) {
    return [this, kind](uint32_t status) { record(kind, status); };
}

void DeliveryRecorder::record(int32_t kind, uint32_t status) {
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
    return m_changed.wait_for(lock, kWaitBound, [&] { return m_deliveries.size() >= count; });
}

void ManagerTest::SetUp() {
    driver().reset();
    ASSERT_FALSE(driver().isOpen()) << "an earlier test left the device open";
    takeManager();
    log().clear();
}

void ManagerTest::TearDown() {
    // A callback still waiting would keep UnInit from joining the loop.
    latch.open();
    // No fault left armed and nothing pending: the loop goes back to waiting.
    driver().reset();
    leaveManagerIdle();
}

void ManagerTest::unregisterClient(int32_t kind) {
    manager().UnRegisterClient(Kind(kind));
}

void ManagerTest::openDevice() {
    ASSERT_EQ(manager().Init(), 0);
    const std::vector<DeviceCall> opens = driver().callsOf(CallKind::Open);
    ASSERT_EQ(opens.size(), 1u);
    ASSERT_GE(opens[0].fd, 0);
    m_deviceFd = opens[0].fd;
}

void ServingTest::SetUp() {
    ManagerTest::SetUp();
    if (HasFatalFailure()) return;
    openDevice();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(driver().waitIdle()) << "the event loop does not wait for the device";
    driver().reset();
    log().clear();
}

void ServingTest::serve(const v4l2_event& event) {
    driver().postEvent(event);
    ASSERT_TRUE(driver().waitIdle()) << "the event loop did not come back to waiting";
}

void NoLoopTest::SetUp() {
    ManagerTest::SetUp();
    if (HasFatalFailure()) return;
    platform().arm(PlatformFault::ThreadCreation);
    openDevice();
    platform().disarm(PlatformFault::ThreadCreation);
    if (HasFatalFailure()) return;
    ASSERT_EQ(platform().timesFired(PlatformFault::ThreadCreation), 1u);
    ASSERT_TRUE(driver().isOpen());
    driver().reset();
    log().clear();
}

DeviceCall NoLoopTest::handleDirectly(const v4l2_event& event) {
    driver().postEvent(event);
    EXPECT_EQ(manager().handleEvent(deviceFd(), android::Looper::EVENT_INPUT, nullptr), 1);
    const std::vector<DeviceCall> dequeues = driver().ioctlsOf(VIDIOC_DQEVENT);
    driver().reset();
    log().clear();
    if (dequeues.size() != 1 || dequeues[0].result != 0) {
        ADD_FAILURE() << "the event was not dequeued once";
        return {};
    }
    return dequeues[0];
}

const std::vector<StatusCase>& StatusCases() {
    static const std::vector<StatusCase> cases = {
            {"Decimal", StatusReply::Of("42"), 0, 42, false},
            {"LeadingBlanksAndMinus", StatusReply::Of("  -17"), 0, -17, false},
            {"LeadingWhiteSpaceOfEveryKind", StatusReply::Of("\t\n\v\f\r 8"), 0, 8, false},
            {"DigitsThenLetters", StatusReply::Of("12abc"), 0, 12, false},
            {"PlusSign", StatusReply::Of("+5"), 0, 5, false},
            {"LeftAllZero", StatusReply::Bytes(Filled('\0')), 0, 0, false},
            {"NoDigits", StatusReply::Of("abc"), 0, 0, false},
            {"SignWithoutDigits", StatusReply::Of("- 5"), 0, 0, false},
            {"Int32Max", StatusReply::Of("2147483647"), 0, INT32_MAX, false},
            {"Int32Min", StatusReply::Of("-2147483648"), 0, INT32_MIN, false},
            // Beyond 32 bits: the 64-bit conversion, truncated to 32 bits.
            {"JustAbove32Bits", StatusReply::Of("4294967297"), 0, 1, false},
            {"Int32MaxPlusOne", StatusReply::Of("2147483648"), 0, INT32_MIN, false},
            {"AboveLongSaturates", StatusReply::Of("99999999999999999999"), 0, -1, false},
            {"BelowLongSaturates", StatusReply::Of("-99999999999999999999"), 0, 0, false},
            // 128 digits and no NUL: any reading within the reply gives 0.
            {"NoTerminator", StatusReply::Bytes(Filled('0')), 0, 0, false},
            {"PositiveDriverResult", StatusReply::Of("3", 7), 7, 3, false},
            // A negative text is a value like any other, not a failed read.
            {"MinusOne", StatusReply::Of("-1"), 0, -1, false},
            {"ReadFails", StatusReply::Failure(EIO), -1, 0, true},
            // The driver's errno never becomes the result; its text is still parsed.
            {"ReadFailsWithText", StatusReply::Failure(EINVAL, "13"), -1, 13, true},
    };
    return cases;
}

}  // namespace camcfg::test
