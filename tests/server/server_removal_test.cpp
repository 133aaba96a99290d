// Removing a client callable while it runs: every way a callable leaves the
// library (unregistered, replaced, the relay shut down by UnInit) returns only
// after the call that is running it has returned, so that a client may free
// what the callable uses right afterwards. From inside a callback nothing
// waits, so callbacks that replace each other's callables on two threads
// cannot wedge. UnInit from a callback is refused.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Latch.h"
#include "ScopedThread.h"
#include "ServerFixture.h"
#include "ThreadState.h"

namespace camcfg::test {
namespace {

// Orders events across threads: a call's end against a removal's return.
uint64_t Tick() {
    static std::atomic<uint64_t> clock{0};
    return clock.fetch_add(1) + 1;
}

// Shared by every copy of one blocking client callable.
struct Blocker {
    Latch latch;
    std::atomic<int> calls{0};
    std::atomic<int> live{0};
    std::atomic<pid_t> thread{0};
    std::atomic<uint64_t> firstCallEnded{0};
    Latch started;

    void run() {
        thread.store(::gettid());
        const bool first = calls.fetch_add(1) == 0;
        started.open();
        if (!first) return;
        latch.wait();
        firstCallEnded.store(Tick());
    }
};

// A copyable callable of either shape whose first call blocks on the latch.
class BlockingCallable {
public:
    explicit BlockingCallable(std::shared_ptr<Blocker> blocker) : m_blocker(std::move(blocker)) {
        m_blocker->live.fetch_add(1);
    }
    BlockingCallable(const BlockingCallable& other) : BlockingCallable(other.m_blocker) {}
    BlockingCallable& operator=(const BlockingCallable&) = delete;
    ~BlockingCallable() { m_blocker->live.fetch_sub(1); }

    void operator()(uint32_t) const { m_blocker->run(); }
    void operator()(uint32_t, uint32_t) const { m_blocker->run(); }

private:
    std::shared_ptr<Blocker> m_blocker;
};

class RemovalFixture;

struct RemovalCase {
    const char* name;
    void (*install)(const std::shared_ptr<Blocker>& blocker);
    // Starts one call of the installed callable.
    void (*trigger)(RemovalFixture& test);
    void (*remove)();
    // Whether the removal destroys the callable (UnInit keeps the client's
    // CSI PHY status callable and removes only the relay to it).
    bool destroys;
    // Whether the device is still served after the removal, so that a new
    // request would reach the removed callable if it were still registered.
    bool servesAfter;
    // The manager's leave line of the removal, written only after the wait.
    const char* leaveLine = nullptr;

    friend void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }
};

// Notifications on threads of their own, joined by the teardown.
class RemovalFixture : public ServerTest {
public:
    void notifyOnAThread() {
        m_notifiers.push_back(std::make_unique<ScopedThread>([] { server().NotifyDTOFMessage(5); }));
    }
    // Until every call that trigger() started has been made.
    void settle() {
        m_notifiers.clear();
        ASSERT_TRUE(driver().waitIdle());
    }

protected:
    void TearDown() override {
        m_notifiers.clear();
        ServerTest::TearDown();
    }

private:
    std::vector<std::unique_ptr<ScopedThread>> m_notifiers;
};

class RemovalTest : public RemovalFixture, public ::testing::WithParamInterface<RemovalCase> {};

void PostRequest(int32_t kind) {
    FakeDriver().postRequest(PatternedRequest(kind, 0x40));
}

const RemovalCase kRemovals[] = {
        {"UnRegisterClient",
         [](const auto& b) { CamCfgDevManager::GetInstance().RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS, BlockingCallable(b)); },
         [](RemovalFixture&) { PostRequest(CFGREQ2DEV_KIND_CAM_STATUS); },
         [] { CamCfgDevManager::GetInstance().UnRegisterClient(CFGREQ2DEV_KIND_CAM_STATUS); }, true, true,
         "UnRegisterClient: leav"},
        {"RegisterClientReplacing",
         [](const auto& b) { CamCfgDevManager::GetInstance().RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS, BlockingCallable(b)); },
         [](RemovalFixture&) { PostRequest(CFGREQ2DEV_KIND_CAM_STATUS); },
         [] { CamCfgDevManager::GetInstance().RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS, [](uint32_t) {}); }, true,
         true, "RegisterClient: leav"},
        {"RegisterCsiPhyStatusCbReplacing",
         [](const auto& b) { CameraCfgServer::GetInstance().RegisterCsiPhyStatusCb(BlockingCallable(b)); },
         [](RemovalFixture&) { PostRequest(CFGREQ2DEV_KIND_CSI_PHY_STATUS); },
         [] { CameraCfgServer::GetInstance().RegisterCsiPhyStatusCb([](uint32_t, uint32_t) {}); }, true, true},
        // Another client keeps the manager serving, so that UnInit does not
        // wait for the event loop anyway.
        {"ServerUnInit",
         [](const auto& b) {
             CameraCfgServer::GetInstance().RegisterCsiPhyStatusCb(BlockingCallable(b));
             CamCfgDevManager::GetInstance().RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS, [](uint32_t) {});
         },
         [](RemovalFixture&) { PostRequest(CFGREQ2DEV_KIND_CSI_PHY_STATUS); },
         [] { CameraCfgServer::GetInstance().UnInit(); }, false, true},
        {"RegisterDTofstatusCbReplacing",
         [](const auto& b) { CameraCfgServer::GetInstance().RegisterDTofstatusCb(BlockingCallable(b)); },
         [](RemovalFixture& test) { test.notifyOnAThread(); },
         [] { CameraCfgServer::GetInstance().RegisterDTofstatusCb([](uint32_t) {}); }, true, true},
};

TEST_P(RemovalTest, ReturnsOnlyAfterTheRunningCallHasReturned) {
    const RemovalCase& c = GetParam();
    InitServer();
    auto blocker = std::make_shared<Blocker>();
    c.install(blocker);
    c.trigger(*this);
    ASSERT_TRUE(blocker->started.wait());

    std::atomic<pid_t> remover{0};
    std::atomic<bool> returned{false};
    std::atomic<uint64_t> returnedAt{0};
    log().clear();
    ScopedThread removal([&] {
        remover.store(::gettid());
        c.remove();
        returnedAt.store(Tick());
        returned.store(true);
    });
    while (remover.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(SleepsWithoutReturning(remover.load(), returned))
            << "the removal returned while the removed callable was still running";
    if (c.leaveLine != nullptr) {
        EXPECT_EQ(CountLines(log().lines(), ManagerInfo(c.leaveLine)), 0u) << "written before the wait";
    }
    blocker->latch.open();
    removal.join();
    if (c.leaveLine != nullptr) {
        EXPECT_EQ(CountLines(log().lines(), ManagerInfo(c.leaveLine)), 1u);
    }

    EXPECT_LT(blocker->firstCallEnded.load(), returnedAt.load());
    if (c.destroys) {
        EXPECT_EQ(blocker->live.load(), 0) << "the removed callable outlived its removal";
    }
    if (c.servesAfter) {
        c.trigger(*this);
        settle();
        EXPECT_EQ(blocker->calls.load(), 1) << "the removed callable was called again";
    }
}

INSTANTIATE_TEST_SUITE_P(Removals, RemovalTest, ::testing::ValuesIn(kRemovals),
                         [](const auto& info) { return std::string(info.param.name); });

// A removal made from inside a callback of the other singleton, on another
// thread than the removed callable's call: being inside a callback is no
// reason to skip the wait, and the removal returns only after that call.
struct CrossRemovalCase {
    const char* name;
    // Installs the blocking callable and starts one call of it.
    void (*startBlocked)(RemovalFixture& test, const std::shared_ptr<Blocker>& blocker);
    // Installs `remover` as a callback of the other singleton and makes it run.
    void (*runRemover)(RemovalFixture& test, std::function<void()> remover);
    void (*remove)();
    friend void PrintTo(const CrossRemovalCase& c, std::ostream* os) { *os << c.name; }
};

const CrossRemovalCase kCrossRemovals[] = {
        // A DTOF callback on a client thread unregisters a manager client
        // whose callback runs on the event-loop thread.
        {"UnRegisterClientFromADtofCallback",
         [](RemovalFixture&, const auto& b) {
             CamCfgDevManager::GetInstance().RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS, BlockingCallable(b));
             PostRequest(CFGREQ2DEV_KIND_CAM_STATUS);
         },
         [](RemovalFixture& test, std::function<void()> remover) {
             CameraCfgServer::GetInstance().RegisterDTofstatusCb([remover](uint32_t) { remover(); });
             test.notifyOnAThread();
         },
         [] { CamCfgDevManager::GetInstance().UnRegisterClient(CFGREQ2DEV_KIND_CAM_STATUS); }},
        // A CSI PHY status callback on the event-loop thread replaces the DTOF
        // callable that runs on a client thread.
        {"RegisterDTofstatusCbFromACsiPhyStatusCallback",
         [](RemovalFixture& test, const auto& b) {
             CameraCfgServer::GetInstance().RegisterDTofstatusCb(BlockingCallable(b));
             test.notifyOnAThread();
         },
         [](RemovalFixture&, std::function<void()> remover) {
             CameraCfgServer::GetInstance().RegisterCsiPhyStatusCb([remover](uint32_t, uint32_t) { remover(); });
             PostRequest(CFGREQ2DEV_KIND_CSI_PHY_STATUS);
         },
         [] { CameraCfgServer::GetInstance().RegisterDTofstatusCb([](uint32_t) {}); }},
};

class CrossRemovalParamTest : public RemovalFixture, public ::testing::WithParamInterface<CrossRemovalCase> {};

TEST_P(CrossRemovalParamTest, FromACallbackOfTheOtherSingletonWaitsForTheRunningCall) {
    const CrossRemovalCase& c = GetParam();
    InitServer();
    auto blocker = std::make_shared<Blocker>();
    c.startBlocked(*this, blocker);
    ASSERT_TRUE(blocker->started.wait());

    std::atomic<pid_t> remover{0};
    std::atomic<bool> returned{false};
    std::atomic<uint64_t> returnedAt{0};
    std::atomic<int> removals{0};
    auto remove = c.remove;
    c.runRemover(*this, [&, remove] {
        if (removals.fetch_add(1) != 0) return;
        remover.store(::gettid());
        remove();
        returnedAt.store(Tick());
        returned.store(true);
    });
    while (remover.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(SleepsWithoutReturning(remover.load(), returned))
            << "the removal returned while the removed callable was still running";
    blocker->latch.open();
    while (!returned.load()) std::this_thread::yield();
    settle();
    EXPECT_LT(blocker->firstCallEnded.load(), returnedAt.load());
    EXPECT_EQ(blocker->live.load(), 0) << "the removed callable outlived its removal";
}

INSTANTIATE_TEST_SUITE_P(Removals, CrossRemovalParamTest, ::testing::ValuesIn(kCrossRemovals),
                         [](const auto& info) { return std::string(info.param.name); });

// A CSI PHY status callback on the event-loop thread and a DTOF callback on a
// client thread each replace the other's callable while both run. Were either
// registration to wait for the other callable's call, each would wait for the
// other for good.
TEST_F(ServerTest, CallbacksOnTwoThreadsReplaceEachOthersCallables) {
    InitServer();
    Latch csiRunning;
    Latch dtofRunning;
    std::atomic<bool> csiReplaced{false};
    std::atomic<bool> dtofReplaced{false};
    server().RegisterCsiPhyStatusCb([&](uint32_t, uint32_t) {
        csiRunning.open();
        dtofRunning.wait();
        server().RegisterDTofstatusCb([](uint32_t) {});
        dtofReplaced.store(true);
    });
    server().RegisterDTofstatusCb([&](uint32_t) {
        dtofRunning.open();
        csiRunning.wait();
        server().RegisterCsiPhyStatusCb([](uint32_t, uint32_t) {});
        csiReplaced.store(true);
    });
    ScopedThread notifier([] { server().NotifyDTOFMessage(1); });
    driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 0x41));
    StopIfWedged(log().waitFor(ServerInfo("NotifyDTOFMessage: leav")), "the DTOF notification");
    StopIfWedged(log().waitFor(ServerInfo("notifyMessage: leav")), "the CSI PHY status relay");
    notifier.join();
    ASSERT_TRUE(driver().waitIdle());
    EXPECT_TRUE(csiReplaced.load());
    EXPECT_TRUE(dtofReplaced.load());
}

// UnInit from a CSI PHY status callback, on the event loop itself: the relay
// is taken out (its running call destroys it as it returns) and the device
// closed at once; the loop ends by itself. A later Init serves again, and the
// callback, which UnInit keeps, gets the next status.
TEST_F(ServerTest, UnInitFromACallbackTearsDownAndAnInitServesAgain) {
    InitServer();
    std::atomic<int> calls{0};
    server().RegisterCsiPhyStatusCb([&](uint32_t, uint32_t) {
        if (calls.fetch_add(1) == 0) server().UnInit();
    });
    log().clear();
    driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 0x42));
    ASSERT_TRUE(log().waitFor(ServerInfo("notifyMessage: leav")));
    ASSERT_EQ(calls.load(), 1);
    EXPECT_EQ(ServerLines(), (std::vector<LogLine>{ServerInfo("notifyMessage: enter"), ServerInfo("UnInit: enter"),
                                                    ServerInfo("UnInit: leav"), ServerInfo("notifyMessage: leav")}));
    EXPECT_FALSE(driver().isOpen());

    InitServer();
    Serve(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 0x43);
    EXPECT_EQ(calls.load(), 2) << "the callback was lost";
}

}  // namespace
}  // namespace camcfg::test
