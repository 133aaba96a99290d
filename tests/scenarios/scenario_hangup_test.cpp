// The driver goes away under the library's open descriptor: the loop ends and
// says so, UnInit still returns and closes, and says what was left queued.
#include <algorithm>
#include <memory>

#include "ScenarioFixture.h"

namespace camcfg::test {
namespace {

LogLine LoopEndLine(const DriverTarget& target) {
    return Error(std::string("Run: the device reported ") +
                 (target.hangUpWithError ? "hang-up and an error" : "hang-up") +
                 ": requests are no longer served; UnInit then Init restarts the event loop");
}

// The wake-up of a node that went away: the callback's dequeue attempt fails
// with the core's ENODEV, and the hang-up it reported ends the loop.
std::vector<LogLine> GoneNodeLines(const DriverTarget& target) {
    return {Info("GetInstance: enter"),
            Info("GetInstance: leva"),
            Debug("handleEvent: enter"),
            Error("handleEvent: failed to dequeue event.ret = -1 "),
            ErrnoLine("handleEvent", ENODEV, "ENODEV"),
            Debug("Run enter, result = -2"),
            Error("Run: failed to poll"),
            Debug("Run: result: -32 exit Run"),
            LoopEndLine(target)};
}

// What UnInit writes between its enter lines and the close: the report of the
// loop's end, then the unsubscription that the gone node refuses too.
void ExpectGoneNodeTeardown(const std::vector<LogLine>& lines, const LogLine& leftOver) {
    EXPECT_TRUE(ContainsInOrder(lines, {Info("StopEventLoopThread: leva"), leftOver,
                                        Error("UnInitInner: failed to unsubscribe cfghub events"),
                                        ErrnoLine("UnInitInner", ENODEV, "ENODEV")}));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), leftOver), 1);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const LogLine& l) {
        return l.priority == ANDROID_LOG_INFO && StartsWith(l.text, "UnInitInner: to close device, fd = ");
    }));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), Info("UnInitInner: leva"));
}

TEST_P(HangUpScenario, TheLoopEndsWithAPollFailureAndUnInitCloses) {
    startServing();
    driver().hangUp();

    ASSERT_TRUE(log().waitFor(LoopEndLine(target())));
    EXPECT_EQ(managerLines(), GoneNodeLines(target()));
    const size_t dequeues = driver().requestCount(VIDIOC_DQEVENT);

    log().clear();
    manager().UnInit();
    EXPECT_FALSE(driver().isOpen());
    const std::vector<DeviceCall> calls = deviceCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(KeyOf(calls.back()), (CallKey{CallKind::Close}));
    EXPECT_EQ(driver().requestCount(VIDIOC_DQEVENT), dequeues) << "no dequeue after the loop ended";
    // Its one dequeue failed: nothing tells how many are queued.
    ExpectGoneNodeTeardown(
            managerLines(),
            Warn("UnInitInner: the event loop had ended before it dequeued any event; how many are queued is "
                 "not known; closing the device drops them unanswered"));
}

// The node goes away while requests wait behind the one being served. The
// last dequeued event told how many were queued behind it; the teardown says
// so, and does not dequeue them to count.
TEST_P(HangUpScenario, UnregisteredWithRequestsPendingTheTeardownSaysHowManyWereLeft) {
    startServing();
    // Shared with the callback, which may outlive a test that failed early;
    // the fixture's latch, opened at teardown, bounds the second wait.
    struct Steps {
        Latch first, inFirst, inSecond;
        int calls = 0;  // the loop thread only
    };
    const auto steps = std::make_shared<Steps>();
    Latch& first = steps->first;
    Latch& inFirst = steps->inFirst;
    Latch& inSecond = steps->inSecond;
    Latch& second = latch;
    registerClient(CFGREQ2DEV_KIND_CSI_PHY_STATUS, [this, steps](uint32_t status) {
        if (++steps->calls == 1) {
            steps->inFirst.open();
            steps->first.wait();
        } else if (steps->calls == 2) {
            steps->inSecond.open();
            latch.wait();
        }
        recorder.record(CFGREQ2DEV_KIND_CSI_PHY_STATUS, status);
    });
    driver().postEvent(PatternedEvent(PatternedRequest(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 1)));
    ASSERT_TRUE(inFirst.wait());
    // Queued while the first is being served: the next dequeue sees 2 behind it.
    for (uint8_t seed = 2; seed <= 4; ++seed) {
        driver().postEvent(PatternedEvent(PatternedRequest(CFGREQ2DEV_KIND_CSI_PHY_STATUS, seed)));
    }
    first.open();
    ASSERT_TRUE(inSecond.wait());
    log().clear();
    driver().hangUp();
    second.open();

    ASSERT_TRUE(log().waitFor(LoopEndLine(target())));
    std::vector<LogLine> expected{Debug("handleEvent: levea"), Debug("Run enter, result = -2")};
    const std::vector<LogLine> gone = GoneNodeLines(target());
    expected.insert(expected.end(), gone.begin(), gone.end());
    EXPECT_EQ(managerLines(), expected);
    EXPECT_EQ(driver().requestCount(CFGDEV_IOC_ACK_REQ), 2u) << "the two dequeued requests, and no more";
    EXPECT_EQ(recorder.deliveries().size(), 2u);

    unregisterClients();
    log().clear();
    const size_t dequeues = driver().requestCount(VIDIOC_DQEVENT);
    manager().UnInit();
    EXPECT_EQ(driver().requestCount(VIDIOC_DQEVENT), dequeues) << "the teardown dequeued to count";
    ExpectGoneNodeTeardown(managerLines(),
                           Warn("UnInitInner: when the event loop last dequeued, 2 more events were queued; "
                                "closing the device drops them, and any queued since, unanswered"));
}

}  // namespace
}  // namespace camcfg::test
