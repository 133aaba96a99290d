// The request-handling methods called by a client itself while no event loop
// runs: handleEvent with any event mask, and the status reads and the
// acknowledgement on the record of the last event.
#include <utils/Looper.h>

#include <tuple>

#include "RequestFixture.h"

namespace camcfg::test {
namespace {

using android::Looper;

const int32_t kCam = CFGREQ2DEV_KIND_CAM_STATUS;
// A kind the manager rejects with the result -22. The tests below use it to leave a known record
// in the manager without any status read having been made.
const int32_t kUnserved = 0x1003;

// One call of handleEvent. Only pending decides what the test expects; the mask and the descriptor
// argument vary to show that they change nothing.
struct WakeCase {
    const char* name;
    int events;
    int fdArgument;  // never used: the manager dequeues from its own descriptor
    bool pending;

    friend void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }
};

// The masks are crossed with the queue on purpose: EVENT_INPUT comes with nothing queued, while a
// bare hang-up and an empty mask come with a request that must still be served.
const WakeCase kWakes[] = {
        {"HangUp", Looper::EVENT_HANGUP, -1, false},
        {"HangUpAndInput", Looper::EVENT_HANGUP | Looper::EVENT_INPUT, 0, false},
        {"Error", Looper::EVENT_ERROR, 12345, false},
        {"Input", Looper::EVENT_INPUT, -1, false},
        {"HangUpWithARequestPending", Looper::EVENT_HANGUP, -1, true},
        {"NoEventsWithARequestPending", 0, 12345, true},
};

class WakeTest : public NoLoopTest, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(WakeTest, MakesExactlyOneDequeueOnTheManagersDescriptor) {
    if (GetParam().pending) driver().postRequest(PatternedRequest(kCam, 0x50));
    int data = 0;
    // The result is 1 whether or not an event could be dequeued. To a Looper, 1 means that the
    // descriptor stays registered, while 0 would remove it and end the delivery of requests.
    EXPECT_EQ(manager().handleEvent(GetParam().fdArgument, GetParam().events, &data), 1);

    const std::vector<DeviceCall> dequeues = driver().ioctlsOf(VIDIOC_DQEVENT);
    ASSERT_EQ(dequeues.size(), 1u);
    EXPECT_EQ(dequeues[0].fd, deviceFd());
    if (!GetParam().pending) {
        // Nothing queued: the non-blocking descriptor refuses the dequeue.
        EXPECT_EQ(dequeues[0].result, -1);
        EXPECT_EQ(driver().callSequence(), Ioctls({VIDIOC_DQEVENT}));
        EXPECT_EQ(managerLines(), (std::vector<LogLine>{Debug("handleEvent: enter"),
                                                        Error("handleEvent: failed to dequeue event.ret = -1 "),
                                                        ErrnoLine("handleEvent", ENOENT, "ENOENT")}));
        return;
    }
    // No reply was set and no client registered here, yet the request is read and acknowledged in
    // full, with the status traced as 0.
    EXPECT_EQ(driver().callSequence(), Ioctls({VIDIOC_DQEVENT, CFGDEV_IOC_GET_CAM_STATUS, CFGDEV_IOC_ACK_REQ}));
    EXPECT_EQ(managerLines(),
              HandledEventLines({EventIdLine(CFGHUB_EVENT_ID_REQUEST), KindLine(kCam), StatusLine(0)}));
}

INSTANTIATE_TEST_SUITE_P(Masks, WakeTest, ::testing::ValuesIn(kWakes),
                         [](const auto& info) { return std::string(info.param.name); });

enum class Read { WithoutAck, WithAck };

// Runs every status case through both methods. SetUp makes the one read under test, and each test
// then looks at a different effect of it: the return value, the driver calls, the stored result or
// the log.
class DirectStatusTest : public NoLoopTest,
                         public ::testing::WithParamInterface<std::tuple<StatusCase, Read>> {
protected:
    void SetUp() override {
        NoLoopTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this check
        // the code would go on with a manager that is not ready.
        if (HasFatalFailure()) return;
        // A request that handleEvent rejects leaves its record for the reads.
        dequeued = handleDirectly(PatternedEvent(PatternedRequest(kUnserved, 0x51)));
        // The tests expect just the calls and log lines from this read on, so those of the
        // rejected request before it must not be counted.
        driver().setStatusReply(CFGDEV_IOC_GET_CAM_STATUS, status().reply);
        returned = withAck() ? manager().GetCamStatus(CFGDEV_IOC_GET_CAM_STATUS)
                             : manager().ReadCamStatus(CFGDEV_IOC_GET_CAM_STATUS);
    }

    static const StatusCase& status() { return std::get<0>(GetParam()); }
    static bool withAck() { return std::get<1>(GetParam()) == Read::WithAck; }

    DeviceCall dequeued;
    int32_t returned = 0;
};

TEST_P(DirectStatusTest, ReturnsTheParsedValueOrMinusOneForAFailedReadWithAck) {
    // The two methods differ only when the read fails. If the buffer then parses as 21,
    // ReadCamStatus still returns 21 and GetCamStatus returns -1.
    EXPECT_EQ(returned, withAck() && status().readFails ? -1 : status().parsed);
}

TEST_P(DirectStatusTest, AcknowledgesOnlyWithAck) {
    std::vector<unsigned long> calls{CFGDEV_IOC_GET_CAM_STATUS};
    // The acknowledgement follows the read even in the cases where the read fails.
    if (withAck()) calls.push_back(CFGDEV_IOC_ACK_REQ);
    EXPECT_EQ(driver().callSequence(), Ioctls(calls));
    const std::vector<DeviceCall> reads = driver().ioctlsOf(CFGDEV_IOC_GET_CAM_STATUS);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].fd, deviceFd());
    EXPECT_TRUE(PassedZeroFilled(reads[0], sizeof(CfgStatusReply)));
}

TEST_P(DirectStatusTest, StoresTheIoctlsReturnValueAsTheResult) {
    // The stored result cannot be seen directly, so a further acknowledgement is sent to carry it
    // out. After ReadCamStatus it is the only one; after GetCamStatus it is the second, and both
    // must hold the same result.
    manager().AckRequest();
    const std::vector<DeviceCall> acks = driver().ioctlsOf(CFGDEV_IOC_ACK_REQ);
    ASSERT_EQ(acks.size(), withAck() ? 2u : 1u);
    for (const DeviceCall& ack : acks) EXPECT_TRUE(EchoesWithResult(dequeued, ack, status().result));
}

TEST_P(DirectStatusTest, TracesUnderItsOwnName) {
    // ReadCamStatus traces the parsed value and nothing else, even when the ioctl failed.
    if (!withAck()) {
        EXPECT_EQ(managerLines(), (std::vector<LogLine>{StatusLine(status().parsed, "ReadCamStatus")}));
        return;
    }
    std::vector<LogLine> expected{StatusLine(status().parsed)};
    if (status().readFails) {
        expected.push_back(ReadFailureLine());
        expected.push_back(ErrnoLine("GetCamStatus", status().reply.error));
    }
    EXPECT_EQ(managerLines(), expected);
}

INSTANTIATE_TEST_SUITE_P(Replies, DirectStatusTest,
                         ::testing::Combine(::testing::ValuesIn(StatusCases()),
                                            ::testing::Values(Read::WithoutAck, Read::WithAck)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Read::WithAck ? "_GetCamStatus"
                                                                              : "_ReadCamStatus");
                         });

// The parameter is the flags byte of the rejected request. That record stays in the manager, so
// its flags govern each later acknowledgement.
class DirectAckTest : public NoLoopTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        NoLoopTest::SetUp();
        if (HasFatalFailure()) return;
        dequeued = handleDirectly(PatternedEvent(PatternedRequest(kUnserved, 0x52, static_cast<uint8_t>(GetParam()))));
    }

    // Only the kNoAck bit counts; the other bits of the byte must have no influence.
    static bool acknowledged() { return (GetParam() & kNoAck) == 0; }

    DeviceCall dequeued;
};

TEST_P(DirectAckTest, AckRequestHonoursNoAck) {
    manager().AckRequest();
    const std::vector<DeviceCall> acks = driver().ioctlsOf(CFGDEV_IOC_ACK_REQ);
    ASSERT_EQ(acks.size(), acknowledged() ? 1u : 0u);
    // AckRequest makes no driver call besides the acknowledgement, and none at all when kNoAck is
    // set.
    EXPECT_EQ(driver().calls().size(), acks.size());
    if (acknowledged()) {
        EXPECT_EQ(acks[0].fd, deviceFd());
        // The rejection stored -22, and AckRequest sends it unchanged.
        EXPECT_TRUE(EchoesWithResult(dequeued, acks[0], -22));
    }
    EXPECT_TRUE(managerLines().empty());
}

TEST_P(DirectAckTest, GetCamStatusHonoursNoAck) {
    // The text and the ioctl's return value go separate ways: 19 is returned to the caller, and 2
    // replaces the stored -22 in the acknowledgement.
    driver().setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, StatusReply::Of("19", 2));
    EXPECT_EQ(manager().GetCamStatus(CFGDEV_IOC_GET_CSI_PHY_STATUS), 19);
    std::vector<unsigned long> calls{CFGDEV_IOC_GET_CSI_PHY_STATUS};
    if (acknowledged()) calls.push_back(CFGDEV_IOC_ACK_REQ);
    EXPECT_EQ(driver().callSequence(), Ioctls(calls));
    if (acknowledged()) {
        EXPECT_TRUE(EchoesWithResult(dequeued, driver().ioctlsOf(CFGDEV_IOC_ACK_REQ).at(0), 2));
    }
}

TEST_P(DirectAckTest, AFailedAcknowledgementIsLoggedOnceUnderItsName) {
    // With kNoAck set the fault is armed but never met, so nothing may be logged. Otherwise one
    // attempt is made, with no retry, and it leaves two lines.
    driver().failCall(DriverFault::Acknowledge, EIO);
    manager().AckRequest();
    EXPECT_EQ(driver().ioctlsOf(CFGDEV_IOC_ACK_REQ).size(), acknowledged() ? 1u : 0u);
    const std::vector<LogLine> failure{AckFailureLine(), AckErrnoLine(EIO, "EIO")};
    EXPECT_EQ(managerLines(), acknowledged() ? failure : std::vector<LogLine>{});
}

INSTANTIATE_TEST_SUITE_P(Flags, DirectAckTest, ::testing::Values(0x00, 0x01, 0x80, 0x81, 0xFE, 0xFF),
                         [](const auto& info) { return "Flags" + std::to_string(info.param); });

}  // namespace
}  // namespace camcfg::test
