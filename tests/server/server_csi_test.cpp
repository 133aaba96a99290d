// CSI PHY status requests from the driver to the client's callback, through
// the manager's event loop and the callable the server registers in Init().
#include "ServerFixture.h"

namespace camcfg::test {
namespace {

// Follows a CSI PHY status request from the fake driver through the event loop to the client's
// callback. Each case registers a probe, brings the server up, sets the text the driver will
// return for the status read and then serves a request. The probe's arguments show how that text
// was converted, while its thread, acknowledgement count and log snapshot show where in the
// sequence the callback ran. Other request kinds are served as well, to show that they do not end
// up in the same callback.
struct CsiReplyCase {
    const char* name;
    StatusReply reply;
    uint32_t expected;

    friend void PrintTo(const CsiReplyCase& c, std::ostream* os) { *os << c.name; }
};

// The text is read as a signed number and handed on as unsigned, so -5 becomes 2^32 - 5 =
// 0xFFFFFFFB. A failed read still reaches the client, as all ones, which is also what -1 would
// look like.
const CsiReplyCase kCsiReplyCases[] = {
        {"Seven", StatusReply::Of("7"), 7},
        {"Zero", StatusReply::Of("0"), 0},
        {"LargestSigned", StatusReply::Of("2147483647"), 0x7FFFFFFFu},
        // Passed on as its unsigned reinterpretation, not as a failure.
        {"NegativeText", StatusReply::Of("-5"), 0xFFFFFFFBu},
        {"FailedRead", StatusReply::Failure(EIO), 0xFFFFFFFFu},
        // The text of a failed read does not count.
        {"FailedReadWithText", StatusReply::Failure(EIO, "13"), 0xFFFFFFFFu},
};

class CsiRequestTest : public ServerTest, public ::testing::WithParamInterface<CsiReplyCase> {};

TEST_P(CsiRequestTest, ReachesTheCallbackOnTheEventLoopAfterTheAcknowledgement) {
    const auto probe = Probe::Make();
    probe->observe = true;
    kCsiPhySlot.registerProbe(probe);
    InitServer();
    driver().setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, GetParam().reply);
    // Drops the traces of registration and Init(), so that the comparison with notifyTraces()
    // covers the request alone.
    log().clear();

    Serve(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 4);

    const auto calls = probe->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<uint32_t>{GetParam().expected, 0}));
    // The thread that dequeues driver events is the event loop, so its recorded id identifies the
    // loop without asking the manager.
    const auto dequeues = driver().ioctlsOf(VIDIOC_DQEVENT);
    ASSERT_FALSE(dequeues.empty());
    EXPECT_EQ(calls[0].thread, dequeues.front().thread) << "not called on the event-loop thread";
    EXPECT_NE(calls[0].thread, ::gettid());
    // Exactly one request has been posted, so a count of 1 taken during the call means its
    // acknowledgement had already gone out.
    EXPECT_EQ(calls[0].acksRecorded, 1u) << "called before the request was acknowledged";
    EXPECT_EQ(calls[0].serverLines, (std::vector<LogLine>{ServerInfo("notifyMessage: enter")}));
    EXPECT_EQ(ServerLines(), kCsiPhySlot.notifyTraces());
    EXPECT_EQ(driver().ioctlsOf(CFGDEV_IOC_GET_CSI_PHY_STATUS).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Replies, CsiRequestTest, ::testing::ValuesIn(kCsiReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Kinds the server does not register for; each is followed by a CSI PHY status
// request, whose call shows the loop has dealt with the one before.
struct OtherKindCase {
    const char* name;
    int32_t kind;

    friend void PrintTo(const OtherKindCase& c, std::ostream* os) { *os << c.name; }
};

const OtherKindCase kOtherKinds[] = {
        {"CamStatus", CFGREQ2DEV_KIND_CAM_STATUS},
        {"Unserved", 0x1003},
        {"Zero", 0},
};

class OtherKindTest : public ServerTest, public ::testing::WithParamInterface<OtherKindCase> {};

TEST_P(OtherKindTest, DoesNotReachTheCsiCallback) {
    const auto probe = Probe::Make();
    kCsiPhySlot.registerProbe(probe);
    InitServer();
    // The two replies differ, so if the camera status were misrouted the probe would show a 3 as
    // well as the 9.
    driver().setStatusReply(CFGDEV_IOC_GET_CAM_STATUS, StatusReply::Of("3"));
    driver().setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, StatusReply::Of("9"));
    log().clear();

    Serve(GetParam().kind, 1);
    Serve(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 2);

    EXPECT_EQ(probe->argLists(), (std::vector<std::vector<uint32_t>>{{9, 0}}));
    EXPECT_EQ(ServerLines(), kCsiPhySlot.notifyTraces());
}

INSTANTIATE_TEST_SUITE_P(Kinds, OtherKindTest, ::testing::ValuesIn(kOtherKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, EachCsiRequestReachesTheCallbackOnceInTheOrderPosted) {
    const auto probe = Probe::Make();
    kCsiPhySlot.registerProbe(probe);
    InitServer();
    log().clear();

    const uint32_t statuses[] = {11, 0, 12};
    std::vector<std::vector<uint32_t>> expected;
    std::vector<LogLine> expectedLines;
    uint8_t seed = 0;
    for (const uint32_t status : statuses) {
        // The reply is a single setting in the driver, so each request has to be served before the
        // next status replaces it.
        driver().setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, StatusReply::Of(std::to_string(status)));
        Serve(CFGREQ2DEV_KIND_CSI_PHY_STATUS, ++seed);
        expected.push_back({status, 0});
        for (const LogLine& line : kCsiPhySlot.notifyTraces()) expectedLines.push_back(line);
    }

    EXPECT_EQ(probe->argLists(), expected);
    EXPECT_EQ(ServerLines(), expectedLines);
}

}  // namespace
}  // namespace camcfg::test
