// The status read on the request path: what the status ioctl's reply and
// return value become in the acknowledgement, in the trace and for the client.
#include <tuple>

#include "RequestFixture.h"

namespace camcfg::test {
namespace {

const int32_t kServedKinds[] = {CFGREQ2DEV_KIND_CAM_STATUS, CFGREQ2DEV_KIND_CSI_PHY_STATUS};

// SetUp already serves the one request of the case, so the tests only look at what it left behind.
class StatusReadTest : public ServingTest,
                       public ::testing::WithParamInterface<std::tuple<StatusCase, int32_t>> {
protected:
    void SetUp() override {
        ServingTest::SetUp();
        if (HasFatalFailure()) return;
        for (const int32_t kind : kServedKinds) registerClient(kind, recorder.callbackFor(kind));
        // Only the ioctl of the tested kind is scripted, and this has to happen before serve()
        // makes the manager read it.
        driver().setStatusReply(StatusRequestFor(kind()), status().reply);
        log().clear();
        serve(PatternedRequest(kind(), 0x17));
    }

    static const StatusCase& status() { return std::get<0>(GetParam()); }
    static int32_t kind() { return std::get<1>(GetParam()); }
    // A failed read reaches the client as all ones, any text as its bits.
    static uint32_t delivered() {
        // A parsed -1 also becomes 0xFFFFFFFF, so the client cannot tell it from a failed read.
        return status().readFails ? 0xFFFFFFFFu : static_cast<uint32_t>(status().parsed);
    }
};

TEST_P(StatusReadTest, AcknowledgesTheStatusIoctlsReturnValue) {
    EXPECT_EQ(driver().callSequence(), Ioctls({VIDIOC_DQEVENT, StatusRequestFor(kind()), CFGDEV_IOC_ACK_REQ}));
    const std::vector<DeviceCall> acks = driver().ioctlsOf(CFGDEV_IOC_ACK_REQ);
    ASSERT_EQ(acks.size(), 1u);
    // The expected result is the ioctl's return value, not the number in the reply.
    EXPECT_TRUE(EchoesWithResult(driver().ioctlsOf(VIDIOC_DQEVENT).at(0), acks[0], status().result));
}

TEST_P(StatusReadTest, TracesTheParsedValueAndAFailedRead) {
    std::vector<LogLine> handling{EventIdLine(CFGHUB_EVENT_ID_REQUEST), KindLine(kind()),
                                  StatusLine(status().parsed)};
    // The status line is expected even when the read fails, and the two failure lines follow it.
    if (status().readFails) {
        handling.push_back(ReadFailureLine());
        // The name in this line is GetCamStatus for both kinds.
        handling.push_back(ErrnoLine("GetCamStatus", status().reply.error));
    }
    EXPECT_EQ(managerLines(), LoopEventLines(handling));
}

TEST_P(StatusReadTest, HandsTheStatusValueToTheClientOfTheKind) {
    EXPECT_EQ(recorder.deliveries(), (std::vector<Delivery>{{kind(), delivered()}}));
}

INSTANTIATE_TEST_SUITE_P(Replies, StatusReadTest,
                         ::testing::Combine(::testing::ValuesIn(StatusCases()),
                                            ::testing::ValuesIn(kServedKinds)),
                         [](const auto& info) {
                             // The kind is part of the name because each reply runs once per kind,
                             // and test names must be unique.
                             const char* kind =
                                     std::get<1>(info.param) == CFGREQ2DEV_KIND_CAM_STATUS ? "Cam" : "CsiPhy";
                             return std::string(std::get<0>(info.param).name) + "_" + kind;
                         });

}  // namespace
}  // namespace camcfg::test
