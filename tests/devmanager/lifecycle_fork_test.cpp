// A child of fork() shares the parent's open device (and its subscription) and
// the Looper's epoll set. Whatever the child does with the library, by
// UnInit or by ending with exit(), the parent goes on being served.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CfgDevProtocol.h"
#include "LifecycleFixture.h"
#include "Latch.h"
#include "RequestEvent.h"
#include "ScopedThread.h"
#include "ThreadState.h"
#include "UniqueFd.h"

namespace camcfg::test::lifecycle {
namespace {

struct ForkCase {
    const char* name;
    // The child's end: UnInit, then report its steps; or exit() at once.
    bool unInits;
    friend void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.name; }
};

class ForkTest : public LifecycleTest, public ::testing::WithParamInterface<ForkCase> {};

std::string ReadAll(int fd) {
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(got));
    return text;
}

TEST_P(ForkTest, TheChildLeavesTheParentsDeviceAndLooperAlone) {
    startServing();
    const int fd = deviceFd();
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        readEnd.reset();
        if (!GetParam().unInits) std::exit(0);
        freshRecords();
        manager().UnInit();
        std::string report;
        for (const std::string& step : steps(ANDROID_LOG_INFO)) report += step + "\n";
        (void)!::write(writeEnd.get(), report.data(), report.size());
        ::_exit(0);
    }
    writeEnd.reset();
    const std::string report = ReadAll(readEnd.get());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    if (GetParam().unInits) {
        // No removeFd, no unsubscribe, no wake and no join: only its own
        // copy of the descriptor is closed.
        const std::vector<std::string> expected = UnInitSteps(
                {Info("UnInitInner: forked child, the parent keeps the device registered and subscribed"),
                 Info("StopEventLoopThread: enter"), Info("StopEventLoopThread: leva"),
                 Info("UnInitInner: to close device, fd = " + std::to_string(fd)), CallStep(CallKind::Close, fd)});
        std::string wanted;
        for (const std::string& step : expected) wanted += step + "\n";
        EXPECT_EQ(report, wanted);
    }

    // The parent's loop still waits for the device, and serves it.
    freshRecords();
    driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 0x61));
    EXPECT_TRUE(driver().waitForRequests(CFGDEV_IOC_ACK_REQ, 1)) << "the parent is no longer served";
}

// What a child of fork() reported, and how it ended.
struct ChildReport {
    bool exited = false;
    int exitCode = -1;
    std::string text;
};

// Runs `body` in a child of fork() and collects what it returns.
ChildReport RunForked(const std::function<std::string()>& body) {
    ChildReport result;
    int ends[2];
    if (::pipe(ends) != 0) return result;
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    const pid_t child = ::fork();
    if (child < 0) return result;
    if (child == 0) {
        readEnd.reset();
        const std::string report = body();
        (void)!::write(writeEnd.get(), report.data(), report.size());
        ::_exit(0);
    }
    writeEnd.reset();
    result.text = ReadAll(readEnd.get());
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return result;
    result.exited = WIFEXITED(status);
    result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
    return result;
}

std::string Lines(const std::vector<std::string>& steps) {
    std::string text;
    for (const std::string& step : steps) text += step + "\n";
    return text;
}

// A client callable whose first call blocks until the latch opens, and that
// counts its live copies.
struct BlockingClient {
    Latch started;
    Latch release;
    std::atomic<int> calls{0};
    std::atomic<int> live{0};

    CamCfgDevManager::ClientCallback callable(const std::shared_ptr<BlockingClient>& self) {
        struct Copy {
            std::shared_ptr<BlockingClient> client;
            explicit Copy(std::shared_ptr<BlockingClient> c) : client(std::move(c)) { client->live.fetch_add(1); }
            Copy(const Copy& other) : Copy(other.client) {}
            Copy& operator=(const Copy&) = delete;
            ~Copy() { client->live.fetch_sub(1); }
            void operator()(uint32_t) const {
                if (client->calls.fetch_add(1) != 0) return;
                client->started.open();
                client->release.wait();
            }
        };
        return Copy(self);
    }
};

class ForkLifecycleTest : public LifecycleTest {
protected:
    // Posts a request and waits until it is acknowledged and the loop waits.
    static bool Serve() {
        const size_t acks = driver().requestCount(CFGDEV_IOC_ACK_REQ);
        driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 0x62));
        return driver().waitForRequests(CFGDEV_IOC_ACK_REQ, acks + 1) && driver().waitIdle();
    }

    // Whether UnRegisterClient, called on another thread while the client's
    // callback runs, waits for it.
    bool UnRegisterWaitsForTheRunningCallback() {
        auto client = std::make_shared<BlockingClient>();
        registerClient(CFGREQ2DEV_KIND_CAM_STATUS, client->callable(client));
        driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 0x63));
        if (!client->started.wait()) return false;
        std::atomic<pid_t> remover{0};
        std::atomic<bool> returned{false};
        ScopedThread removal([&] {
            remover.store(::gettid());
            manager().UnRegisterClient(CFGREQ2DEV_KIND_CAM_STATUS);
            returned.store(true);
        });
        while (remover.load() == 0) std::this_thread::yield();
        const bool waited = SleepsWithoutReturning(remover.load(), returned);
        client->release.open();
        removal.join();
        return waited && client->live.load() == 0 && driver().waitIdle();
    }

    // The steps of a normal UnInit of a loop serving `fd`, INFO and up.
    static std::string OwnTeardown(int fd) { return Lines(UnInitSteps(Concat({StopSteps({}), CloseSteps(fd)}))); }
};

// The usual daemon shape: the library is loaded, the process forks (daemon(),
// pre-forked workers) and only the child calls Init. Everything there is the
// child's own, so every cycle behaves as in a process that never forked: the
// loop is woken and joined, the device removed, unsubscribed and closed, and a
// removal waits for the callback it removes.
TEST_F(ForkLifecycleTest, AChildThatInitsAfterTheForkOwnsWhatItOpens) {
    constexpr int kCycles = 3;
    const ChildReport child = RunForked([this] {
        std::string report;
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            freshRecords();
            if (manager().Init() != 0 || !driver().waitIdle()) return report + "Init failed\n";
            const int fd = openedFd();
            report += "serves: " + std::string(Serve() ? "yes" : "no") + "\n";
            report += "removal waits: " + std::string(UnRegisterWaitsForTheRunningCallback() ? "yes" : "no") + "\n";
            freshRecords();
            manager().UnInit();
            const std::string teardown = Lines(steps(ANDROID_LOG_INFO));
            report += teardown == OwnTeardown(fd) ? "own teardown\n" : "teardown:\n" + teardown;
        }
        return report;
    });
    ASSERT_TRUE(child.exited) << "the child was killed by a signal; it reported:\n" << child.text;
    EXPECT_EQ(child.exitCode, 0);
    std::string expected;
    for (int cycle = 0; cycle < kCycles; ++cycle) expected += "serves: yes\nremoval waits: yes\nown teardown\n";
    EXPECT_EQ(child.text, expected);
}

// A child forked while the parent's loop runs a client callback: that call
// never returns in the child, so a removal there neither waits for it nor
// leaves the callable to it; the inherited device is left to the parent, and a
// new Init in the child serves with a loop of its own.
TEST_F(ForkLifecycleTest, AChildForkedDuringACallbackForgetsThatCall) {
    startServing();
    const int parentFd = deviceFd();
    auto client = std::make_shared<BlockingClient>();
    registerClient(CFGREQ2DEV_KIND_CAM_STATUS, client->callable(client));
    driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 0x64));
    ASSERT_TRUE(client->started.wait());

    const ChildReport child = RunForked([this, client] {
        std::string report;
        manager().UnRegisterClient(CFGREQ2DEV_KIND_CAM_STATUS);
        report += "live copies: " + std::to_string(client->live.load()) + "\n";
        freshRecords();
        manager().UnInit();
        report += Lines(steps(ANDROID_LOG_INFO));
        if (manager().Init() != 0 || !driver().waitIdle()) return report + "Init failed\n";
        const int fd = openedFd();
        report += "serves: " + std::string(Serve() ? "yes" : "no") + "\n";
        freshRecords();
        manager().UnInit();
        const std::string teardown = Lines(steps(ANDROID_LOG_INFO));
        return report + (teardown == OwnTeardown(fd) ? "own teardown\n" : "teardown:\n" + teardown);
    });
    client->release.open();
    ASSERT_TRUE(child.exited) << "the child was killed by a signal; it reported:\n" << child.text;
    EXPECT_EQ(child.exitCode, 0);
    const std::string inherited = Lines(UnInitSteps(
            {Info("UnInitInner: forked child, the parent keeps the device registered and subscribed"),
             Info("StopEventLoopThread: enter"), Info("StopEventLoopThread: leva"),
             Info("UnInitInner: to close device, fd = " + std::to_string(parentFd)),
             CallStep(CallKind::Close, parentFd)}));
    EXPECT_EQ(child.text, "live copies: 0\n" + inherited + "serves: yes\nown teardown\n");

    // The parent's call returns and its loop goes on serving.
    ASSERT_TRUE(driver().waitIdle());
    EXPECT_EQ(client->calls.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Forks, ForkTest,
                         ::testing::Values(ForkCase{"ChildUnInits", true}, ForkCase{"ChildExits", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace camcfg::test::lifecycle
