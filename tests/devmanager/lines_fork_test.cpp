// A fork() inside every line of an ordinary session (lines_child
// fork-on-every-line). The library's fork handler takes every library lock
// first, so a line written while its thread holds one never gets its fork and
// the child hangs there: the case then names that line.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LinesRun.h"

namespace camcfg::test::lines {
namespace {

// What the child printed, sorted out.
struct ForkedSession {
    // "<main|other>: <M|S> <text>", in the order written.
    std::vector<std::string> lines;
    // Those of them whose fork never completed.
    std::vector<std::string> unforked;
    // Every other record: failed forks, failed steps, the end.
    std::vector<std::string> rest;
};

ForkedSession Parse(const std::vector<std::string>& printed) {
    std::map<int, std::string> lines;
    std::set<int> forked;
    ForkedSession session;
    for (const std::string& record : printed) {
        std::istringstream in(record);
        std::string word;
        int n = -1;
        in >> word >> n;
        if (word == "line" && n >= 0 && in.get() == ' ') {
            std::getline(in, lines[n]);
        } else if (word == "forked" && n >= 0 && in.peek() == EOF) {
            forked.insert(n);
        } else {
            session.rest.push_back(record);
        }
    }
    for (const auto& [n, line] : lines) {
        session.lines.push_back(line);
        if (forked.count(n) == 0) session.unforked.push_back(line);
    }
    return session;
}

// The lines of one thread, without its label.
std::vector<std::string> LinesOf(const ForkedSession& session, const std::string& thread) {
    std::vector<std::string> of;
    const std::string label = thread + ": ";
    for (const std::string& line : session.lines) {
        if (line.rfind(label, 0) == 0) of.push_back(line.substr(label.size()));
    }
    return of;
}

// Whether `expected` appears in `lines` in this order, others in between.
::testing::AssertionResult InOrder(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& expected) {
    auto at = lines.begin();
    for (const std::string& line : expected) {
        at = std::find(at, lines.end(), line);
        if (at == lines.end())
            return ::testing::AssertionFailure()
                   << "\"" << line
                   << "\" is missing after the lines before it in:" << Printed(lines);
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// Every step of the session on the main thread, down to the destructor's
// teardown at exit.
const std::vector<std::string> kMainSteps = {
    // GetInstance builds the manager.
    "M CamCfgDevManager: enter", "M CamCfgDevManager: leav", "M GetInstance: enter",
    "M GetInstance: leva", "S RegisterCsiPhyStatusCb: enter, line: 67",
    // The server's Init: the manager's, then the relay's registration.
    "S Init: enter", "M Init: enter", "M OpenDevice: leva", "M StartEventLoopThread: enter",
    "M StartEventLoopThread: leva", "M Init: leva", "M RegisterClient: enter",
    "M RegisterClient: leav", "S Init: leav",
    // A client of 0x1002 and its request.
    "M RegisterClient: enter", "M RegisterClient: leav", "M UnRegisterClient: enter",
    "M UnRegisterClient: leav",
    // The DTOF callback, replaced, and the CSI PHY status callback replaced.
    "S RegisterDTofstatusCb: enter, line: 89", "S NotifyDTOFMessage: enter",
    "S NotifyDTOFMessage: leav", "S RegisterDTofstatusCb: enter, line: 89",
    "S NotifyDTOFMessage: enter", "S NotifyDTOFMessage: leav",
    "S RegisterCsiPhyStatusCb: enter, line: 67",
    // The DTOF status, valid and not.
    "S SetDTOStatus: enter, line: 101", "S SetDTOStatus: cur dtof status 2",
    "S SetDTOStatus: enter, line: 101", "S SetDTOStatus: invalid input params",
    "S SetDTOStatus: cur dtof status 9",
    // The manager's UnInit while the relay is registered.
    "M UnInit: enter", "M no need to uninit CamCfgDevManager",
    // The server's UnInit.
    "S UnInit: enter", "M UnRegisterClient: enter", "M UnRegisterClient: leav", "M UnInit: enter",
    "M UnInitInner: enter", "M StopEventLoopThread: enter", "M StopEventLoopThread: leva",
    "M UnInitInner: leva", "S UnInit: leav",
    // The manager's Init and UnInit, and an Init again.
    "M Init: enter", "M Init: leva", "M UnInit: enter", "M UnInitInner: enter",
    "M UnInitInner: leva", "M Init: enter", "M Init: leva",
    // Process exit.
    "M ~CamCfgDevManager: enter", "M UnInitInner: enter", "M StopEventLoopThread: enter",
    "M StopEventLoopThread: leva", "M UnInitInner: leva", "M ~CamCfgDevManager: leav"};

// What the event-loop threads wrote: the three loops run one after another.
const std::vector<std::string> kLoopSteps = {
    "M Run: enter", "M OnRequest: kind=0x1004", "M GetCamStatus: camStatus: 2",
    "S notifyMessage: enter", "S notifyMessage: leav", "M OnRequest: kind=0x1002",
    "M GetCamStatus: camStatus: 3", "M OnRequest: kind=0x1004", "S notifyMessage: enter",
    "S notifyMessage: leav", "M Run: result: -1 exit Run",
    // The manager's own Init, then the last one, stopped at exit.
    "M Run: enter", "M Run: result: -1 exit Run", "M Run: enter", "M Run: result: -1 exit Run"};

TEST(LinesForkTest, EveryLineOfASessionIsWrittenWithNoLibraryLockHeld) {
    // A session takes milliseconds; a fork is slow under qemu and the
    // sanitizers.
    const ProgramRun run = RunLinesChild("fork-on-every-line", 3 * kWaitBound);
    const ForkedSession session = Parse(run.lines);
    ASSERT_TRUE(run.ended) << "the child hung in the fork inside:" << Printed(session.unforked)
                           << "\nits other records:" << Printed(session.rest);
    EXPECT_TRUE(run.exited) << "killed by a signal; its last lines:" << Printed(session.lines);
    EXPECT_EQ(run.exitCode, 0) << Printed(session.rest);
    EXPECT_EQ(session.unforked, std::vector<std::string>{});
    // Every line the sink saw got its fork, the destructor's lines included.
    const std::string count = std::to_string(session.lines.size());
    EXPECT_EQ(session.rest,
              std::vector<std::string>{"end: " + count + " lines, " + count + " forks"});
    EXPECT_TRUE(InOrder(LinesOf(session, "main"), kMainSteps));
    EXPECT_TRUE(InOrder(LinesOf(session, "other"), kLoopSteps));
}

}  // namespace
}  // namespace camcfg::test::lines
