// The event loop sleeps while the device has nothing for it: its thread runs
// no code and is never switched in.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ScenarioFixture.h"
#include "ThreadState.h"

namespace camcfg::test {
namespace {

// How long the loop is watched; not a bound on anything.
constexpr std::chrono::milliseconds kIdleInterval{500};

struct ThreadUsage {
    unsigned long long cpuTicks = 0;  // utime + stime
    unsigned long long switches = 0;  // voluntary + involuntary
    bool read = false;

    friend bool operator==(const ThreadUsage& a, const ThreadUsage& b) {
        return a.cpuTicks == b.cpuTicks && a.switches == b.switches;
    }
};

std::ostream& operator<<(std::ostream& os, const ThreadUsage& u) {
    return os << u.cpuTicks << " ticks, " << u.switches << " switches";
}

ThreadUsage UsageOf(pid_t tid) {
    const std::string dir = "/proc/self/task/" + std::to_string(tid);
    ThreadUsage usage;
    std::ifstream statFile(dir + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends at the last ')': state is
    // field 3, utime 14, stime 15.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return usage;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) utime = std::stoull(field);
        if (n == 15) stime = std::stoull(field);
    }
    usage.cpuTicks = utime + stime;
    std::ifstream status(dir + "/status");
    std::string key;
    unsigned long long value = 0;
    while (status >> key) {
        if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
            status >> value;
            usage.switches += value;
        }
    }
    usage.read = true;
    return usage;
}

TEST_P(IdleScenario, TheWaitingLoopThreadUsesNoCpu) {
    startServing();
    // The loop thread is the one that dequeues.
    serve(PatternedEvent(PatternedRequest(0x1003, 0x61)));
    const std::vector<DeviceCall> dequeues = driver().ioctlsOf(VIDIOC_DQEVENT);
    ASSERT_EQ(dequeues.size(), 1u);
    const pid_t loop = dequeues[0].thread;
    ASSERT_TRUE(driver().waitIdle());
    // Idle may be reported just before the thread is inside the wait.
    for (size_t i = 0; i < 1000 && !ThreadWaitsInEpoll(loop); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(ThreadWaitsInEpoll(loop)) << "the loop thread does not wait for the device";

    const ThreadUsage before = UsageOf(loop);
    std::this_thread::sleep_for(kIdleInterval);
    const ThreadUsage after = UsageOf(loop);
    ASSERT_TRUE(before.read && after.read) << "no thread " << loop;
    EXPECT_EQ(after, before) << "the waiting loop thread ran";
}

}  // namespace
}  // namespace camcfg::test
