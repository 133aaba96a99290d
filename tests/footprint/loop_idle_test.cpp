// An idle event loop stays asleep in the kernel: no round of its own, no
// scheduling, no CPU time, however long nothing happens.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "LoopFixture.h"

namespace camcfg::test {
namespace {

// Long enough for any periodic wake-up a loop could have to show; the test
// watches counters over it and never judges the time itself.
constexpr auto kIdlePeriod = std::chrono::milliseconds(1500);

using LoopIdleTest = LoopFixture;

TEST_F(LoopIdleTest, AnIdleLoopNeitherWakesNorRuns) {
    // waitIdle() returns once the loop has entered epoll_wait, a moment before
    // the kernel puts it to sleep there: start from counters that hold still.
    ThreadCounters before = ThreadCounters::Of(loopThread());
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const ThreadCounters now = ThreadCounters::Of(loopThread());
        if (now.contextSwitches == before.contextSwitches && now.runNanoseconds == before.runNanoseconds) break;
        before = now;
    }
    const size_t rounds = loopRounds();
    const auto end = std::chrono::steady_clock::now() + kIdlePeriod;
    while (std::chrono::steady_clock::now() < end && loopRounds() == rounds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const ThreadCounters after = ThreadCounters::Of(loopThread());

    EXPECT_EQ(loopRounds(), rounds) << "the idle loop's poll returned";
    EXPECT_EQ(after.contextSwitches, before.contextSwitches) << "the idle loop thread was scheduled";
    EXPECT_EQ(after.runNanoseconds, before.runNanoseconds) << "the idle loop thread used CPU";

    // The same counters do move for a request.
    serve(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 1);
    EXPECT_EQ(loopRounds(), rounds + 1);
    EXPECT_GT(ThreadCounters::Of(loopThread()).contextSwitches, after.contextSwitches);
}

}  // namespace
}  // namespace camcfg::test
