// Every road an event takes through handleEvent and OnRequest: which ioctls
// answer it, what the acknowledgement gives back, which client hears of it,
// and which flags keep the acknowledgement back.
#include <tuple>

#include "RequestFixture.h"

namespace camcfg::test {
namespace {

// Both status replies carry this number as the text "4242", and the tests expect it back as a
// number in the status trace and in the delivery. As the two replies are equal, the ioctl issued
// and the kind delivered tell the served paths apart, not the value.
constexpr int32_t kStatusValue = 4242;

struct PathCase {
    const char* name;
    uint32_t id;
    int32_t kind;

    // gtest finds this by argument-dependent lookup and prints the case by its name; without it
    // the struct would be dumped as raw bytes, pointer included.
    friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};

// Three groups: the two served kinds, request events of a kind that is not served, and events with
// another id. The last group carries served kinds on purpose, so that only the id can be the
// reason for the rejection.
const PathCase kPaths[] = {
        {"CamStatus", CFGHUB_EVENT_ID_REQUEST, CFGREQ2DEV_KIND_CAM_STATUS},
        {"CsiPhyStatus", CFGHUB_EVENT_ID_REQUEST, CFGREQ2DEV_KIND_CSI_PHY_STATUS},
        {"KindZero", CFGHUB_EVENT_ID_REQUEST, 0},
        {"KindBetweenTheServedOnes", CFGHUB_EVENT_ID_REQUEST, 0x1003},
        {"KindAllOnes", CFGHUB_EVENT_ID_REQUEST, -1},
        {"KindInt32Min", CFGHUB_EVENT_ID_REQUEST, INT32_MIN},
        {"EventIdOne", 1, CFGREQ2DEV_KIND_CAM_STATUS},
        {"EventIdZero", 0, CFGREQ2DEV_KIND_CSI_PHY_STATUS},
        {"EventIdNextToTheRequestId", CFGHUB_EVENT_ID_REQUEST + 1, CFGREQ2DEV_KIND_CAM_STATUS},
};

// Payload bytes 25 to 31, which sit next to the flags byte.
enum class Middle { Zero, Pattern, Ones };

struct FlagCase {
    const char* name;
    uint8_t flags;
    Middle middle;

    friend void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }
};

// Only the kNoAck bit may decide. The neighbouring bytes are set against the expected answer where
// that can expose a read that takes in too much: Bit7 must still be acknowledged with ones all
// around it, and NoAckMiddleZero must stay unacknowledged with zeros around it.
const FlagCase kFlags[] = {
        {"NoFlags", 0x00, Middle::Pattern},
        {"NoAck", kNoAck, Middle::Pattern},
        {"NoAckMiddleZero", kNoAck, Middle::Zero},
        {"NoAckAndBit7", 0x81, Middle::Ones},
        {"NoAckAndAllBits", 0xFF, Middle::Ones},
        {"Bit1", 0x02, Middle::Zero},
        {"Bit7", 0x80, Middle::Ones},
        {"Bits1To7", 0xFE, Middle::Ones},
};

// Runs each of the 9 paths with each of the 8 flag cases, 72 combinations for each of the four
// tests. The static helpers work out the expected result from the parameters alone, so a new row
// in either table needs no change in the tests.
class RequestPathTest : public ServingTest,
                        public ::testing::WithParamInterface<std::tuple<PathCase, FlagCase>> {
protected:
    void SetUp() override {
        ServingTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before the fixture is used.
        if (HasFatalFailure()) return;
        // Clients for the served kinds and for the request's own kind: only a
        // served request may reach one.
        for (const int32_t kind : {int32_t{CFGREQ2DEV_KIND_CAM_STATUS},
                                   int32_t{CFGREQ2DEV_KIND_CSI_PHY_STATUS}, path().kind}) {
            // When the path's own kind is a served one it is registered twice. The second entry
            // replaces the first, so a request still makes one delivery.
            registerClient(kind, recorder.callbackFor(kind));
        }
        const StatusReply reply = StatusReply::Of(std::to_string(kStatusValue));
        driver().setStatusReply(CFGDEV_IOC_GET_CAM_STATUS, reply);
        driver().setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, reply);
        // Registering writes manager lines of its own; they must be gone before a test compares
        // managerLines() as a whole.
        log().clear();
    }

    static const PathCase& path() { return std::get<0>(GetParam()); }
    static const FlagCase& flag() { return std::get<1>(GetParam()); }
    static bool isRequest() { return path().id == CFGHUB_EVENT_ID_REQUEST; }
    // Zero means that no status ioctl is due, and the tests read it as "this event is rejected".
    // The id comes first: EventIdOne gives 0 although its kind is CFGREQ2DEV_KIND_CAM_STATUS.
    static unsigned long statusRequest() { return isRequest() ? StatusRequestFor(path().kind) : 0; }
    static bool acknowledged() { return (flag().flags & kNoAck) == 0; }

    static RequestFields request() {
        RequestFields fields = PatternedRequest(path().kind, 0x21, flag().flags);
        fields.id = path().id;
        // Middle::Pattern has no branch: it keeps the bytes that PatternedRequest filled in.
        if (flag().middle == Middle::Zero) fields.middle.fill(0x00);
        if (flag().middle == Middle::Ones) fields.middle.fill(0xFF);
        return fields;
    }

    // The expected traces of one event, in the order of the checks: the id, then the kind, then
    // the status. The acknowledge flag plays no part, so a request with kNoAck must leave the same
    // lines.
    static std::vector<LogLine> handling() {
        if (!isRequest()) {
            return {EventIdLine(path().id),
                    Error("handleEvent: invalid event id(" + std::to_string(static_cast<int>(path().id)) + ")")};
        }
        // The id has already matched here, so a zero can only come from a kind that is not served.
        if (statusRequest() == 0) {
            return {EventIdLine(path().id), KindLine(path().kind), InvalidKindLine(path().kind)};
        }
        return {EventIdLine(path().id), KindLine(path().kind), StatusLine(kStatusValue)};
    }
};

TEST_P(RequestPathTest, IssuesTheKindsStatusRequestAndAcknowledgesUnlessTold) {
    serve(request());

    // CamStatus with NoFlags expects dequeue, CFGDEV_IOC_GET_CAM_STATUS, acknowledge; EventIdOne
    // with NoAck expects the dequeue alone. The whole sequence is compared, so an extra or
    // repeated ioctl fails too.
    std::vector<unsigned long> expected{VIDIOC_DQEVENT};
    if (statusRequest() != 0) expected.push_back(statusRequest());
    if (acknowledged()) expected.push_back(CFGDEV_IOC_ACK_REQ);
    EXPECT_EQ(driver().callSequence(), Ioctls(expected));
    for (const DeviceCall& call : driver().calls()) EXPECT_EQ(call.fd, deviceFd()) << call;
}

TEST_P(RequestPathTest, GivesTheDequeuedRecordBackWithOnlyTheResultChanged) {
    serve(request());

    const std::vector<DeviceCall> dequeues = driver().ioctlsOf(VIDIOC_DQEVENT);
    const std::vector<DeviceCall> acks = driver().ioctlsOf(CFGDEV_IOC_ACK_REQ);
    ASSERT_EQ(dequeues.size(), 1u);
    // Fatal, because acks[0] is read below whenever an acknowledgement is due.
    ASSERT_EQ(acks.size(), acknowledged() ? 1u : 0u);
    if (!acknowledged()) return;
    // A served request carries the status ioctl's return value, any other -22.
    EXPECT_TRUE(EchoesWithResult(dequeues[0], acks[0], statusRequest() != 0 ? 0 : -22));
    EXPECT_EQ(acks[0].argAddress, dequeues[0].argAddress) << "the one event record goes back";
}

TEST_P(RequestPathTest, WritesTheTracesOfItsPath) {
    serve(request());
    EXPECT_EQ(managerLines(), LoopEventLines(handling()));
}

TEST_P(RequestPathTest, OnlyAServedRequestReachesTheClientOfItsKind) {
    serve(request());
    std::vector<Delivery> expected;
    // kNoAck holds back the acknowledgement, not the delivery: CamStatus with NoAck still expects
    // its client to hear 4242.
    if (statusRequest() != 0) expected.push_back({path().kind, kStatusValue});
    EXPECT_EQ(recorder.deliveries(), expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, RequestPathTest,
                         ::testing::Combine(::testing::ValuesIn(kPaths), ::testing::ValuesIn(kFlags)),
                         [](const auto& info) {
                             // Gives names such as CamStatus_NoFlags. gtest needs them unique
                             // within the suite, so the names in each table must differ.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// An event id of 2^31 or more reads as a negative 32-bit number, and both the
// id trace and the rejection print it so; it is rejected like any other id
// that is not the request id.
struct WideIdCase {
    const char* name;
    uint32_t id;
    const char* printed;

    friend void PrintTo(const WideIdCase& c, std::ostream* os) { *os << c.name; }
};

// The printed text is written out rather than computed, so the test does not repeat the conversion
// it checks. 0x7fffffff is the last id that stays positive; 0xffffffff is 4294967295, less 2^32
// gives -1.
const WideIdCase kWideIds[] = {
        {"Int32Max", 0x7fffffff, "2147483647"},
        {"HighBitOnly", 0x80000000, "-2147483648"},
        {"AllOnes", 0xffffffff, "-1"},
};

class WideEventIdTest : public ServingTest, public ::testing::WithParamInterface<std::tuple<WideIdCase, bool>> {};

TEST_P(WideEventIdTest, IsPrintedSignedAndRejectedWithMinus22) {
    const auto& [c, noAck] = GetParam();
    // The kind is a served one and has a client, so the empty delivery list at the end shows that
    // the id alone stopped the event.
    registerClient(CFGREQ2DEV_KIND_CAM_STATUS, recorder.callbackFor(CFGREQ2DEV_KIND_CAM_STATUS));
    log().clear();
    RequestFields request = PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 0x71, noAck ? kNoAck : 0);
    request.id = c.id;
    serve(request);

    const std::string printed = c.printed;
    EXPECT_EQ(managerLines(), LoopEventLines({Debug("handleEvent: m_ev.id = " + printed),
                                              Error("handleEvent: invalid event id(" + printed + ")")}));
    if (noAck) {
        EXPECT_EQ(driver().callSequence(), Ioctls({VIDIOC_DQEVENT}));
    } else {
        EXPECT_EQ(driver().callSequence(), Ioctls({VIDIOC_DQEVENT, CFGDEV_IOC_ACK_REQ}));
        EXPECT_TRUE(EchoesWithResult(driver().ioctlsOf(VIDIOC_DQEVENT).at(0),
                                     driver().ioctlsOf(CFGDEV_IOC_ACK_REQ).at(0), -22));
    }
    EXPECT_TRUE(recorder.deliveries().empty());
}

INSTANTIATE_TEST_SUITE_P(Ids, WideEventIdTest, ::testing::Combine(::testing::ValuesIn(kWideIds), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_NoAck" : "_Acknowledged");
                         });

using RequestRecordTest = ServingTest;

TEST_F(RequestRecordTest, TheStatusReplyGoesOutZeroFilled) {
    for (const int32_t kind : {CFGREQ2DEV_KIND_CAM_STATUS, CFGREQ2DEV_KIND_CSI_PHY_STATUS}) {
        SCOPED_TRACE(kind);
        driver().reset();
        serve(PatternedRequest(kind, 0x33));
        const std::vector<DeviceCall> reads = driver().ioctlsOf(StatusRequestFor(kind));
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_TRUE(PassedZeroFilled(reads[0], sizeof(CfgStatusReply)));
    }
}

TEST_F(RequestRecordTest, EveryDequeueGetsAZeroFilledRecord) {
    // The second dequeue finds the record still holding the first event.
    serve(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 0x41));
    serve(PatternedRequest(0x1003, 0x42));
    const std::vector<DeviceCall> dequeues = driver().ioctlsOf(VIDIOC_DQEVENT);
    ASSERT_EQ(dequeues.size(), 2u);
    // Bytes left over from the event with seed 0x41 would show up in the second dequeue's input.
    for (const DeviceCall& dequeue : dequeues) EXPECT_TRUE(PassedZeroFilled(dequeue, sizeof(v4l2_event)));
}

TEST_F(RequestRecordTest, TheEventTypeIsNotExamined) {
    v4l2_event event = PatternedEvent(PatternedRequest(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 0x51));
    // Overwritten after the event is built, so everything but the type is an ordinary served
    // request, and the full normal outcome is expected: status 9, acknowledgement 0, one delivery.
    event.type = 0x12345678;
    driver().setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, StatusReply::Of("9"));
    registerClient(CFGREQ2DEV_KIND_CSI_PHY_STATUS, recorder.callbackFor(CFGREQ2DEV_KIND_CSI_PHY_STATUS));
    serve(event);

    EXPECT_EQ(driver().callSequence(),
              Ioctls({VIDIOC_DQEVENT, CFGDEV_IOC_GET_CSI_PHY_STATUS, CFGDEV_IOC_ACK_REQ}));
    const std::vector<DeviceCall> acks = driver().ioctlsOf(CFGDEV_IOC_ACK_REQ);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_TRUE(EchoesWithResult(driver().ioctlsOf(VIDIOC_DQEVENT).at(0), acks[0], 0));
    EXPECT_EQ(recorder.deliveries(), (std::vector<Delivery>{{CFGREQ2DEV_KIND_CSI_PHY_STATUS, 9}}));
}

TEST_F(RequestRecordTest, EachPendingEventIsDequeuedAndAnsweredInTurn) {
    const RequestFields burst[] = {PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 0x61),
                                   PatternedRequest(0x1003, 0x62),
                                   PatternedRequest(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 0x63)};
    // All three are posted before any wait, so later ones can queue up behind the first. Each must
    // still be answered before the next is dequeued, which the sequence below pins down.
    for (const RequestFields& request : burst) driver().postEvent(PatternedEvent(request));
    ASSERT_TRUE(driver().waitIdle());

    EXPECT_EQ(driver().callSequence(),
              Ioctls({VIDIOC_DQEVENT, CFGDEV_IOC_GET_CAM_STATUS, CFGDEV_IOC_ACK_REQ, VIDIOC_DQEVENT,
                      CFGDEV_IOC_ACK_REQ, VIDIOC_DQEVENT, CFGDEV_IOC_GET_CSI_PHY_STATUS,
                      CFGDEV_IOC_ACK_REQ}));
    const std::vector<DeviceCall> dequeues = driver().ioctlsOf(VIDIOC_DQEVENT);
    const std::vector<DeviceCall> acks = driver().ioctlsOf(CFGDEV_IOC_ACK_REQ);
    ASSERT_EQ(dequeues.size(), 3u);
    ASSERT_EQ(acks.size(), 3u);
    // One result for each request of the burst: the kind 0x1003 in the middle is rejected with -22
    // and must not affect the one after it.
    const int32_t results[] = {0, -22, 0};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // In the order posted, numbered one by one by the driver.
        EXPECT_EQ(dequeues[i].out<v4l2_event>().u.data[0], burst[i].head[0]);
        // Compared with the first dequeue's number, not with a fixed start: if that one is 5, the
        // others must be 6 and 7.
        EXPECT_EQ(dequeues[i].out<v4l2_event>().sequence, dequeues[0].out<v4l2_event>().sequence + i);
        EXPECT_TRUE(EchoesWithResult(dequeues[i], acks[i], results[i]));
    }
}

}  // namespace
}  // namespace camcfg::test
