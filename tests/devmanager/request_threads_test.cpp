// Where and when client callbacks run: on the event-loop thread, one at a
// time, free to change the registry, and never while being replaced.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "RequestFixture.h"
#include "ScopedThread.h"

namespace camcfg::test {
namespace {

const int32_t kCam = CFGREQ2DEV_KIND_CAM_STATUS;
const int32_t kCsi = CFGREQ2DEV_KIND_CSI_PHY_STATUS;

using CallbackThreadTest = ServingTest;

TEST_F(CallbackThreadTest, CallbacksRunOnTheThreadThatDequeues) {
    registerClient(kCam, recorder.callbackFor(kCam));
    registerClient(kCsi, recorder.callbackFor(kCsi));
    for (uint8_t seed = 0; seed < 4; ++seed) serve(PatternedRequest(seed % 2 ? kCsi : kCam, seed));

    const std::vector<DeviceCall> dequeues = driver().ioctlsOf(VIDIOC_DQEVENT);
    ASSERT_EQ(dequeues.size(), 4u);
    const pid_t loopThread = dequeues[0].thread;
    EXPECT_NE(loopThread, ::gettid()) << "requests must be handled off the client's thread";
    for (const DeviceCall& call : driver().calls()) EXPECT_EQ(call.thread, loopThread) << call;
    EXPECT_EQ(recorder.threads(), std::vector<pid_t>(4, loopThread));
}

TEST_F(CallbackThreadTest, TheNextEventWaitsUntilTheCallbackReturns) {
    struct Overlap {
        std::atomic<int> running{0};
        std::atomic<int> overlaps{0};
    };
    // Shared with the callback, which may outlive this scope when an
    // assertion below gives up early.
    auto overlap = std::make_shared<Overlap>();
    registerClient(kCam, [this, overlap](uint32_t status) {
        if (overlap->running.fetch_add(1) != 0) overlap->overlaps.fetch_add(1);
        recorder.record(kCam, status);
        latch.wait();
        overlap->running.fetch_sub(1);
    });
    driver().postRequest(PatternedRequest(kCam, 0x10));
    driver().postRequest(PatternedRequest(kCam, 0x11));
    ASSERT_TRUE(recorder.waitForCount(1));

    // The first callback holds the loop: its request is acknowledged, the
    // second one is still queued.
    EXPECT_EQ(driver().requestCount(VIDIOC_DQEVENT), 1u);
    EXPECT_EQ(driver().requestCount(CFGDEV_IOC_ACK_REQ), 1u);
    EXPECT_EQ(driver().pendingEvents(), 1u);
    latch.open();
    ASSERT_TRUE(recorder.waitForCount(2));
    ASSERT_TRUE(driver().waitIdle());
    EXPECT_EQ(overlap->overlaps.load(), 0);
    EXPECT_EQ(driver().requestCount(VIDIOC_DQEVENT), 2u);
}

// UnInit keeps the registry lock while it waits for the event loop to end. A
// callback that is still running then and registers a client must not wait for
// that lock, or the loop and UnInit wait for each other for good.
TEST_F(CallbackThreadTest, ACallbackRegistersWhileUnInitWaitsForTheLoop) {
    const _tag_qvcam_cfgreq2dev_kind lateKind = Kind(0x1003);
    // Shared with the callback, which outlives this scope if an assertion
    // gives up early.
    auto registered = std::make_shared<std::atomic<bool>>(false);
    registerClient(kCam, [this, registered, lateKind](uint32_t status) {
        // From inside its own call, so that the registry is empty while the
        // callback still holds the loop (from another thread, unregistering
        // would wait for the callback to return).
        manager().UnRegisterClient(Kind(kCam));
        recorder.record(kCam, status);
        latch.wait();
        manager().RegisterClient(lateKind, [](uint32_t) {});
        registered->store(true);
    });
    driver().postRequest(PatternedRequest(kCam, 0x30));
    ASSERT_TRUE(recorder.waitForCount(1));

    // With the registry empty again UnInit tears down, and joins the loop
    // while the callback still holds it.
    ScopedThread uninit([this] { manager().UnInit(); });
    ASSERT_TRUE(log().waitFor(Info("StopEventLoopThread: enter")));
    latch.open();
    if (!log().waitFor(Info("UnInitInner: leva"))) {
        ADD_FAILURE() << "UnInit and the registering callback wait for each other";
        std::fflush(stdout);
        std::abort();
    }
    uninit.join();
    EXPECT_TRUE(registered->load());
    EXPECT_FALSE(driver().isOpen());

    // The registration stands, as one made just after the teardown would.
    log().clear();
    manager().UnInit();
    EXPECT_EQ(managerLines(), (std::vector<LogLine>{Info("UnInit: enter"),
                                                    Info("no need to uninit CamCfgDevManager")}));
    manager().UnRegisterClient(lateKind);
}

// A callback that changes the registry from inside its own call, once.
struct ReentrantCase {
    const char* name;
    int32_t registers;    // kind given a new callback, 0 for none
    int32_t unregisters;  // kind removed, 0 for none
    // Which callback hears of the next request of each kind: 1 the first,
    // 2 the one registered from inside, 0 none.
    int camAfter;
    int csiAfter;

    friend void PrintTo(const ReentrantCase& c, std::ostream* os) { *os << c.name; }
};

const ReentrantCase kReentrant[] = {
        {"ReplacesItself", kCam, 0, 2, 1},
        {"RegistersAnotherKind", kCsi, 0, 1, 2},
        {"UnregistersItself", 0, kCam, 0, 1},
        {"UnregistersAnotherKind", 0, kCsi, 1, 0},
};

class ReentrantTest : public ServingTest, public ::testing::WithParamInterface<ReentrantCase> {
protected:
    // The first callback, registered for both kinds. Its first call changes
    // the registry and then uses what it holds, which must still be alive.
    CamCfgDevManager::ClientCallback firstCallback() {
        return [this, token = m_token](uint32_t status) {
            const bool first = !m_changed.exchange(true);
            if (first) changeRegistry();
            recorder.record(*token, status);
        };
    }

    void changeRegistry() {
        const ReentrantCase& c = GetParam();
        if (c.registers != 0) {
            manager().RegisterClient(Kind(c.registers), [this](uint32_t status) { recorder.record(2, status); });
        }
        if (c.unregisters != 0) manager().UnRegisterClient(Kind(c.unregisters));
    }

    std::shared_ptr<int> m_token = std::make_shared<int>(1);
    std::atomic<bool> m_changed{false};
};

TEST_P(ReentrantTest, ChangesTheRegistryWithoutDeadlock) {
    const std::weak_ptr<int> firstAlive = m_token;
    registerClient(kCam, firstCallback());
    registerClient(kCsi, firstCallback());
    m_token.reset();
    log().clear();

    driver().postRequest(PatternedRequest(kCam, 0x20));
    if (!recorder.waitForCount(1)) {
        // The loop waits on its own thread for good, and so would every
        // teardown after it: stop here, after gtest has printed the failure.
        ADD_FAILURE() << "the callback's registry change deadlocked";
        std::fflush(stdout);
        std::abort();
    }
    ASSERT_TRUE(driver().waitIdle());
    ASSERT_EQ(recorder.deliveries(), (std::vector<Delivery>{{1, 0}}));
    // The registration traces come from inside the call, after the status
    // trace and before the handling ends.
    std::vector<LogLine> handling{EventIdLine(CFGHUB_EVENT_ID_REQUEST), KindLine(kCam), StatusLine(0)};
    if (GetParam().registers != 0) {
        handling.insert(handling.end(), {Info("RegisterClient: enter"), Info("RegisterClient: leav")});
    }
    if (GetParam().unregisters != 0) {
        handling.insert(handling.end(), {Info("UnRegisterClient: enter"), Info("UnRegisterClient: leav")});
    }
    EXPECT_EQ(managerLines(), LoopEventLines(handling));

    driver().setStatusReply(CFGDEV_IOC_GET_CAM_STATUS, StatusReply::Of("3"));
    driver().setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, StatusReply::Of("4"));
    serve(PatternedRequest(kCam, 0x21));
    serve(PatternedRequest(kCsi, 0x22));
    std::vector<Delivery> expected{{1, 0}};
    if (GetParam().camAfter != 0) expected.push_back({GetParam().camAfter, 3});
    if (GetParam().csiAfter != 0) expected.push_back({GetParam().csiAfter, 4});
    EXPECT_EQ(recorder.deliveries(), expected);

    // Once both kinds have let the first callback go, nothing holds it.
    unregisterClient(kCam);
    unregisterClient(kCsi);
    EXPECT_TRUE(firstAlive.expired());
}

INSTANTIATE_TEST_SUITE_P(Changes, ReentrantTest, ::testing::ValuesIn(kReentrant),
                         [](const auto& info) { return std::string(info.param.name); });

// Counts the calls of every copy of one client callback, and the calls that
// reached a copy after it had been destroyed.
struct AliveStats {
    std::atomic<size_t> calls{0};
    std::atomic<size_t> deadCalls{0};
};

class AliveCallback {
public:
    explicit AliveCallback(std::shared_ptr<AliveStats> stats) : m_stats(std::move(stats)) {}
    AliveCallback(const AliveCallback& other) : m_stats(other.m_stats) {}
    AliveCallback& operator=(const AliveCallback&) = delete;
    ~AliveCallback() { m_state = kDestroyed; }

    void operator()(uint32_t) const {
        if (m_state != kAlive) m_stats->deadCalls.fetch_add(1);
        // Gives a replacing thread the chance to destroy this copy mid-call.
        std::this_thread::yield();
        if (m_state != kAlive) m_stats->deadCalls.fetch_add(1);
        m_stats->calls.fetch_add(1);
    }

private:
    static constexpr uint64_t kAlive = 0xA11FE0A11FE0A11Full;
    static constexpr uint64_t kDestroyed = 0xDEADDEADDEADDEADull;
    // volatile: the store in the destructor must not be optimised away.
    volatile uint64_t m_state = kAlive;
    std::shared_ptr<AliveStats> m_stats;
};

// A client thread keeps changing the entry of one kind while the driver posts
// its requests: replacing it, or removing it and registering it again.
struct ChurnCase {
    const char* name;
    bool removes;

    friend void PrintTo(const ChurnCase& c, std::ostream* os) { *os << c.name; }
};

class ChurnStressTest : public ServingTest, public ::testing::WithParamInterface<ChurnCase> {};

TEST_P(ChurnStressTest, ACallbackIsNeverCalledWhileItIsReplacedOrDestroyed) {
    constexpr size_t kRequests = 400;
    constexpr size_t kChanges = 2000;
    auto stats = std::make_shared<AliveStats>();
    registerClient(kCam, AliveCallback(stats));
    driver().setRecording(false);

    std::atomic<size_t> changes{0};
    ScopedThread churn([&] {
        for (; changes.load() < kChanges; changes.fetch_add(1)) {
            if (GetParam().removes) manager().UnRegisterClient(Kind(kCam));
            manager().RegisterClient(Kind(kCam), AliveCallback(stats));
        }
    });
    for (size_t i = 0; i < kRequests; ++i) {
        driver().postRequest(PatternedRequest(kCam, static_cast<uint8_t>(i)));
    }
    ASSERT_TRUE(driver().waitForRequests(CFGDEV_IOC_ACK_REQ, kRequests));
    churn.join();
    ASSERT_TRUE(driver().waitIdle());

    EXPECT_EQ(stats->deadCalls.load(), 0u);
    EXPECT_EQ(changes.load(), kChanges);
    if (GetParam().removes) {
        EXPECT_LE(stats->calls.load(), kRequests);
    } else {
        // The kind has an entry at every moment, so every request reaches one.
        EXPECT_EQ(stats->calls.load(), kRequests);
    }
}

INSTANTIATE_TEST_SUITE_P(Churn, ChurnStressTest,
                         ::testing::Values(ChurnCase{"Replace", false}, ChurnCase{"RemoveAndRegister", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace camcfg::test
