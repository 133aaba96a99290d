// What the request path does when a call to the driver fails, and in which
// order it traces, acknowledges and calls the client.
#include <algorithm>
#include <optional>

#include "RequestFixture.h"

namespace camcfg::test {
namespace {

// 0x1003 has a client too, although the manager does not serve that kind. An empty delivery list
// therefore shows that the manager held the call back, not that nobody was registered.
const int32_t kClientKinds[] = {CFGREQ2DEV_KIND_CAM_STATUS, CFGREQ2DEV_KIND_CSI_PHY_STATUS, 0x1003};

// One request with its injected failures, followed by what it must lead to. The members from id to
// ackFails are input; those from calls on are expectations.
struct FailureCase {
    const char* name;
    uint32_t id;
    int32_t kind;
    uint8_t flags;
    StatusReply reply;
    bool ackFails;
    // The complete ioctl sequence of the request, so an extra or repeated call fails the test as
    // well.
    std::vector<unsigned long> calls;
    std::optional<int32_t> acked;  // the result the acknowledgement carries
    // Only the lines particular to this request; LoopEventLines adds those that every handled
    // event leaves around them.
    std::vector<LogLine> handling;
    std::vector<Delivery> delivered;

    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

const uint32_t kRequest = CFGHUB_EVENT_ID_REQUEST;
const int32_t kCam = CFGREQ2DEV_KIND_CAM_STATUS;
const int32_t kCsi = CFGREQ2DEV_KIND_CSI_PHY_STATUS;

// A failed read stores -1 for the acknowledgement and hands the client the same -1 as unsigned,
// 0xFFFFFFFF. The parsed text is still traced: in the case without acknowledgement the buffer
// holds "21", so the log says 21 while the client gets 0xFFFFFFFF. Rejected requests store -22 and
// reach no client. An invalid event id is turned down before the kind is looked at, so that case
// has no kind line and no read, even though its kind is a served one.
const FailureCase kFailures[] = {
        {"StatusReadFails", kRequest, kCam, 0, StatusReply::Failure(EIO), false,
         {VIDIOC_DQEVENT, CFGDEV_IOC_GET_CAM_STATUS, CFGDEV_IOC_ACK_REQ}, -1,
         {EventIdLine(kRequest), KindLine(kCam), StatusLine(0), ReadFailureLine(), ReadErrnoLine(EIO, "EIO")},
         {{kCam, 0xFFFFFFFFu}}},
        {"StatusReadFailsWithoutAck", kRequest, kCsi, kNoAck, StatusReply::Failure(EIO, "21"), false,
         {VIDIOC_DQEVENT, CFGDEV_IOC_GET_CSI_PHY_STATUS}, std::nullopt,
         {EventIdLine(kRequest), KindLine(kCsi), StatusLine(21), ReadFailureLine(), ReadErrnoLine(EIO, "EIO")},
         {{kCsi, 0xFFFFFFFFu}}},
        {"AckFailsOnAServedRequest", kRequest, kCsi, 0, StatusReply::Of("7"), true,
         {VIDIOC_DQEVENT, CFGDEV_IOC_GET_CSI_PHY_STATUS, CFGDEV_IOC_ACK_REQ}, 0,
         {EventIdLine(kRequest), KindLine(kCsi), StatusLine(7), AckFailureLine(), AckErrnoLine(EIO, "EIO")},
         {{kCsi, 7}}},
        // The acknowledgement comes between the status trace and the read's
        // failure, and each failure line has its own call's errno.
        {"AckFailsAfterAFailedRead", kRequest, kCam, 0, StatusReply::Failure(ENODATA), true,
         {VIDIOC_DQEVENT, CFGDEV_IOC_GET_CAM_STATUS, CFGDEV_IOC_ACK_REQ}, -1,
         {EventIdLine(kRequest), KindLine(kCam), StatusLine(0), AckFailureLine(), AckErrnoLine(EIO, "EIO"),
          ReadFailureLine(), ReadErrnoLine(ENODATA, "ENODATA")},
         {{kCam, 0xFFFFFFFFu}}},
        {"AckFailsOnAnUnservedKind", kRequest, 0x1003, 0, DefaultStatusReply(), true,
         {VIDIOC_DQEVENT, CFGDEV_IOC_ACK_REQ}, -22,
         {EventIdLine(kRequest), KindLine(0x1003), InvalidKindLine(0x1003), AckFailureLine(),
          AckErrnoLine(EIO, "EIO")},
         {}},
        {"AckFailsOnAnInvalidEventId", 1, kCam, 0, DefaultStatusReply(), true,
         {VIDIOC_DQEVENT, CFGDEV_IOC_ACK_REQ}, -22,
         {EventIdLine(1), Error("handleEvent: invalid event id(1)"), AckFailureLine(), AckErrnoLine(EIO, "EIO")},
         {}},
};

// SetUp serves the failing request once with the whole loop running, and each test checks one side
// of the outcome.
class RequestFailureTest : public ServingTest, public ::testing::WithParamInterface<FailureCase> {
protected:
    void SetUp() override {
        ServingTest::SetUp();
        if (HasFatalFailure()) return;
        for (const int32_t kind : kClientKinds) registerClient(kind, recorder.callbackFor(kind));
        // Both commands get the same reply, so a case need not say which one it means; the
        // expected calls show which was used.
        driver().setStatusReply(CFGDEV_IOC_GET_CAM_STATUS, GetParam().reply);
        driver().setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, GetParam().reply);
        if (GetParam().ackFails) driver().failCall(DriverFault::Acknowledge, EIO);
        // Cleared last before the request, so that lines from starting up and registering stay out
        // of the exact comparisons.
        log().clear();
        RequestFields request = PatternedRequest(GetParam().kind, 0x2B, GetParam().flags);
        // The id is replaced after the pattern is built, which lets a case pair an invalid event
        // id with a valid kind.
        request.id = GetParam().id;
        serve(request);
    }
};

TEST_P(RequestFailureTest, MakesTheCallsOfItsPath) {
    EXPECT_EQ(driver().callSequence(), Ioctls(GetParam().calls));
    const std::vector<DeviceCall> acks = driver().ioctlsOf(CFGDEV_IOC_ACK_REQ);
    ASSERT_EQ(acks.size(), GetParam().acked ? 1u : 0u) << "an acknowledgement is never repeated";
    if (GetParam().acked) {
        // The acknowledgement is compared with the event as it was dequeued: the request has to
        // come back with the result filled in.
        EXPECT_TRUE(EchoesWithResult(driver().ioctlsOf(VIDIOC_DQEVENT).at(0), acks[0], *GetParam().acked));
    }
}

TEST_P(RequestFailureTest, LogsTheFailuresInOrder) {
    EXPECT_EQ(managerLines(), LoopEventLines(GetParam().handling));
}

// A failed acknowledgement does not hold back the delivery: the client still gets 7 in
// AckFailsOnAServedRequest. A failed read is delivered too, as 0xFFFFFFFF.
TEST_P(RequestFailureTest, CallsTheClientAsAfterASuccess) {
    EXPECT_EQ(recorder.deliveries(), GetParam().delivered);
}

TEST_P(RequestFailureTest, TheNextRequestIsServedNormally) {
    // The failing request was already served in SetUp. Its recorded calls and the armed
    // acknowledgement fault must both be gone before the next one, or the exact sequence below
    // would not match.
    driver().reset();
    driver().setStatusReply(CFGDEV_IOC_GET_CAM_STATUS, StatusReply::Of("5"));
    log().clear();
    serve(PatternedRequest(kCam, 0x2C));
    EXPECT_EQ(driver().callSequence(), Ioctls({VIDIOC_DQEVENT, CFGDEV_IOC_GET_CAM_STATUS, CFGDEV_IOC_ACK_REQ}));
    EXPECT_EQ(managerLines(), LoopEventLines({EventIdLine(kRequest), KindLine(kCam), StatusLine(5)}));
    // The recorder still holds any delivery made in SetUp, so only the last one is looked at.
    EXPECT_EQ(recorder.deliveries().back(), (Delivery{kCam, 5}));
}

INSTANTIATE_TEST_SUITE_P(Failures, RequestFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

using DequeueFailureTest = ServingTest;

TEST_F(DequeueFailureTest, SendsNothingAndTheLoopTriesAgain) {
    registerClient(kCam, recorder.callbackFor(kCam));
    driver().failCall(DriverFault::Dequeue, EIO);
    log().clear();
    driver().postRequest(PatternedRequest(kCam, 0x2D));
    // The event stays pending, so the device stays readable and the loop
    // keeps trying, at a slowing pace, until the driver gives the event out.
    const LogLine failure = Error("handleEvent: failed to dequeue event.ret = -1 ");
    // The fault is lifted only after a failure has been logged, which guarantees at least one
    // failed attempt.
    ASSERT_TRUE(log().waitFor(failure));
    driver().clearFault(DriverFault::Dequeue);
    // The acknowledgement shows that the event was finally dequeued and served; the wait for idle
    // then lets the loop finish its traces.
    ASSERT_TRUE(driver().waitForRequests(CFGDEV_IOC_ACK_REQ, 1));
    ASSERT_TRUE(driver().waitIdle());

    const std::vector<DeviceCall> dequeues = driver().ioctlsOf(VIDIOC_DQEVENT);
    ASSERT_GE(dequeues.size(), 2u);
    // How many attempts fail depends on timing, so the count is taken from the record and the
    // expectations are built from it. Only the last dequeue succeeded.
    const size_t failed = dequeues.size() - 1;
    for (size_t i = 0; i < failed; ++i) EXPECT_EQ(dequeues[i].result, -1) << dequeues[i];
    std::vector<unsigned long> calls(failed, VIDIOC_DQEVENT);
    calls.insert(calls.end(), {VIDIOC_DQEVENT, CFGDEV_IOC_GET_CAM_STATUS, CFGDEV_IOC_ACK_REQ});
    // Other kinds of driver calls may lie between the attempts, so only the ioctls are compared.
    std::vector<CallKey> ioctls;
    for (const CallKey& key : driver().callSequence()) {
        if (key.kind == CallKind::Ioctl) ioctls.push_back(key);
    }
    EXPECT_EQ(ioctls, Ioctls(calls)) << "nothing is sent after a failed dequeue";

    // Each failed attempt ends without an event id or leave trace; from the
    // second failure in a row on, the loop pauses before the next attempt,
    // and the pause ends in a poll timeout.
    std::vector<LogLine> expected;
    // With three failed attempts this gives 6 + 7 + 7 = 20 lines, and the lines of the served
    // request follow. A result of -2 is the Looper's code for a callback that ran, and -3 its code
    // for a timeout.
    for (size_t i = 0; i < failed; ++i) {
        expected.insert(expected.end(), {Info("GetInstance: enter"), Info("GetInstance: leva"),
                                         Debug("handleEvent: enter"), failure,
                                         ErrnoLine("handleEvent", EIO, "EIO"), Debug("Run enter, result = -2")});
        if (i >= 1) expected.push_back(Debug("Run enter, result = -3"));
    }
    const std::vector<LogLine> served =
            LoopEventLines({EventIdLine(kRequest), KindLine(kCam), StatusLine(0)});
    expected.insert(expected.end(), served.begin(), served.end());
    EXPECT_EQ(managerLines(), expected);
    // The event is delivered once, however many attempts it took, with status 0 because no reply
    // was set.
    EXPECT_EQ(recorder.deliveries(), (std::vector<Delivery>{{kCam, 0}}));
}

// The errno line names the driver's error as the kernel headers spell it: the
// first name of an errno that has two, a kernel-internal code that leaked to
// user space, and a number that is no errno at all.
struct ErrnoNameCase {
    int error;
    // The whole line is spelled out rather than built by a helper, so the number and the name are
    // both checked literally.
    const char* line;

    friend void PrintTo(const ErrnoNameCase& c, std::ostream* os) { *os << c.error; }
};

// The last three are given as numbers because the user-space errno header has no names for them.
// 4095 is the largest error a Linux system call can return.
const ErrnoNameCase kErrnoNames[] = {
        {EAGAIN, "GetCamStatus: errno=11 (EAGAIN)"},         // also EWOULDBLOCK
        {EOPNOTSUPP, "GetCamStatus: errno=95 (EOPNOTSUPP)"},  // also ENOTSUP
        {ETIMEDOUT, "GetCamStatus: errno=110 (ETIMEDOUT)"},
        {EHWPOISON, "GetCamStatus: errno=133 (EHWPOISON)"},
        {515, "GetCamStatus: errno=515 (ENOIOCTLCMD)"},
        {524, "GetCamStatus: errno=524 (ENOTSUPP)"},
        {4095, "GetCamStatus: errno=4095 (unknown)"},
};

class ErrnoNameTest : public ServingTest, public ::testing::WithParamInterface<ErrnoNameCase> {};

TEST_P(ErrnoNameTest, TheLineAfterTheFailureNamesTheErrno) {
    // The acknowledgement is sent between the failed read and its log line, so the manager has to
    // keep the read's errno until then.
    driver().setStatusReply(CFGDEV_IOC_GET_CAM_STATUS, StatusReply::Failure(GetParam().error));
    log().clear();
    serve(PatternedRequest(kCam, 0x34));
    EXPECT_EQ(managerLines(), LoopEventLines({EventIdLine(kRequest), KindLine(kCam), StatusLine(0), ReadFailureLine(),
                                              Error(GetParam().line)}));
}

INSTANTIATE_TEST_SUITE_P(Names, ErrnoNameTest, ::testing::ValuesIn(kErrnoNames),
                         [](const auto& info) { return "Errno" + std::to_string(info.param.error); });

// What the client callback sees of the request's handling when it is called.
class CallbackOrderTest : public ServingTest {
protected:
    // The callback copies the acknowledgements and log lines at the moment it runs, so whatever
    // the manager does afterwards is missing from the copies. It captures this and must not be
    // called once the test object is gone.
    void registerObserver(int32_t kind) {
        registerClient(kind, [this, kind](uint32_t status) {
            acksSeen = driver().ioctlsOf(CFGDEV_IOC_ACK_REQ);
            linesSeen = managerLines();
            recorder.record(kind, status);
        });
    }

    std::vector<DeviceCall> acksSeen;
    std::vector<LogLine> linesSeen;
};

TEST_F(CallbackOrderTest, OneServedRequestIsTracedInThisOrder) {
    driver().setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, StatusReply::Of("7"));
    registerClient(kCsi, recorder.callbackFor(kCsi));
    log().clear();
    serve(PatternedRequest(kCsi, 0x2E));
    // Written out as literal text where the other tests use helpers, which pins the exact wording,
    // odd spellings included. The event id is printed in decimal, 4096, and the kind in
    // hexadecimal, 0x1004.
    EXPECT_EQ(managerLines(), (std::vector<LogLine>{
                                      Info("GetInstance: enter"),
                                      Info("GetInstance: leva"),
                                      Debug("handleEvent: enter"),
                                      Debug("handleEvent: m_ev.id = 4096"),
                                      Debug("OnRequest: kind=0x1004"),
                                      Info("GetCamStatus: camStatus: 7"),
                                      Debug("handleEvent: levea"),
                                      Debug("Run enter, result = -2"),
                              }));
}

TEST_F(CallbackOrderTest, TheClientIsCalledAfterTheAcknowledgementBeforeTheLeaveTrace) {
    driver().setStatusReply(CFGDEV_IOC_GET_CAM_STATUS, StatusReply::Of("11", 4));
    registerObserver(kCam);
    log().clear();
    serve(PatternedRequest(kCam, 0x2F));

    ASSERT_EQ(recorder.deliveries(), (std::vector<Delivery>{{kCam, 11}}));
    ASSERT_EQ(acksSeen.size(), 1u);
    // The acknowledgement carries the ioctl's return value, 4, while the client receives the
    // parsed status, 11.
    EXPECT_EQ(RequestOf(acksSeen[0].in<v4l2_event>()).result, 4);
    // The list ends at the status line: neither the leave trace of handleEvent nor the loop's own
    // line has been written when the client is called.
    EXPECT_EQ(linesSeen, (std::vector<LogLine>{Info("GetInstance: enter"), Info("GetInstance: leva"),
                                               Debug("handleEvent: enter"), EventIdLine(kRequest),
                                               KindLine(kCam), StatusLine(11)}));
}

TEST_F(CallbackOrderTest, AFailedReadIsReportedBeforeTheClientHearsOfIt) {
    driver().setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, StatusReply::Failure(EIO));
    registerObserver(kCsi);
    log().clear();
    serve(PatternedRequest(kCsi, 0x30));

    ASSERT_EQ(recorder.deliveries(), (std::vector<Delivery>{{kCsi, 0xFFFFFFFFu}}));
    // The failed read was acknowledged before the client was called.
    EXPECT_EQ(acksSeen.size(), 1u);
    // Without this check, size() - 2 would wrap around on a shorter list and index far outside it.
    ASSERT_GE(linesSeen.size(), 2u);
    EXPECT_EQ(linesSeen[linesSeen.size() - 2], ReadFailureLine());
    EXPECT_EQ(linesSeen.back(), ReadErrnoLine(EIO, "EIO"));
}

}  // namespace
}  // namespace camcfg::test
