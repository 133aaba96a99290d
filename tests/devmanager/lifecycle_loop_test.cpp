// The event loop: how it ends on a broken poll or a driver that went away, a
// stop that comes before the first poll, and an UnInit from inside a client
// callback, which runs on the loop's own thread.
#include <utils/Looper.h>

#include <atomic>
#include <string>
#include <vector>

#include "LifecycleFixture.h"
#include "ScopedThread.h"

namespace camcfg::test::lifecycle {
namespace {

using android::Looper;

// What the loop thread wrote: the lines of Run.
std::vector<std::string> LoopSteps(const std::vector<std::string>& steps) {
    std::vector<std::string> loop;
    for (const std::string& step : steps) {
        if (step.rfind("D Run", 0) == 0 || step.rfind("E Run", 0) == 0) loop.push_back(step);
    }
    return loop;
}

const std::string kBrokenPollExit = "Run: result: -32 exit Run";

TEST_F(LifecycleTest, AFailedPollEndsTheLoopAndUnInitStillTearsDown) {
    platform().arm(PlatformFault::NextPoll);
    ASSERT_EQ(manager().Init(), 0);
    const int fd = openedFd();
    ASSERT_TRUE(waitForLine(ANDROID_LOG_DEBUG, kBrokenPollExit));
    EXPECT_EQ(platform().timesFired(PlatformFault::NextPoll), 1u);
    EXPECT_EQ(LoopSteps(steps()), (std::vector<std::string>{Debug("Run: enter"), Debug("Run enter, result = -4"),
                                                            Error("Run: failed to poll"),
                                                            Debug(kBrokenPollExit)}));

    // Nobody takes requests any more.
    freshRecords();
    driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 3));
    EXPECT_EQ(driver().pendingEvents(), 1u);

    // The ended thread is joined at once: nothing between the stop traces.
    manager().UnInit();
    EXPECT_EQ(steps(), UnInitSteps(Concat({StopSteps({}), CloseSteps(fd)})));
    EXPECT_EQ(driver().requestCount(VIDIOC_DQEVENT), 0u);
}

// The Looper hands a hang-up to the descriptor's callback and reports no
// events from the poll itself; the loop must still end rather than be woken
// by the hung-up descriptor again and again.
TEST_F(LifecycleTest, AHangUpEndsTheLoopAfterOneDequeueAttempt) {
    startServing();
    const int fd = deviceFd();

    driver().hangUp();
    ASSERT_TRUE(waitForLine(ANDROID_LOG_DEBUG, kBrokenPollExit))
            << "the loop keeps running after a hang-up, " << driver().requestCount(VIDIOC_DQEVENT)
            << " dequeue attempts so far";
    EXPECT_EQ(LoopSteps(steps()),
              (std::vector<std::string>{Debug("Run enter, result = " + std::to_string(Looper::POLL_CALLBACK)),
                                        Error("Run: failed to poll"), Debug(kBrokenPollExit)}));
    const std::vector<DeviceCall> calls = driver().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(CallStep(calls[0]), IoctlStep(VIDIOC_DQEVENT, fd, true));

    freshRecords();
    manager().UnInit();
    EXPECT_EQ(steps(), UnInitSteps(Concat({StopSteps({}), CloseSteps(fd)})));
}

// The stop request is read before the first poll: a Run that finds it set
// never polls, and reports 0.
TEST_F(LifecycleTest, RunWithTheStopAlreadyRequestedNeverPolls) {
    // A full cycle leaves the stop request set and the Looper of this thread
    // in the manager.
    startServing();
    manager().UnInit();
    freshRecords();

    std::atomic<int32_t> result{-1};
    ScopedThread run([&] { result = manager().Run(); });
    const bool ended = waitForLine(ANDROID_LOG_DEBUG, "Run: result: 0 exit Run");
    // A Run that polls anyway would wait for good: bring it round.
    if (!ended) Looper::getForThread()->wake();
    run.join();

    EXPECT_TRUE(ended);
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(steps(), (std::vector<std::string>{Debug("Run: enter"), Debug("Run: result: 0 exit Run")}));
}

// UnInit would have to wait for the very thread it runs on. It is refused; the
// device stays open and served until UnInit comes from another thread.
TEST_F(LifecycleTest, UnInitInsideACallbackIsRefusedAndTheLoopServesOn) {
    startServing();
    const int fd = deviceFd();
    std::atomic<int> callbacks{0};
    registerClient(CFGREQ2DEV_KIND_CAM_STATUS, [this, &callbacks](uint32_t) {
        if (callbacks.fetch_add(1) != 0) return;
        // With the registry empty, nothing but the thread stands in the way.
        manager().UnRegisterClient(CFGREQ2DEV_KIND_CAM_STATUS);
        manager().UnInit();
    });

    serveOneRequest();
    ASSERT_EQ(callbacks.load(), 1);
    EXPECT_TRUE(ContainsInOrder(log().linesOf(kManagerTag),
                                {{ANDROID_LOG_INFO, kManagerTag, "UnInit: enter"},
                                 {ANDROID_LOG_ERROR, kManagerTag,
                                  "UnInit: called on the event loop thread, device left open"}}));
    EXPECT_EQ(countLine(ANDROID_LOG_INFO, "UnInitInner: enter"), 0u);
    EXPECT_EQ(countLine(ANDROID_LOG_INFO, "StopEventLoopThread: enter"), 0u);
    EXPECT_TRUE(driver().callsOf(CallKind::Unwatch).empty());
    EXPECT_TRUE(driver().callsOf(CallKind::Close).empty());
    EXPECT_TRUE(driver().isOpen());

    serveOneRequest();
    EXPECT_EQ(callbacks.load(), 1);

    freshRecords();
    manager().UnInit();
    EXPECT_EQ(steps(), UnInitSteps(Concat({StopSteps(WokenLoopEnd()), CloseSteps(fd)})));
}

}  // namespace
}  // namespace camcfg::test::lifecycle
