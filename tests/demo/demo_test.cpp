// The demo (bash tools/demo.sh), run exactly as the script runs it: the client
// CamCfgDemo with the fake driver and the scripted driver session preloaded.
// The report is the front page's first impression of the library, and each line
// is built from what the driver and the client really saw, so a fault in the
// library, the client or the session shows here.
#include <android/log.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "DemoRun.h"
#include "LogCapture.h"
#include "WaitBound.h"

namespace camcfg::test {
namespace {

// The session bounds each of its own waits by kWaitBound; this only keeps a
// hanging demo from hanging the test.
constexpr auto kDemoBound = 12 * kWaitBound;

// The function-local static runs the demo at the first call and keeps the result, so the tests in
// one process read the same run and a failed run is not tried again.
const DemoRun& Demo() {
    static const DemoRun run = RunDemo(CAMCFG_DEMO_COMMAND, kDemoBound);
    return run;
}

// Strips spaces only, at both ends, and leaves inner ones: "  a b " becomes "a b". A string of
// nothing but spaces comes back empty, since the first erase removes it all and the second then
// has nothing to do.
std::string Trimmed(std::string text) {
    const auto notBlank = [](char c) { return c != ' '; };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notBlank));
    // base() of the reverse iterator points just past the last non-blank character, which is where
    // the trailing blanks start.
    text.erase(std::find_if(text.rbegin(), text.rend(), notBlank).base(), text.end());
    return text;
}

// "N. what -> library -> client" split into its trimmed columns.
std::vector<std::string> Columns(const std::string& line) {
    std::vector<std::string> columns;
    // The first ". " ends the step number, so a later one stays in its column. The line must
    // contain one: stepLines() hands out lines of the form "N. ...".
    size_t from = line.find(". ") + 2;
    // Each arrow closes a column and the search resumes behind its four characters. "4. a -> b ->
    // c" yields "a" and "b" here, and "c" is left for the push after the loop.
    for (size_t arrow; (arrow = line.find(" -> ", from)) != std::string::npos; from = arrow + 4) {
        columns.push_back(Trimmed(line.substr(from, arrow - from)));
    }
    columns.push_back(Trimmed(line.substr(from)));
    return columns;
}

// These fill a LogLine in the order priority, tag, text. The texts have to match the log letter
// for letter, so spellings such as "leav" and "leva" must stay as they are.
LogLine Info(const char* tag, const char* text) { return {ANDROID_LOG_INFO, tag, text}; }
LogLine Error(const char* tag, const char* text) { return {ANDROID_LOG_ERROR, tag, text}; }

// Returns the first match, or null when there is none. The pointer leads into `log`, so the caller
// has to keep that vector in a variable for as long as it uses the result.
const ThreadtimeLine* FindLine(const std::vector<ThreadtimeLine>& log, const LogLine& wanted) {
    const auto it = std::find_if(log.begin(), log.end(), [&](const ThreadtimeLine& l) { return l.line == wanted; });
    return it == log.end() ? nullptr : &*it;
}

class DemoTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so the tests below may take
    // it that the demo started and ended by itself.
    void SetUp() override {
        // -1 is the pid a DemoRun has until it is given another.
        ASSERT_NE(Demo().pid, -1) << Demo().err;
        ASSERT_TRUE(Demo().finished) << "the demo did not end by itself; it printed:\n" << Demo().out << Demo().err;
    }
};

TEST_F(DemoTest, EndsWithStatusZeroAndWritesNothingToStderr) {
    // exitCode stays -1 unless the demo exited normally, so an end by a signal fails here too.
    EXPECT_EQ(Demo().exitCode, 0) << Demo().out << Demo().err;
    // Every log line goes to the session's log, none to liblog's stderr logger.
    EXPECT_EQ(Demo().err, "");
}

TEST_F(DemoTest, ReportsEightStepsInOrderThenStopsTheClient) {
    const std::vector<std::string> steps = Demo().stepLines();
    // Fatal, with the whole output shown, because a wrong count would make the numbering checks
    // below misleading.
    ASSERT_EQ(steps.size(), 8u) << Demo().out;
    for (size_t i = 0; i < steps.size(); ++i) {
        // rfind with position 0 can match only at the start of the string, so this is a prefix
        // test: for i = 0 the line must begin with "1. ".
        EXPECT_EQ(steps[i].rfind(std::to_string(i + 1) + ". ", 0), 0u) << steps[i];
        EXPECT_EQ(steps[i].find("did not finish"), std::string::npos) << steps[i];
    }
    std::vector<std::string> report = Demo().reportLines();
    // Blank lines go first, so that back() below is the last line with text in it.
    report.erase(std::remove(report.begin(), report.end(), ""), report.end());
    const std::string stop = "Session over: SIGTERM to CamCfgDemo (pid " + std::to_string(Demo().pid) + ")";
    ASSERT_FALSE(report.empty());
    // Only the beginning is compared; whatever the demo prints after the pid is left open.
    EXPECT_EQ(report.back().rfind(stop, 0), 0u) << report.back();
}

TEST_F(DemoTest, ExplainsTheIoctlsItNames) {
    std::string report;
    // Joined with a space, a legend that the report breaks between two words at a line end is
    // still found as one string.
    for (const std::string& line : Demo().reportLines()) report += line + " ";
    for (const char* legend : {"GET_CAM_STATUS is CFGDEV_IOC_GET_CAM_STATUS (0xC08841E2)",
                               "GET_CSI_PHY_STATUS is CFGDEV_IOC_GET_CSI_PHY_STATUS (0xC08841E3)",
                               "CFGDEV_IOC_ACK_REQ (0x408841E0)"}) {
        EXPECT_NE(report.find(legend), std::string::npos) << legend << " missing from:\n" << report;
    }
}

// The three columns of one report line, as Columns() returns them: trimmed, and without " -> "
// inside. A failed status read shows as -1 in the library's column but as 4294967295 in the
// client's, because the callback's status is a uint32_t.
struct StepCase {
    const char* what;
    const char* library;
    const char* client;
};

// The library's answer and the client's view of each step.
constexpr std::array<StepCase, 8> kSteps{{
        {R"(CSI PHY status request (kind 0x1004), reply "7")",
         "GET_CSI_PHY_STATUS returned 0; result 0, acknowledged", "CSI PHY status callback: (7, 0)"},
        {R"(camera status request (kind 0x1002), reply "3")",
         "GET_CAM_STATUS returned 0; result 0, acknowledged", "no client callback"},
        {"request of the unserved kind 0x1003", "no status ioctl; result -22, acknowledged", "no client callback"},
        {"event id 1, not a request", "no status ioctl; result -22, acknowledged", "no client callback"},
        {R"(CSI PHY status request, no ack wanted, reply "5")", "GET_CSI_PHY_STATUS returned 0; not acknowledged",
         "CSI PHY status callback: (5, 0)"},
        {"CSI PHY status request, status read fails",
         "GET_CSI_PHY_STATUS returned -1 (EIO); result -1, acknowledged", "CSI PHY status callback: (4294967295, 0)"},
        {"DTOF party: SetDTOStatus(2)", "GetDTOStatus() returned 2; no device call", "no client callback"},
        {"DTOF party: NotifyDTOFMessage(9)", "no device call", "DTOF status callback: 9"},
}};

// DemoTest brings the SetUp() checks and WithParamInterface brings GetParam(), here an index into
// kSteps.
class DemoStepTest : public DemoTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(DemoStepTest, ReportsWhatTheDriverAndTheClientSaw) {
    const size_t index = GetParam();
    const std::vector<std::string> steps = Demo().stepLines();
    // Guards steps[index]: when the report is too short, the missing steps fail with the output
    // instead of reading past the end.
    ASSERT_LT(index, steps.size()) << Demo().out;
    const StepCase& expected = kSteps[index];
    // Whole vectors are compared, so a missing or an extra column fails as well as a wrong text.
    EXPECT_EQ(Columns(steps[index]), (std::vector<std::string>{expected.what, expected.library, expected.client}))
            << steps[index];
}

// Range leaves out its end, so the indexes are 0 to 7; the name adds one, which makes Step1 to
// Step8 agree with the numbers in the report.
INSTANTIATE_TEST_SUITE_P(Steps, DemoStepTest, ::testing::Range<size_t>(0, kSteps.size()),
                         [](const auto& info) { return "Step" + std::to_string(info.param + 1); });

TEST_F(DemoTest, PrintsTheWholeLogOfTheProcessInThreadtimeFormat) {
    const std::vector<ThreadtimeLine> log = Demo().logLines();
    ASSERT_FALSE(log.empty()) << Demo().out;
    for (const ThreadtimeLine& line : log) {
        // logLines() marks a line it could not parse with priority 0 and keeps the raw text.
        // Fatal, since such a line has no pid worth comparing.
        ASSERT_NE(line.line.priority, 0) << "not in threadtime format: " << line.line.text;
        EXPECT_EQ(line.pid, Demo().pid) << line.line;
    }
    // Printed at exit, after the library's static destructors have logged.
    EXPECT_EQ(log.back().line, Info("CamCfgDevManager", "~CamCfgDevManager: leav"));
}

// The order follows the nesting of the calls: the server's Init and UnInit log "enter", call the
// manager, and log "leav" after it. The 67 and 89 are the fixed constants of TraceLines.h, not
// positions in the sources.
TEST_F(DemoTest, LogShowsTheLibraryServingEachStepAndShuttingDown) {
    EXPECT_TRUE(ContainsInOrder(
            Demo().logOnly(),
            {
                    Info("CamCfgServer", "RegisterCsiPhyStatusCb: enter, line: 67"),
                    Info("CamCfgServer", "RegisterDTofstatusCb: enter, line: 89"),
                    Info("CamCfgServer", "Init: enter"),
                    Info("CamCfgDevManager", "Init: enter"),
                    Info("CamCfgDevManager", "RegisterClient: leav"),
                    Info("CamCfgServer", "Init: leav"),
                    Info("CamCfgDevManager", "GetCamStatus: camStatus: 7"),
                    Info("CamCfgDemo", "CSI PHY status callback: (7, 0)"),
                    Info("CamCfgDevManager", "GetCamStatus: camStatus: 3"),
                    Error("CamCfgDevManager", "OnRequest: invalid request kind(0x1003)"),
                    Error("CamCfgDevManager", "handleEvent: invalid event id(1)"),
                    Info("CamCfgDevManager", "GetCamStatus: camStatus: 5"),
                    Info("CamCfgDemo", "CSI PHY status callback: (5, 0)"),
                    Error("CamCfgDevManager", "GetCamStatus: failed to get thermal guarding command."),
                    Error("CamCfgDevManager", "GetCamStatus: errno=5 (EIO)"),
                    Info("CamCfgDemo", "CSI PHY status callback: (4294967295, 0)"),
                    Info("CamCfgServer", "SetDTOStatus: cur dtof status 2"),
                    Info("CamCfgDemo", "DTOF status callback: 9"),
                    Info("CamCfgDemo", "stopping on signal 15"),
                    Info("CamCfgServer", "UnInit: enter"),
                    Info("CamCfgDevManager", "UnInitInner: leva"),
                    Info("CamCfgServer", "UnInit: leav"),
                    Info("CamCfgDevManager", "~CamCfgDevManager: leav"),
            }));
}

TEST_F(DemoTest, CallbacksRunOnTheThreadsTheLibraryNames) {
    // Kept in a local because logLines() returns by value and the pointers below lead into it.
    const std::vector<ThreadtimeLine> log = Demo().logLines();
    const ThreadtimeLine* init = FindLine(log, Info("CamCfgServer", "Init: enter"));
    // Logged at debug priority, unlike the others, so Info() would not match it. Its tid stands
    // for the event-loop thread in the checks below.
    const ThreadtimeLine* loop = FindLine(log, {ANDROID_LOG_DEBUG, "CamCfgDevManager", "Run: enter"});
    const ThreadtimeLine* csi = FindLine(log, Info("CamCfgDemo", "CSI PHY status callback: (7, 0)"));
    const ThreadtimeLine* dtofParty = FindLine(log, Info("CamCfgServer", "NotifyDTOFMessage: enter"));
    const ThreadtimeLine* dtof = FindLine(log, Info("CamCfgDemo", "DTOF status callback: 9"));
    // Fatal, because each of the five is dereferenced below.
    ASSERT_TRUE(init && loop && csi && dtofParty && dtof) << Demo().out;

    // On Linux a process's main thread has a tid equal to the pid.
    EXPECT_EQ(init->tid, Demo().pid);  // the client's main thread
    EXPECT_NE(loop->tid, init->tid);
    EXPECT_EQ(csi->tid, loop->tid);  // on the event-loop thread
    // The server's notify() calls the callable directly, without handing it to another thread, so
    // the callback logs the same tid as "NotifyDTOFMessage: enter".
    EXPECT_EQ(dtof->tid, dtofParty->tid);  // on the thread that calls NotifyDTOFMessage
    // With the next check, this shows that the DTOF message came from a third thread, neither the
    // event loop nor the main thread; otherwise the equality above would say little.
    EXPECT_NE(dtof->tid, loop->tid);
    EXPECT_NE(dtof->tid, init->tid);
}

}  // namespace
}  // namespace camcfg::test
