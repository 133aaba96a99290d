// Every road of an event, on a driver's own event core: which ioctls answer
// it, the record given back, the client that hears of it, the log.
#include <cerrno>
#include <cstring>

#include "ScenarioFixture.h"

namespace camcfg::test {
namespace {

// Serves single events from the fake driver and compares what they leave behind with what the path
// or failure calls for: the ioctl sequence, the record sent back, the deliveries to the client and
// the manager's log lines. The path test derives its expectations from the event's id, kind and
// flags, through IsServed and HandlingLines. The status tests make the status read, the
// acknowledgement or both fail. Each test starts serving first and clears the log just before the
// event, so that start-up and registration lines stay out of the comparison.
constexpr int32_t kStatusValue = 4242;
// A driver's non-negative return value becomes the result as it is.
constexpr int kStatusResult = 3;

// Both conditions matter: a kind that has a status ioctl is still not served under another event
// id, and a request whose kind maps to 0 has no status to read.
bool IsServed(const PathCase& path) {
    return path.id == CFGHUB_EVENT_ID_REQUEST && StatusRequestFor(path.kind) != 0;
}

// The log stops where the handling stops. A foreign event id ends it before the kind is looked at,
// an unknown kind ends it before a status is read, and a served request reaches the status line.
std::vector<LogLine> HandlingLines(const PathCase& path) {
    if (path.id != CFGHUB_EVENT_ID_REQUEST) {
        return {EventIdLine(path.id),
                Error("handleEvent: invalid event id(" + std::to_string(static_cast<int>(path.id)) + ")")};
    }
    if (!IsServed(path)) return {EventIdLine(path.id), KindLine(path.kind), InvalidKindLine(path.kind)};
    return {EventIdLine(path.id), KindLine(path.kind), StatusLine(kStatusValue)};
}

TEST_P(RequestPathScenario, IsAnsweredAndGivenBackByteForByte) {
    startServing();
    // The path's own kind joins the two known ones, so an unserved kind has a client as well, and
    // its silence comes from the handling, not from a missing registration. Where the path's kind
    // is one of the two, it is registered twice and still expects a single delivery.
    for (const int32_t kind : {int32_t{CFGREQ2DEV_KIND_CAM_STATUS}, int32_t{CFGREQ2DEV_KIND_CSI_PHY_STATUS}, path().kind}) {
        registerClient(kind, recorder.callbackFor(kind));
    }
    const StatusReply reply = StatusReply::Of(std::to_string(kStatusValue), kStatusResult);
    // Both status ioctls get the same reply, so the values cannot tell them apart; the call
    // sequence below shows which one was used.
    driver().setStatusReply(CFGDEV_IOC_GET_CAM_STATUS, reply);
    driver().setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, reply);
    log().clear();

    RequestFields fields = PatternedRequest(path().kind, 0x21, path().flags);
    fields.id = path().id;
    const v4l2_event posted = PatternedEvent(fields);
    serve(posted);

    const bool acknowledged = (path().flags & kNoAck) == 0;
    const unsigned long statusRequest = IsServed(path()) ? StatusRequestFor(path().kind) : 0;
    // The order is part of the check: the status is read before the acknowledgement, because the
    // acknowledgement carries the result of that read. A served request without kNoAck gives
    // dequeue, status, acknowledge; an unserved one with kNoAck gives the dequeue alone.
    std::vector<unsigned long> expected{VIDIOC_DQEVENT};
    if (statusRequest != 0) expected.push_back(statusRequest);
    if (acknowledged) expected.push_back(CFGDEV_IOC_ACK_REQ);
    EXPECT_EQ(driver().callSequence(), Ioctls(expected));

    const std::vector<DeviceCall> dequeues = driver().ioctlsOf(VIDIOC_DQEVENT);
    ASSERT_EQ(dequeues.size(), 1u);
    EXPECT_TRUE(PassedZeroFilled(dequeues[0], sizeof(v4l2_event)));
    const v4l2_event dequeued = dequeues[0].out<v4l2_event>();
    EXPECT_EQ(dequeued.type, CFGHUB_EVENT_TYPE);
    EXPECT_EQ(dequeued.id, path().id);
    // Only the payload is compared, since the queue writes its own sequence and pending numbers
    // into the record around it.
    EXPECT_EQ(std::memcmp(dequeued.u.data, posted.u.data, sizeof(posted.u.data)), 0)
            << "the driver delivered another payload than it was given";
    if (statusRequest != 0) {
        const std::vector<DeviceCall> reads = driver().ioctlsOf(statusRequest);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_TRUE(PassedZeroFilled(reads[0], sizeof(CfgStatusReply)));
    }
    const std::vector<DeviceCall> acks = driver().ioctlsOf(CFGDEV_IOC_ACK_REQ);
    ASSERT_EQ(acks.size(), acknowledged ? 1u : 0u);
    if (acknowledged) {
        // A served request returns the driver's 3, while a wrong id or kind returns -22, which is
        // -EINVAL. Apart from the result, the acknowledged record must match the dequeued one.
        EXPECT_TRUE(EchoesWithResult(dequeues[0], acks[0], statusRequest != 0 ? kStatusResult : -22));
        EXPECT_EQ(acks[0].argAddress, dequeues[0].argAddress) << "the one event record goes back";
    }

    std::vector<Delivery> delivered;
    // Delivery depends on the status read and not on the acknowledgement: a served request with
    // kNoAck still reaches its client with 4242.
    if (statusRequest != 0) delivered.push_back({path().kind, kStatusValue});
    EXPECT_EQ(recorder.deliveries(), delivered);
    EXPECT_EQ(managerLines(), LoopEventLines(HandlingLines(path())));
}

// What drivers commonly fail these calls with: a transfer error, a device
// gone away, a bad user pointer, an ioctl the driver does not know, a busy
// device. Each failure line is followed by its call's own errno.
const int kDriverErrors[] = {EIO, ENODEV, EFAULT, ENOTTY, EBUSY};

TEST_P(StatusScenario, AFailedStatusReadIsAcknowledgedWithMinusOne) {
    startServing();
    registerClient(CFGREQ2DEV_KIND_CSI_PHY_STATUS, recorder.callbackFor(CFGREQ2DEV_KIND_CSI_PHY_STATUS));
    for (const int error : kDriverErrors) {
        SCOPED_TRACE(ErrnoSymbol(error));
        // The reset empties the recorded calls, so the sequence below holds this round's three
        // ioctls and not those of earlier errors. It also drops the scripted replies, which is why
        // the failure is set after it.
        driver().reset();
        driver().setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, StatusReply::Failure(error));
        log().clear();
        // The recorder is not reset between rounds, so deliveries are counted from here.
        const size_t delivered = recorder.deliveries().size();

        serve(PatternedEvent(PatternedRequest(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 0x31)));

        EXPECT_EQ(driver().callSequence(),
                  Ioctls({VIDIOC_DQEVENT, CFGDEV_IOC_GET_CSI_PHY_STATUS, CFGDEV_IOC_ACK_REQ}));
        const std::vector<DeviceCall> reads = driver().ioctlsOf(CFGDEV_IOC_GET_CSI_PHY_STATUS);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].result, -1);
        EXPECT_EQ(reads[0].error, error);
        const std::vector<DeviceCall> acks = driver().ioctlsOf(CFGDEV_IOC_ACK_REQ);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_TRUE(EchoesWithResult(driver().ioctlsOf(VIDIOC_DQEVENT).at(0), acks[0], -1));
        ASSERT_EQ(recorder.deliveries().size(), delivered + 1);
        // The client hears of the failed read too: its value is -1 in 32 bits, 0xFFFFFFFF,
        // whichever errno the driver gave. The status line in the log shows 0 for the same
        // request.
        EXPECT_EQ(recorder.deliveries().back(), (Delivery{CFGREQ2DEV_KIND_CSI_PHY_STATUS, 0xFFFFFFFFu}));
        EXPECT_EQ(managerLines(), LoopEventLines({EventIdLine(CFGHUB_EVENT_ID_REQUEST),
                                                  KindLine(CFGREQ2DEV_KIND_CSI_PHY_STATUS), StatusLine(0),
                                                  ReadFailureLine(), ErrnoLine("GetCamStatus", error)}));
    }
}

TEST_P(StatusScenario, AFailedAcknowledgementIsLoggedAndTheClientStillCalled) {
    startServing();
    registerClient(CFGREQ2DEV_KIND_CAM_STATUS, recorder.callbackFor(CFGREQ2DEV_KIND_CAM_STATUS));
    for (const int error : kDriverErrors) {
        SCOPED_TRACE(ErrnoSymbol(error));
        driver().reset();
        driver().setStatusReply(CFGDEV_IOC_GET_CAM_STATUS, StatusReply::Of("8"));
        // Armed after the reset, which would clear the fault again. The status read itself
        // succeeds with 8, so the acknowledgement is the single failure of the round.
        driver().failCall(DriverFault::Acknowledge, error);
        log().clear();
        const size_t delivered = recorder.deliveries().size();

        serve(PatternedEvent(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 0x32)));

        const std::vector<DeviceCall> acks = driver().ioctlsOf(CFGDEV_IOC_ACK_REQ);
        ASSERT_EQ(acks.size(), 1u) << "a failed acknowledgement is never repeated";
        EXPECT_EQ(acks[0].error, error);
        ASSERT_EQ(recorder.deliveries().size(), delivered + 1);
        EXPECT_EQ(recorder.deliveries().back(), (Delivery{CFGREQ2DEV_KIND_CAM_STATUS, 8}));
        EXPECT_EQ(managerLines(), LoopEventLines({EventIdLine(CFGHUB_EVENT_ID_REQUEST),
                                                  KindLine(CFGREQ2DEV_KIND_CAM_STATUS), StatusLine(8),
                                                  AckFailureLine(), ErrnoLine("AckRequest", error)}));
    }
}

// Both fail for one request: each failure line carries its own call's errno,
// the status read's captured before the acknowledgement changed errno.
TEST_P(StatusScenario, AFailedReadAndAFailedAcknowledgementEachReportTheirOwnErrno) {
    startServing();
    driver().setStatusReply(CFGDEV_IOC_GET_CAM_STATUS, StatusReply::Failure(ENODEV));
    driver().failCall(DriverFault::Acknowledge, EFAULT);
    log().clear();

    serve(PatternedEvent(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 0x33)));

    // The log runs against the order of the calls: the read fails first, yet its two lines follow
    // those of the acknowledgement. No client is registered here, so the lines come from the
    // handling alone.
    EXPECT_EQ(managerLines(),
              LoopEventLines({EventIdLine(CFGHUB_EVENT_ID_REQUEST), KindLine(CFGREQ2DEV_KIND_CAM_STATUS),
                              StatusLine(0), AckFailureLine(), AckErrnoLine(EFAULT, "EFAULT"), ReadFailureLine(),
                              ReadErrnoLine(ENODEV, "ENODEV")}));
}

}  // namespace
}  // namespace camcfg::test
