// UnInit: left alone while a client is registered; otherwise the loop is
// stopped and joined first, then the descriptor is taken from the Looper,
// unsubscribed and closed, each failure logged without stopping the rest; and
// the Looper that the next Init takes.
#include <utils/Looper.h>

#include <algorithm>
#include <string>
#include <vector>

#include "LifecycleFixture.h"
#include "ScopedThread.h"

namespace camcfg::test::lifecycle {
namespace {

using android::Looper;

TEST_F(LifecycleTest, UnInitWithAClientRegisteredChangesNothing) {
    startServing();
    registerClient(CFGREQ2DEV_KIND_CSI_PHY_STATUS, [](uint32_t) {});
    freshRecords();

    manager().UnInit();

    EXPECT_EQ(steps(), (std::vector<std::string>{Info("UnInit: enter"),
                                                 Info("no need to uninit CamCfgDevManager")}));
    EXPECT_TRUE(driver().isOpen());
    serveOneRequest();
}

TEST_F(LifecycleTest, UnInitOfAnIdleManagerOnlyTraces) {
    manager().UnInit();
    EXPECT_EQ(steps(), UnInitSteps({}));
}

TEST_F(LifecycleTest, UnInitWhileServingJoinsTheLoopBeforeClosing) {
    startServing();
    const int fd = deviceFd();

    manager().UnInit();

    EXPECT_EQ(steps(), UnInitSteps(Concat({StopSteps(WokenLoopEnd()), CloseSteps(fd)})));
    const std::vector<DeviceCall> unsubscribes = driver().ioctlsOf(VIDIOC_UNSUBSCRIBE_EVENT);
    ASSERT_EQ(unsubscribes.size(), 1u);
    EXPECT_TRUE(IsRequestSubscription(unsubscribes[0]));
    EXPECT_FALSE(driver().isOpen());

    // Idle again: a second UnInit has nothing left to do.
    freshRecords();
    manager().UnInit();
    EXPECT_EQ(steps(), UnInitSteps({}));
}

// A teardown step that fails; the teardown goes on regardless.
struct TeardownFailureCase {
    const char* name;
    void (*inject)();
    CloseFailures failures;
    friend void PrintTo(const TeardownFailureCase& c, std::ostream* os) { *os << c.name; }
};

class TeardownFailureTest : public LifecycleTest,
                            public ::testing::WithParamInterface<TeardownFailureCase> {};

TEST_P(TeardownFailureTest, IsLoggedAndTheDeviceIsClosedAnyway) {
    const TeardownFailureCase& c = GetParam();
    startServing();
    const int fd = deviceFd();
    c.inject();

    manager().UnInit();

    EXPECT_EQ(steps(), UnInitSteps(Concat({StopSteps(WokenLoopEnd()), CloseSteps(fd, c.failures)})));
    EXPECT_FALSE(driver().isOpen());

    // Nothing of the failure stays behind.
    freshRecords();
    ASSERT_EQ(manager().Init(), 0);
    std::vector<std::string> initSteps = callerSteps();
    // After a removal the poll set refused, the Looper rebuilds its set once
    // the new loop's first poll returns, adding the device again: at the
    // loop's own pace, so the step may be anywhere after the loop's start, or
    // not there yet.
    const std::string rebuild = "Watch fd=" + std::to_string(openedFd());
    const auto added = std::find(initSteps.begin(), initSteps.end(), rebuild);
    if (c.failures.removeFd != 0 && added != initSteps.end()) {
        const auto again = std::find(added + 1, initSteps.end(), rebuild);
        if (again != initSteps.end()) initSteps.erase(again);
    }
    EXPECT_EQ(initSteps, Concat({OpenSteps(openedFd()), StartSteps()}));
    ASSERT_TRUE(driver().waitIdle());
    serveOneRequest();
}

void FailRemoval() {
    FakePlatformFaults().arm(PlatformFault::WatchRemoval);
}
void FailUnsubscribe() {
    FakeDriver().failCall(DriverFault::Unsubscribe, ENODEV);
}

INSTANTIATE_TEST_SUITE_P(
        LifecycleTeardownFailures, TeardownFailureTest,
        ::testing::Values(TeardownFailureCase{"RemoveFdFails", FailRemoval, {EIO, 0}},
                          TeardownFailureCase{"UnsubscribeFails", FailUnsubscribe, {0, ENODEV}},
                          TeardownFailureCase{"BothFail",
                                              [] {
                                                  FailRemoval();
                                                  FailUnsubscribe();
                                              },
                                              {EIO, ENODEV}}),
        [](const auto& info) { return std::string(info.param.name); });

// Init takes the Looper of the thread that calls it; the manager keeps it over
// a teardown and lets it go when the next Init brings another.
TEST_F(LifecycleTest, InitOnAnotherThreadAfterUnInitTakesThatThreadsLooper) {
    android::wp<Looper> first;
    ScopedThread([&] {
        EXPECT_EQ(manager().Init(), 0);
        first = Looper::getForThread();
    }).join();
    // Its thread has ended; only the manager holds it now, and polls it.
    ASSERT_NE(first.promote().get(), nullptr);
    ASSERT_TRUE(driver().waitIdle());
    serveOneRequest();

    manager().UnInit();
    EXPECT_NE(first.promote().get(), nullptr) << "UnInit released the Looper";

    android::sp<Looper> second;
    ScopedThread([&] {
        EXPECT_EQ(manager().Init(), 0);
        second = Looper::getForThread();
    }).join();
    ASSERT_NE(second.get(), nullptr);
    EXPECT_EQ(first.promote().get(), nullptr) << "the earlier Looper was not released";
    ASSERT_TRUE(driver().waitIdle());

    // The loop polls the second thread's Looper: waking it brings the loop round.
    freshRecords();
    second->wake();
    EXPECT_TRUE(waitForLine(ANDROID_LOG_DEBUG, "Run enter, result = -1"));
    serveOneRequest();
}

}  // namespace
}  // namespace camcfg::test::lifecycle
