// The manager's destructor at process exit, in a client process of its own
// (lifecycle_exit_child) that ends while the manager serves.
#include <algorithm>
#include <string>
#include <vector>

#include "LifecycleFixture.h"

namespace camcfg::test::lifecycle {
namespace {

const std::string kOpenedPrefix = Info("OpenDevice: success open device, fd = ");

// The descriptor the child's manager opened, from its open trace.
int OpenedFdOf(const std::vector<std::string>& steps) {
    for (const std::string& step : steps) {
        if (step.rfind(kOpenedPrefix, 0) == 0) return std::stoi(step.substr(kOpenedPrefix.size()));
    }
    return -1;
}

// Everything from the destructor's first line on.
std::vector<std::string> FromDestructor(const std::vector<std::string>& steps) {
    const auto start = std::find(steps.begin(), steps.end(), Info("~CamCfgDevManager: enter"));
    return {start, steps.end()};
}

std::string Printed(const std::vector<std::string>& steps) {
    std::string text;
    for (const std::string& step : steps) text += "\n  " + step;
    return text;
}

struct ExitCase {
    const char* name;
    const char* scenario;
    // The process ends from a client callback, on the loop thread itself.
    bool fromCallback;
    friend void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }
};

class ProcessExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ProcessExitTest, TheDestructorTearsDownAndTheProcessExitsCleanly) {
    const ExitCase& c = GetParam();
    const ChildRun run = RunExitChild(c.scenario);
    ASSERT_TRUE(run.ended) << "the child did not end; it printed:" << Printed(run.steps);
    EXPECT_TRUE(run.exited) << "killed by a signal; it printed:" << Printed(run.steps);
    EXPECT_EQ(run.exitCode, 0) << "it printed:" << Printed(run.steps);

    const int fd = OpenedFdOf(run.steps);
    ASSERT_GE(fd, 0) << "the child's manager did not open the device:" << Printed(run.steps);
    // A thread cannot join itself: from the callback the loop is left to end
    // on its own, and the process ends before it does.
    const std::vector<std::string> stop =
            c.fromCallback
                    ? StopSteps({Error("StopEventLoopThread: called on the event loop thread, not waiting for it")})
                    : StopSteps(WokenLoopEnd());
    EXPECT_EQ(FromDestructor(run.steps),
              Concat({{Info("~CamCfgDevManager: enter"), Info("UnInitInner: enter")}, stop, CloseSteps(fd),
                      {Info("UnInitInner: leva"), Info("~CamCfgDevManager: leav")}}));
}

INSTANTIATE_TEST_SUITE_P(LifecycleExits, ProcessExitTest,
                         ::testing::Values(ExitCase{"Exit", "exit-while-serving", false},
                                           ExitCase{"ReturnFromMain", "return-while-serving", false},
                                           ExitCase{"ReturnWithClientRegistered", "return-with-client", false},
                                           ExitCase{"ExitInCallback", "exit-in-callback", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace camcfg::test::lifecycle
