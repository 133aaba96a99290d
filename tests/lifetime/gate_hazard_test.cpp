// A removal of a gate that the event-loop thread has announced (its lookup
// without the slot's lock): the removal sleeps, counted as a waiter, until
// the loop clears the announcement, and the clearing wakes it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "Announced.h"
#include "CallGate.h"

namespace {

using camcfg::CallGate;
using camcfg::GateEntry;
using camcfg::test::Announced;
using Callable = std::function<void()>;

// A hang limit, not a measurement: a correct run is done in microseconds.
constexpr auto kHangLimit = std::chrono::seconds(10);

// Checks the condition first, then about every millisecond, so one that already holds returns true
// without sleeping; false means it still failed after kHangLimit.
template <typename Condition>
bool Eventually(Condition condition) {
    const auto until = std::chrono::steady_clock::now() + kHangLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(GateHazardTest, RemovalSleepsWhileTheLoopAnnouncesItsGateAndTheClearingWakesIt) {
    // Once the local token is reset, only the gate's callable owns the int, so the weak pointer
    // expires exactly when that callable is destroyed.
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> callable = token;
    std::shared_ptr<CallGate<Callable>> handle = CallGate<Callable>::Make([token] {});
    token.reset();
    // Taken before the handle is moved into the removal's task, which leaves it null.
    const GateEntry* const gate = handle.get();

    // Declared outside the block because a future from std::async blocks in its destructor until
    // the task ends: if an assertion returns early, the announcement is cleared first and the
    // removal can finish.
    std::future<void> removal;
    {
        Announced announced(gate);
        removal = std::async(std::launch::async, [h = std::move(handle)]() mutable { h.reset(); });
        ASSERT_TRUE(Eventually([] { return GateEntry::s_hazardWaiters.load() == 1; }))
            << "the removal never slept as a waiter of the announcement";
        EXPECT_FALSE(callable.expired()) << "destroyed while the loop might count a call in";
        // A zero timeout only polls: the removal must still be inside reset() here.
        EXPECT_EQ(removal.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    ASSERT_EQ(removal.wait_for(kHangLimit), std::future_status::ready)
        << "the loop's clearing woke no removal";
    EXPECT_TRUE(callable.expired());
    EXPECT_EQ(GateEntry::s_hazardWaiters.load(), 0u);
}

TEST(GateHazardTest, RemovalOfAGateTheLoopDoesNotAnnounceDoesNotWait) {
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> callable = token;
    std::shared_ptr<CallGate<Callable>> other = CallGate<Callable>::Make([] {});
    std::shared_ptr<CallGate<Callable>> handle = CallGate<Callable>::Make([token] {});
    token.reset();

    // Declared before the announcement, so destroyed after it: a removal that wrongly waits is
    // released before the future's destructor joins it.
    std::future<void> removal;
    Announced announced(other.get());
    removal = std::async(std::launch::async, [h = std::move(handle)]() mutable { h.reset(); });
    // The other gate is still announced here, so the removal has to finish without any clearing.
    ASSERT_EQ(removal.wait_for(kHangLimit), std::future_status::ready)
        << "the removal waited for the announcement of another gate";
    EXPECT_TRUE(callable.expired());
    EXPECT_EQ(GateEntry::s_hazardWaiters.load(), 0u);
}

}  // namespace
