// The library under load from every side at once: the driver posts bursts of
// requests while client threads register, unregister and replace callbacks and
// use the DTOF calls; then many Init/UnInit cycles. Built for the TSan build,
// where any unordered access on these paths is a report; it runs in every build.
#include <android/log.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CamCfgDevManager.h"
#include "CameraCfgServer.h"
#include "CfgDevProtocol.h"
#include "FakeDriver.h"

namespace camcfg::test {
namespace {

constexpr size_t kRequests = 100000;
constexpr size_t kBurst = 500;
constexpr int kClientThreads = 8;
constexpr int kCycles = 200;
constexpr int32_t kUnservedKind = 0x7;
constexpr int kCamStatusResult = 0;
constexpr int kCsiStatusResult = 3;
constexpr uint32_t kCamValue = 5;
constexpr uint32_t kCsiValue = 7;

// Ends the program, after saying why, when the test has not finished in time:
// a stall must fail CI, not hang it.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds bound)
        : m_thread([this, bound] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_done.wait_for(lock, bound, [this] { return m_finished; })) {
                  std::fprintf(stderr, "stress: no progress within %lld s, stalled\n",
                               static_cast<long long>(bound.count()));
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

size_t CountEntries(const char* directory) {
    size_t count = 0;
    if (DIR* dir = ::opendir(directory)) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// The entries of a /proc directory once they number `expected`, or what they
// number when the wait bound runs out. A thread that pthread_join() has
// returned for may still be listed in /proc/self/task for a moment: the joiner
// is woken when the thread clears its tid, before the kernel has released it.
size_t SettledCount(const char* directory, size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    size_t count = CountEntries(directory);
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = CountEntries(directory);
    }
    return count;
}

int32_t KindOf(size_t index) {
    switch (index % 3) {
        case 0: return CFGREQ2DEV_KIND_CSI_PHY_STATUS;
        case 1: return CFGREQ2DEV_KIND_CAM_STATUS;
        default: return kUnservedKind;
    }
}

int32_t ExpectedResult(int32_t kind) {
    switch (kind) {
        case CFGREQ2DEV_KIND_CSI_PHY_STATUS: return kCsiStatusResult;
        case CFGREQ2DEV_KIND_CAM_STATUS: return kCamStatusResult;
        default: return CFGREQ_RESULT_REJECTED;
    }
}

void ScriptReplies() {
    FakeDriver().setStatusReply(CFGDEV_IOC_GET_CAM_STATUS, StatusReply::Of("5", kCamStatusResult));
    FakeDriver().setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, StatusReply::Of("7", kCsiStatusResult));
}

class StressTest : public ::testing::Test {
protected:
    // Every line formatted, as on a device, and dropped.
    static void SetUpTestSuite() {
        __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
        __android_log_set_logger([](const __android_logger_data*, const char*) {});
    }

    static DriverControl& driver() { return FakeDriver(); }
    static CameraCfgServer& server() { return CameraCfgServer::GetInstance(); }
    static CamCfgDevManager& manager() { return CamCfgDevManager::GetInstance(); }

    CameraCfgServer::CsiPhyStatusCb csiCallback() {
        return [this](uint32_t status, uint32_t reserved) {
            m_csiCalls.fetch_add(1, std::memory_order_relaxed);
            if (status != kCsiValue || reserved != 0) m_wrongValues.fetch_add(1);
        };
    }

    // Keeps registering while requests flow, until told to stop.
    void client(int index) {
        uint32_t round = 0;
        while (!m_stop.load(std::memory_order_relaxed)) {
            manager().RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS, [this](uint32_t status) {
                if (status != kCamValue) m_wrongValues.fetch_add(1);
            });
            server().RegisterCsiPhyStatusCb(csiCallback());
            server().RegisterDTofstatusCb([](uint32_t) {});
            server().NotifyDTOFMessage(round);
            server().SetDTOStatus(1 + (round + index) % 3);
            (void)server().GetDTOStatus();
            manager().UnRegisterClient(CFGREQ2DEV_KIND_CAM_STATUS);
            ++round;
            m_clientRounds.fetch_add(1, std::memory_order_relaxed);
            // Enough churn to meet every request, without starving the loop
            // and the other tests on a machine with two cores.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }

    void TearDown() override {
        driver().setRecording(true);
        server().RegisterCsiPhyStatusCb([](uint32_t, uint32_t) {});
        server().RegisterDTofstatusCb([](uint32_t) {});
    }

    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_csiCalls{0};
    std::atomic<size_t> m_wrongValues{0};
    std::atomic<size_t> m_clientRounds{0};
};

TEST_F(StressTest, EveryRequestIsAcknowledgedOnceWithItsResultWhileClientsChurn) {
    Watchdog watchdog(std::chrono::seconds(600));
    driver().reset();
    ScriptReplies();
    server().RegisterCsiPhyStatusCb(csiCallback());
    ASSERT_EQ(server().Init(), 0);

    // Stopped and joined however the test ends.
    struct Clients {
        std::atomic<bool>& stop;
        std::vector<std::thread> threads;
        ~Clients() {
            stop.store(true);
            for (auto& thread : threads) thread.join();
        }
    } clients{m_stop, {}};
    for (int i = 0; i < kClientThreads; ++i) clients.threads.emplace_back([this, i] { client(i); });

    size_t csiRequests = 0;
    size_t failures = 0;
    for (size_t first = 0; first < kRequests && failures == 0; first += kBurst) {
        for (size_t i = first; i < first + kBurst; ++i) {
            RequestFields fields = PatternedRequest(KindOf(i), static_cast<uint8_t>(i));
            fields.sequence = static_cast<uint32_t>(i);
            driver().postRequest(fields);
            if (KindOf(i) == CFGREQ2DEV_KIND_CSI_PHY_STATUS) ++csiRequests;
        }
        ASSERT_TRUE(driver().waitForRequests(CFGDEV_IOC_ACK_REQ, kBurst, std::chrono::seconds(120)))
                << "burst at " << first << ": " << driver().requestCount(CFGDEV_IOC_ACK_REQ)
                << " of " << kBurst << " acknowledged";
        ASSERT_TRUE(driver().waitIdle());

        // Each request of the burst exactly once, in order, with its result.
        const auto acks = driver().ioctlsOf(CFGDEV_IOC_ACK_REQ);
        ASSERT_EQ(acks.size(), kBurst);
        for (size_t k = 0; k < kBurst; ++k) {
            const v4l2_event event = acks[k].in<v4l2_event>();
            const size_t index = first + k;
            if (event.sequence != index || RequestOf(event).result != ExpectedResult(KindOf(index))) {
                ADD_FAILURE() << "acknowledgement " << k << " of the burst at " << first
                              << ": sequence " << event.sequence << ", result "
                              << RequestOf(event).result;
                ++failures;
                break;
            }
        }
        // A fresh record per burst keeps the driver's log small.
        driver().reset();
        ScriptReplies();
    }

    m_stop.store(true);
    for (auto& thread : clients.threads) thread.join();
    clients.threads.clear();
    EXPECT_EQ(m_csiCalls.load(), csiRequests);
    EXPECT_EQ(m_wrongValues.load(), 0u);
    // The registrations did churn while requests were served.
    EXPECT_GT(m_clientRounds.load(), 10u * kClientThreads);
    std::printf("client rounds during %zu requests: %zu\n", kRequests, m_clientRounds.load());

    server().UnInit();
    EXPECT_FALSE(driver().isOpen());
}

TEST_F(StressTest, InitUnInitCyclesLeaveNoDescriptorOrThreadBehind) {
    Watchdog watchdog(std::chrono::seconds(300));
    driver().reset();
    driver().setRecording(false);
    server().RegisterCsiPhyStatusCb(csiCallback());
    // One cycle first, so that what the platform keeps for good (the thread's
    // Looper, the log) is in place before counting. The joined loop thread
    // may still be listed for a moment (under qemu-user in about half the
    // runs), so the baseline is the count once it has settled back to the
    // one before that cycle, or whatever it settles at if the cycle kept one.
    const size_t threadsBefore = CountEntries("/proc/self/task");
    ASSERT_EQ(server().Init(), 0);
    server().UnInit();
    const size_t descriptors = CountEntries("/proc/self/fd");
    const size_t threads = SettledCount("/proc/self/task", threadsBefore);

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        ASSERT_EQ(server().Init(), 0) << "cycle " << cycle;
        const size_t acks = driver().requestCount(CFGDEV_IOC_ACK_REQ);
        driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CSI_PHY_STATUS, static_cast<uint8_t>(cycle)));
        ASSERT_TRUE(driver().waitForRequests(CFGDEV_IOC_ACK_REQ, acks + 1)) << "cycle " << cycle;
        ASSERT_TRUE(driver().waitIdle()) << "cycle " << cycle;
        server().UnInit();
        ASSERT_FALSE(driver().isOpen()) << "cycle " << cycle;
    }

    EXPECT_EQ(m_csiCalls.load(), static_cast<size_t>(kCycles));
    EXPECT_EQ(CountEntries("/proc/self/fd"), descriptors);
    EXPECT_EQ(SettledCount("/proc/self/task", threads), threads);
}

}  // namespace
}  // namespace camcfg::test
