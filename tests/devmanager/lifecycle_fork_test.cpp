// A child of fork() shares the parent's open device (and its subscription) and
// the Looper's epoll set. Whatever the child does with the library, by
// UnInit or by ending with exit(), the parent goes on being served.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "LifecycleFixture.h"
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

INSTANTIATE_TEST_SUITE_P(Forks, ForkTest,
                         ::testing::Values(ForkCase{"ChildUnInits", true}, ForkCase{"ChildExits", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace camcfg::test::lifecycle
