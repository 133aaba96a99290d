// The manager's destructor at process exit, in a client process of its own
// (lifecycle_exit_child) that ends while the manager serves.
#include <algorithm>
#include <string>
#include <vector>

#include "CfgDevProtocol.h"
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
    ASSERT_TRUE(run.ended) << "the child did not end; it printed:" << Printed(run.lines);
    EXPECT_TRUE(run.exited) << "killed by a signal; it printed:" << Printed(run.lines);
    EXPECT_EQ(run.exitCode, 0) << "it printed:" << Printed(run.lines);

    const int fd = OpenedFdOf(run.lines);
    ASSERT_GE(fd, 0) << "the child's manager did not open the device:" << Printed(run.lines);
    // A thread cannot join itself: from the callback the loop is left to end
    // on its own, and the process ends before it does.
    const std::vector<std::string> stop =
            c.fromCallback
                    ? StopSteps({Error("StopEventLoopThread: called on the event loop thread, not waiting for it")})
                    : StopSteps(WokenLoopEnd());
    EXPECT_EQ(FromDestructor(run.lines),
              Concat({{Info("~CamCfgDevManager: enter"), Info("UnInitInner: enter")}, stop, CloseSteps(fd),
                      {Info("UnInitInner: leva"), Info("~CamCfgDevManager: leav")}}));
}

INSTANTIATE_TEST_SUITE_P(LifecycleExits, ProcessExitTest,
                         ::testing::Values(ExitCase{"Exit", "exit-while-serving", false},
                                           ExitCase{"ReturnFromMain", "return-while-serving", false},
                                           ExitCase{"ReturnWithClientRegistered", "return-with-client", false},
                                           ExitCase{"ExitInCallback", "exit-in-callback", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Everything after the manager's teardown at exit.
std::vector<std::string> AfterDestructor(const std::vector<std::string>& steps) {
    const auto end = std::find(steps.begin(), steps.end(), Info("~CamCfgDevManager: leav"));
    return end == steps.end() ? std::vector<std::string>{} : std::vector<std::string>{end + 1, steps.end()};
}

std::string Server(const std::string& text) {
    return std::string(kServerPrefix) + text;
}

// Calls that reach the library after its singletons were torn down at exit,
// from the destructor of a client's global object: each is refused or does
// nothing, and touches neither freed memory nor the device.
struct LateCallCase {
    const char* name;
    const char* scenario;
    std::vector<std::string> after;
    friend void PrintTo(const LateCallCase& c, std::ostream* os) { *os << c.name; }
};

const LateCallCase kLateCalls[] = {
        {"ServerUnInit",
         "uninit-from-global-destructor",
         {"global destructor", Info(Server("UnInit: enter")), Info("GetInstance: enter"),
          Info("GetInstance: leva"), Info("UnRegisterClient: enter"), Info("UnRegisterClient: leav"),
          Info("UnInit: enter"), Info("UnInitInner: enter"),
          Error("UnInitInner: CamCfgDevManager has not construct!"), Info(Server("UnInit: leav"))}},
        {"EveryManagerCall",
         "manager-calls-from-global-destructor",
         {"global destructor", Info("GetInstance: enter"), Info("GetInstance: leva"), Info("Init: enter"),
          Error("Init: CamCfgDevManager has not construct!"), Info("RegisterClient: enter"),
          Error("RegisterClient: CamCfgDevManager has not construct!"),
          Error("OpenDevice: CamCfgDevManager has not construct!"), Info("StartEventLoopThread: enter"),
          Error("StartEventLoopThread: device not open, no event loop started"), Info("UnRegisterClient: enter"),
          Info("UnRegisterClient: leav"), Info("UnInit: enter"), Info("UnInitInner: enter"),
          Error("UnInitInner: CamCfgDevManager has not construct!")}},
        {"ServerCallbacksAfterTheTeardown",
         "server-calls-from-global-destructor",
         {"global destructor", Info(Server("RegisterCsiPhyStatusCb: enter, line: 67")),
          Info(Server("notifyMessage: enter")), Info(Server("notifyMessage: leav")),
          Info(Server("RegisterDTofstatusCb: enter, line: 89")), Info(Server("NotifyDTOFMessage: enter")),
          Info(Server("NotifyDTOFMessage: leav"))}},
};

class LateCallTest : public ::testing::TestWithParam<LateCallCase> {};

TEST_P(LateCallTest, IsRefusedWithoutTouchingFreedStateOrTheDevice) {
    const ChildRun run = RunExitChild(GetParam().scenario);
    ASSERT_TRUE(run.ended) << "the child did not end; it printed:" << Printed(run.lines);
    EXPECT_TRUE(run.exited) << "killed by a signal; it printed:" << Printed(run.lines);
    EXPECT_EQ(run.exitCode, 0) << "it printed:" << Printed(run.lines);
    EXPECT_EQ(AfterDestructor(run.lines), GetParam().after) << "it printed:" << Printed(run.lines);
}

INSTANTIATE_TEST_SUITE_P(LifecycleExits, LateCallTest, ::testing::ValuesIn(kLateCalls),
                         [](const auto& info) { return std::string(info.param.name); });

// The manager, built first, outlives the server at exit and serves a CSI PHY
// status request that comes in between: the relay must not reach the torn-down
// server or its client's callback.
TEST(ProcessExitOrderTest, ARequestAfterTheServerIsGoneIsAnsweredButRelayedToNobody) {
    const ChildRun run = RunExitChild("manager-built-before-server");
    ASSERT_TRUE(run.ended) << "the child did not end; it printed:" << Printed(run.lines);
    EXPECT_TRUE(run.exited) << "killed by a signal; it printed:" << Printed(run.lines);
    EXPECT_EQ(run.exitCode, 0) << "it printed:" << Printed(run.lines);

    const auto request = std::find(run.lines.begin(), run.lines.end(), "request at exit");
    ASSERT_NE(request, run.lines.end()) << Printed(run.lines);
    const std::vector<std::string> atExit{request, run.lines.end()};
    const int fd = OpenedFdOf(run.lines);
    EXPECT_NE(std::find(atExit.begin(), atExit.end(), IoctlStep(CFGDEV_IOC_ACK_REQ, fd)), atExit.end())
            << "the request was not answered:" << Printed(atExit);
    for (const std::string& step : atExit) {
        EXPECT_EQ(step.find("notifyMessage"), std::string::npos) << "relayed to the server: " << step;
        EXPECT_NE(step, "CSI PHY status callback") << "relayed to the client";
    }
    EXPECT_EQ(FromDestructor(atExit).front(), Info("~CamCfgDevManager: enter"));
}

// The exit teardown while another thread's UnInit waits for the loop, which
// runs a callback: exit waits for no client code, so it leaves the teardown to
// that UnInit (which may or may not finish before the process ends).
TEST(ProcessExitRaceTest, TheTeardownLeavesItToAnUnInitWhoseLoopRunsACallback) {
    const ChildRun run = RunExitChild("exit-while-uninit-joins");
    ASSERT_TRUE(run.ended) << "the child did not end; it printed:" << Printed(run.lines);
    EXPECT_TRUE(run.exited) << "killed by a signal; it printed:" << Printed(run.lines);
    EXPECT_EQ(run.exitCode, 0) << "it printed:" << Printed(run.lines);
    // The exiting thread's own lines, in order; the UnInit thread's may come
    // between them.
    const std::vector<std::string> exits{
            Info("~CamCfgDevManager: enter"), Info("UnInitInner: enter"),
            Info("UnInitInner: a teardown under way on another thread finishes without this one at exit"),
            Info("~CamCfgDevManager: leav")};
    std::vector<std::string> seen;
    for (const std::string& step : FromDestructor(run.lines)) {
        if (seen.size() < exits.size() && step == exits[seen.size()]) seen.push_back(step);
    }
    EXPECT_EQ(seen, exits) << Printed(run.lines);
}

// Threads that call both singletons while the process exits: the process
// exits normally, and no registration or Init gets through after the
// teardown.
TEST(ProcessExitRaceTest, CallsRacingTheTeardownAreOrderedAgainstIt) {
    const ChildRun run = RunExitChild("exit-while-threads-call");
    ASSERT_TRUE(run.ended) << "the child did not end";
    EXPECT_TRUE(run.exited) << "killed by a signal";
    EXPECT_EQ(run.exitCode, 0);
    const auto end = std::find(run.lines.begin(), run.lines.end(), Info("~CamCfgDevManager: leav"));
    ASSERT_NE(end, run.lines.end());
    const std::vector<std::string> before{run.lines.begin(), end};
    const std::vector<std::string> after = AfterDestructor(run.lines);
    // The lines are written with no lock held, so a registration that was
    // stored before the teardown may write its leave line after the
    // destructor's. One registering thread: at most the one registration it
    // had begun before that line and not yet ended ends after it; every one
    // begun later is refused.
    const auto count = [](const std::vector<std::string>& lines, const std::string& line) {
        return std::count(lines.begin(), lines.end(), line);
    };
    const auto pending = count(before, Info("RegisterClient: enter")) - count(before, Info("RegisterClient: leav")) -
                         count(before, Error("RegisterClient: CamCfgDevManager has not construct!"));
    EXPECT_LE(count(after, Info("RegisterClient: leav")), pending)
            << "a registration begun after the teardown was stored";
    for (const std::string& step : after) {
        EXPECT_EQ(step.find("success open device"), std::string::npos) << "Init opened after the teardown";
    }
}

TEST(ProcessSignalTest, ASigtermThatTheDaemonBlocksReachesTheDaemon) {
    const ChildRun run = RunExitChild("sigterm-to-daemon");
    ASSERT_TRUE(run.ended) << "the child did not end; it printed:" << Printed(run.lines);
    EXPECT_TRUE(run.exited) << "killed by a signal; it printed:" << Printed(run.lines);
    EXPECT_EQ(run.exitCode, 0) << "it printed:" << Printed(run.lines);
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "daemon read SIGTERM"), run.lines.end());
}

}  // namespace
}  // namespace camcfg::test::lifecycle
