// GetInstance: the one construction, and the traces of every call.
//
// Only a process that has not built the instance yet shows its construction.
// Each test here runs in a process of its own under CTest; run together in one
// process, the test that comes second finds the instance built and is skipped.
#include <android/log.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CamCfgDevManager.h"
#include "LogCapture.h"
#include "ScopedThread.h"

namespace camcfg::test {
namespace {

constexpr char kTag[] = "CamCfgDevManager";

const LogLine kConstructorEnter{ANDROID_LOG_INFO, kTag, "CamCfgDevManager: enter"};
const LogLine kConstructorLeave{ANDROID_LOG_INFO, kTag, "CamCfgDevManager: leav"};
const LogLine kAccessorEnter{ANDROID_LOG_INFO, kTag, "GetInstance: enter"};
const LogLine kAccessorLeave{ANDROID_LOG_INFO, kTag, "GetInstance: leva"};

// Set once a test has called GetInstance in this process.
std::atomic<bool> g_instanceTouched{false};

class LifecycleSingletonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (g_instanceTouched.exchange(true)) GTEST_SKIP() << "the instance was built earlier in this process";
        // The capture has been installed since the program started.
        ASSERT_TRUE(LogCapture::Get().linesOf(kTag).empty()) << "the manager logged before its first use";
    }

    static size_t Count(const std::vector<LogLine>& lines, const LogLine& line) {
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
};

TEST_F(LifecycleSingletonTest, TheFirstCallConstructsAndEveryCallTraces) {
    CamCfgDevManager& first = CamCfgDevManager::GetInstance();
    EXPECT_EQ(LogCapture::Get().linesOf(kTag),
              (std::vector<LogLine>{kConstructorEnter, kConstructorLeave, kAccessorEnter, kAccessorLeave}));

    LogCapture::Get().clear();
    EXPECT_EQ(&CamCfgDevManager::GetInstance(), &first);
    EXPECT_EQ(LogCapture::Get().linesOf(kTag), (std::vector<LogLine>{kAccessorEnter, kAccessorLeave}));
}

TEST_F(LifecycleSingletonTest, ConcurrentFirstCallsConstructOnce) {
    constexpr size_t kCallers = 8;
    std::vector<CamCfgDevManager*> seen(kCallers, nullptr);
    std::atomic<size_t> ready{0};
    std::atomic<bool> go{false};
    {
        std::vector<std::unique_ptr<ScopedThread>> callers;
        for (size_t i = 0; i < kCallers; ++i) {
            callers.push_back(std::make_unique<ScopedThread>([&, i] {
                ready.fetch_add(1);
                while (!go.load()) std::this_thread::yield();
                seen[i] = &CamCfgDevManager::GetInstance();
            }));
        }
        // Released together once every caller is waiting at the line.
        while (ready.load() < kCallers) std::this_thread::yield();
        go.store(true);
    }

    const std::vector<LogLine> lines = LogCapture::Get().linesOf(kTag);
    ASSERT_GE(lines.size(), 2u);
    // The others wait for the construction to finish before they trace.
    EXPECT_EQ(lines[0], kConstructorEnter);
    EXPECT_EQ(lines[1], kConstructorLeave);
    EXPECT_EQ(Count(lines, kConstructorEnter), 1u);
    EXPECT_EQ(Count(lines, kConstructorLeave), 1u);
    EXPECT_EQ(Count(lines, kAccessorEnter), kCallers);
    EXPECT_EQ(Count(lines, kAccessorLeave), kCallers);
    EXPECT_EQ(lines.size(), 2 + 2 * kCallers);
    for (CamCfgDevManager* instance : seen) EXPECT_EQ(instance, seen[0]);
    EXPECT_NE(seen[0], nullptr);
}

}  // namespace
}  // namespace camcfg::test
