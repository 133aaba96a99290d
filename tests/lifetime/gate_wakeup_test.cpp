// Who wakes a waiting thread: only what ends its own wait (CallGate.h, rule
// 6). A removal sleeps on a gate whose one call is held while many other
// waits end one by one; it must not wake for any of them, and each of those
// waiters wakes about once, however many calls of its gate return. And the
// call that brings a removal's count down, racing the removal as it goes to
// sleep, always wakes it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Announced.h"
#include "CallGate.h"
#include "Latch.h"
#include "ScopedThread.h"
#include "ThreadState.h"

namespace {

using camcfg::Awaited;
using camcfg::CallGate;
using camcfg::GateCall;
using camcfg::GateEntry;
using camcfg::test::Announced;
using camcfg::ThreadRecord;
using camcfg::test::Latch;
using camcfg::test::ScopedThread;
using Callable = std::function<void()>;
using Gate = CallGate<Callable>;

// The one wake-up a wait needs, and one more that a condition variable may
// give spuriously.
constexpr uint32_t kWakesAllowed = 2;
// How many other waits end while the observed removal sleeps; each of them
// woke it before.
constexpr int kOthers = 16;
// A hang limit, not a measurement: a correct run is done in microseconds.
constexpr auto kHangLimit = std::chrono::seconds(10);

// A call of a gate, running on a thread of its own until let go.
class HeldCall {
  public:
    explicit HeldCall(const Gate& gate)
        : m_thread([this, &gate] {
              GateCall<Callable> call(ThreadRecord::Current());
              call.enter(gate);
              m_entered.open();
              m_letGo.wait();
          }) {
        m_entered.wait();
    }
    // Returns as soon as it can; joined by the destructor.
    void letGo() { m_letGo.open(); }
    // Let go, and returned.
    void returned() {
        letGo();
        m_thread.join();
    }
    ~HeldCall() { returned(); }

  private:
    Latch m_entered;
    Latch m_letGo;
    ScopedThread m_thread;
};

// A thread that waits once (a removal, or for work) and then reads how many
// times it woke.
class Waiter {
  public:
    template <typename Wait>
    explicit Waiter(Wait wait)
        : m_thread([this, wait = std::move(wait)]() mutable {
              m_tid.store(::gettid());
              wait();
              m_woken = ThreadRecord::Current().wakeup.timesWoken();
              m_returned.store(true);
          }) {}

    // Whether it went to sleep in its wait without returning. Nothing else
    // holds the gate lock meanwhile, so the sleep is the wait's.
    bool asleep() {
        while (m_tid.load() == 0) std::this_thread::yield();
        return camcfg::test::SleepsWithoutReturning(m_tid.load(), m_returned);
    }
    // Once it has returned: how many times it woke in its wait.
    uint32_t woken() {
        m_thread.join();
        return m_woken;
    }

  private:
    std::atomic<pid_t> m_tid{0};
    std::atomic<bool> m_returned{false};
    uint32_t m_woken = 0;
    ScopedThread m_thread;
};

std::shared_ptr<Gate> NewGate() {
    return Gate::Make([] {});
}

std::unique_ptr<Waiter> RemovalOf(std::shared_ptr<Gate> handle) {
    return std::make_unique<Waiter>([h = std::move(handle)]() mutable { h.reset(); });
}

// Waits that end one after the other; each returns how often its waiters woke.
std::vector<uint32_t> CallsOfOneRemovedGateReturn() {
    std::shared_ptr<Gate> handle = NewGate();
    std::vector<std::unique_ptr<HeldCall>> calls;
    for (int i = 0; i < kOthers; ++i) calls.push_back(std::make_unique<HeldCall>(*handle));
    std::unique_ptr<Waiter> removal = RemovalOf(std::move(handle));
    EXPECT_TRUE(removal->asleep());
    // One at a time: only the last one brings the count to what the removal
    // waits for.
    for (auto& call : calls) call->returned();
    return {removal->woken()};
}

std::vector<uint32_t> WorkEnds() {
    std::vector<Awaited> works(kOthers);
    std::vector<ThreadRecord> doers(kOthers);
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < kOthers; ++i) {
        works[i].begin(doers[i]);
        Awaited& work = works[i];
        waiters.push_back(std::make_unique<Waiter>([&work] { EXPECT_EQ(work.wait(), camcfg::WaitEnd::kDone); }));
        EXPECT_TRUE(waiters.back()->asleep());
    }
    std::vector<uint32_t> woken;
    for (int i = 0; i < kOthers; ++i) {
        works[i].finish();
        woken.push_back(waiters[i]->woken());
    }
    return woken;
}

std::vector<uint32_t> AnnouncementsAreCleared() {
    std::vector<uint32_t> woken;
    for (int i = 0; i < kOthers; ++i) {
        std::shared_ptr<Gate> handle = NewGate();
        std::unique_ptr<Waiter> removal;
        {
            Announced announced(handle.get());
            removal = RemovalOf(std::move(handle));
            EXPECT_TRUE(removal->asleep());
            EXPECT_EQ(GateEntry::s_hazardWaiters.load(), 1u);
        }
        woken.push_back(removal->woken());
    }
    return woken;
}

struct OthersCase {
    const char* name;
    std::vector<uint32_t> (*end)();
    friend void PrintTo(const OthersCase& c, std::ostream* os) { *os << c.name; }
};

const OthersCase kOthersCases[] = {
    {"CallsOfAnotherRemovedGateReturn", CallsOfOneRemovedGateReturn},
    {"OtherWorkEnds", WorkEnds},
    {"AnnouncementsOfOtherGatesAreCleared", AnnouncementsAreCleared},
};

class GateWakeupTest : public ::testing::TestWithParam<OthersCase> {};

TEST_P(GateWakeupTest, ARemovalWakesOnlyWhenItsOwnCallReturns) {
    std::shared_ptr<Gate> handle = NewGate();
    std::unique_ptr<HeldCall> call = std::make_unique<HeldCall>(*handle);
    std::unique_ptr<Waiter> removal = RemovalOf(std::move(handle));
    ASSERT_TRUE(removal->asleep()) << "the removal did not wait for the call";

    const std::vector<uint32_t> others = GetParam().end();
    ASSERT_EQ(others.empty(), false);
    EXPECT_LE(*std::max_element(others.begin(), others.end()), kWakesAllowed)
        << "a waiter woke for what ended other waits";

    call->returned();
    EXPECT_LE(removal->woken(), kWakesAllowed) << "the removal woke for what ended other waits";
}

INSTANTIATE_TEST_SUITE_P(Waits, GateWakeupTest, ::testing::ValuesIn(kOthersCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A removal publishes the count it sleeps until while its calls return: the
// call that brings the count there either sees it published or returned
// before the removal looked. Either way the removal returns, and the callable
// is destroyed. With a call of its own running on the removal's thread (not
// waited for), the count it waits for is 1, not 0.
class GateWakeupRaceTest : public ::testing::TestWithParam<bool> {};

TEST_P(GateWakeupRaceTest, TheLastAwaitedCallAlwaysWakesTheRemoval) {
    constexpr int kRounds = 300;
    constexpr int kCalls = 2;
    const bool callsItself = GetParam();
    for (int round = 0; round < kRounds; ++round) {
        auto token = std::make_shared<int>(0);
        const std::weak_ptr<int> callable = token;
        std::shared_ptr<Gate> handle = Gate::Make([token] {});
        token.reset();
        std::vector<std::unique_ptr<HeldCall>> calls;
        for (int i = 0; i < kCalls; ++i) calls.push_back(std::make_unique<HeldCall>(*handle));
        std::future<void> removal =
            std::async(std::launch::async, [h = std::move(handle), callsItself]() mutable {
                GateCall<Callable> own(ThreadRecord::Current());
                if (callsItself) own.enter(*h);
                h.reset();
            });
        for (auto& call : calls) call->letGo();
        ASSERT_EQ(removal.wait_for(kHangLimit), std::future_status::ready)
            << "round " << round << ": the removal never woke";
        calls.clear();
        EXPECT_TRUE(callable.expired()) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Removals, GateWakeupRaceTest, ::testing::Bool(),
                         [](const auto& info) {
                             return std::string(info.param ? "RunningACallOfItsOwn" : "RunningNone");
                         });

}  // namespace
