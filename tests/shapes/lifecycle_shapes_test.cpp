// Process shapes that once hung or spun, each run in fresh processes of
// lifecycle_shapes_child under a time limit: a hang or a spin fails its case
// and nothing else, and the case says how many runs (or forked children) were
// stuck.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProgram.h"

namespace {

using camcfg::test::Printed;
using camcfg::test::ProgramRun;

// Runs the child with `shape`; kills it once it outlives `limit`. Without the
// leak check for a child forked on the event-loop thread that calls exit():
// it would report what only the parent's other threads reach (the Looper in
// the main thread's thread-local storage): those threads do not exist in the
// child, so it is unreachable there, yet not lost.
ProgramRun RunShape(const std::string& shape, std::chrono::seconds limit, bool leakCheck = true) {
    if (leakCheck) return camcfg::test::RunProgram(CAMCFG_SHAPES_CHILD_PATH, shape, limit);
    camcfg::test::EnvironmentWithoutLeakCheck env;
    return camcfg::test::RunProgram(CAMCFG_SHAPES_CHILD_PATH, shape, limit, env.get());
}

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// The number printed after `prefix` on the last line that starts with it; -1
// when there is none.
long long NumberAfter(const std::vector<std::string>& lines, const std::string& prefix) {
    long long number = -1;
    for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) == 0) number = std::stoll(line.substr(prefix.size()));
    }
    return number;
}

// A stop of the event loop (UnInit, or the teardown at exit) while callbacks
// wait for each other or for threads that need the library's locks. Each run
// is a process; every one must end, exit 0, and print `line` `times` times.
struct StopCase {
    const char* name;
    const char* shape;
    int runs;
    const char* line;
    size_t times;
    friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

const StopCase kStopCases[] = {
    // Five Init/UnInit cycles per run.
    {"UnInitWhileALoopCallbackWaitsForADtofCallbackThatRegisters", "uninit-while-callbacks-wait", 4,
     "cycle: device closed", 5},
    {"ExitWhileALoopCallbackWaitsForADtofCallbackThatRegisters", "exit-while-callbacks-wait", 10,
     "M ~CamCfgDevManager: leav", 1},
    {"ExitWhileALoopCallbackWaitsForAWorkerThatUnregisters",
     "exit-while-a-callback-waits-for-a-worker", 10, "M ~CamCfgDevManager: leav", 1},
    {"ExitInADtofCallbackWhileALoopCallbackReplacesIt",
     "exit-in-a-dtof-callback-while-it-is-replaced", 10, "M ~CamCfgDevManager: leav", 1},
};

class StopShapeTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopShapeTest, EveryRunEndsAndTearsDown) {
    const StopCase& c = GetParam();
    int hung = 0;
    int wrong = 0;
    std::string firstWrong;
    for (int run = 0; run < c.runs; ++run) {
        const ProgramRun result = RunShape(c.shape, std::chrono::seconds(10));
        if (!result.ended) {
            ++hung;
            continue;
        }
        if (result.exitCode != 0 || Count(result.lines, c.line) != c.times) {
            if (wrong++ == 0)
                firstWrong = "exit code " + std::to_string(result.exitCode) + Printed(result.lines);
        }
    }
    EXPECT_EQ(hung, 0) << hung << " of " << c.runs << " runs hung";
    EXPECT_EQ(wrong, 0) << wrong << " of " << c.runs
                        << " runs ended wrongly; the first: " << firstWrong;
}

INSTANTIATE_TEST_SUITE_P(Shapes, StopShapeTest, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Forks in the middle of other threads' calls, or inside a callback: each
// child makes its own calls and ends; the child prints how many were stuck.
struct ForkCase {
    const char* name;
    const char* shape;
    std::vector<std::string> expected;
    bool leakCheck = true;
    friend void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.name; }
};

const ForkCase kForkCases[] = {
    {"AChildForkedInACallbackRegisters",
     "fork-in-a-callback-then-register",
     {"register: 0 of 100 children stuck"}},
    {"AChildForkedInACallbackExits",
     "fork-in-a-callback-then-exit",
     {"exit: 0 of 20 children stuck"},
     false},
    {"ChildrenForkedWhileOtherThreadsCall",
     "fork-while-others-call",
     {"UnRegisterClient: 0 of 100 children stuck", "SetDTOStatus: 0 of 100 children stuck",
      "NotifyDTOFMessage: 0 of 100 children stuck", "Init: 0 of 100 children stuck",
      "serving: 0 of 600 children stuck"}},
    {"AChildForkedWhileARemovalWaitsDestroysTheCallable",
     "fork-while-a-removal-waits",
     {"removal: 0 of 25 children did not destroy the callable"}},
};

class ForkShapeTest : public ::testing::TestWithParam<ForkCase> {};

TEST_P(ForkShapeTest, NoChildIsStuck) {
    const ProgramRun run = RunShape(GetParam().shape, std::chrono::seconds(120), GetParam().leakCheck);
    ASSERT_TRUE(run.ended) << "the parent itself hung; it printed:" << Printed(run.lines);
    EXPECT_EQ(run.exitCode, 0) << Printed(run.lines);
    std::vector<std::string> counts;
    for (const std::string& line : run.lines) {
        if (line.rfind("M ", 0) != 0 && line.rfind("S ", 0) != 0) counts.push_back(line);
    }
    EXPECT_EQ(counts, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ForkShapeTest, ::testing::ValuesIn(kForkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A loop callback calls Init while another thread's Init holds the lifecycle
// for a while (its log sink is slow): the loop sleeps meanwhile. Its CPU time,
// from /proc, per second of the wait must stay far below the wait (a spin uses
// all of it).
TEST(ContentionShapeTest, TheLoopSleepsWhileItWaitsForTheLifecycle) {
    const ProgramRun run = RunShape("init-while-the-lifecycle-is-held", std::chrono::seconds(30));
    ASSERT_TRUE(run.ended) << Printed(run.lines);
    ASSERT_EQ(run.exitCode, 0) << Printed(run.lines);
    const long long waitedMs = NumberAfter(run.lines, "waited ms: ");
    const long long cpuUsPerSecond = NumberAfter(run.lines, "loop cpu us per second waited: ");
    // The Init did wait for the holder (which holds it 600 ms; the loop
    // starts a little later, under load much later).
    EXPECT_GE(waitedMs, 100) << Printed(run.lines);
    ASSERT_GE(cpuUsPerSecond, 0) << Printed(run.lines);
    RecordProperty("loop_cpu_us_per_second", std::to_string(cpuUsPerSecond));
    std::cout << "loop thread CPU while waiting: " << cpuUsPerSecond << " us per second\n";
    EXPECT_LE(cpuUsPerSecond, 20000) << "the loop thread spins while it waits";
}

// Replacements of a DTOF callback whose calls run on many threads: each sleeps
// about once, for the calls of the callable it replaced, instead of waking for
// every call of any replaced callable that returns.
TEST(ContentionShapeTest, AReplacementSleepsOnlyForItsOwnCallsAndLocks) {
    const ProgramRun run = RunShape("replace-while-many-dtof-calls-run", std::chrono::seconds(60));
    ASSERT_TRUE(run.ended) << Printed(run.lines);
    ASSERT_EQ(run.exitCode, 0) << Printed(run.lines);
    const long long replacements = NumberAfter(run.lines, "replacements: ");
    const long long sleeps = NumberAfter(run.lines, "replacer sleeps: ");
    ASSERT_GT(replacements, 0) << Printed(run.lines);
    ASSERT_GE(sleeps, 0) << Printed(run.lines);
    RecordProperty("replacer_sleeps", std::to_string(sleeps));
    std::cout << "replacer sleeps: " << sleeps << " in " << replacements << " replacements\n";
    // On average at most one for its wait and one for each lock it takes (the
    // slot's and the gate lock); woken by every call that returned, each
    // replacement slept about twenty times.
    EXPECT_LE(sleeps, 3 * replacements) << "the replacers woke for other calls than their own";
}

}  // namespace
