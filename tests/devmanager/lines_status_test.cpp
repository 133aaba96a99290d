// The DTOF status traces as a log sink sees them, when the sink calls the
// server from inside one (lines_child read-status-in-its-trace and
// set-status-in-its-trace). A trace written under the status lock makes that
// call hang, and the case fails on the time limit.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LinesRun.h"

namespace camcfg::test::lines {
namespace {

// Every record but the one that names the first trace (its value depends on
// which writer came first).
std::vector<std::string> Summary(const std::vector<std::string>& printed) {
    std::vector<std::string> summary;
    for (const std::string& record : printed) {
        if (record.rfind("first trace: ", 0) != 0) summary.push_back(record);
    }
    return summary;
}

// Eight writers of 50 stores each, two readers. Inside each trace the status
// is the traced value: the next store waits for this line. Each writer's
// traces come in the order of its stores, and the last trace is the status
// that stays.
TEST(LinesStatusTest, InsideEachTraceGetDTOStatusReturnsTheTracedValue) {
    const ProgramRun run = RunLinesChild("read-status-in-its-trace");
    ASSERT_TRUE(run.ended) << "hung; it printed:" << Printed(run.lines);
    EXPECT_EQ(run.exitCode, 0) << Printed(run.lines);
    EXPECT_EQ(Summary(run.lines), (std::vector<std::string>{
                                      "traces: 400",
                                      "GetDTOStatus in a trace returned another value: 0",
                                      "traces out of their writer's order: 0",
                                      "the last trace is the status: yes",
                                      "reads of a value never stored: 0",
                                  }));
}

// Inside the trace of 1 another thread stores 3 (it waits for that line's
// turn) and the sink stores 2 itself: the nested store does not wait for its
// own thread's line, and the traces come in the order of the stores.
TEST(LinesStatusTest, AStoreFromInsideATraceIsTracedBeforeTheStoreThatWaits) {
    const ProgramRun run = RunLinesChild("set-status-in-its-trace");
    ASSERT_TRUE(run.ended) << "hung; it printed:" << Printed(run.lines);
    EXPECT_EQ(run.exitCode, 0) << Printed(run.lines);
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "main: S SetDTOStatus: enter, line: 101",
                             "main: S SetDTOStatus: cur dtof status 1",
                             "other: S SetDTOStatus: enter, line: 101",
                             "the other store waits",
                             "main: S SetDTOStatus: enter, line: 101",
                             "main: S SetDTOStatus: cur dtof status 2",
                             "the nested store returned",
                             "other: S SetDTOStatus: cur dtof status 3",
                             "status: 3",
                         }));
}

}  // namespace
}  // namespace camcfg::test::lines
