// Process shapes of ordinary client code that once hung, spun, crashed or
// leaked: fork() on the event-loop thread and from an initialised process,
// exit() while a callback waits for client code, fork() while other threads
// log through a locked sink, threads that end inside the library, and
// dlopen/dlclose cycles. Each run is a fresh process of process_shapes_child
// (or library_cycles_child) under a time limit; a case counts its runs that
// hung, that a signal ended, and that ended otherwise than the shape says
// (exit status, outcome lines, counted log lines), and says which.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProgram.h"
#include "ProcessShapes.h"

namespace {

using camcfg::shapes::kExitStatus;
using camcfg::test::Printed;
using camcfg::test::ProgramRun;

// A case gives up after this many failing runs: the first ones say how.
constexpr int kFailingRunsEnough = 2;

constexpr char kShapes[] = CAMCFG_PROCESS_SHAPES_CHILD_PATH;
constexpr char kCycles[] = CAMCFG_LIBRARY_CYCLES_CHILD_PATH;

// About 0.5 s natively, 1 s under the sanitizers, 4 s under qemu-user.
constexpr int kLibraryCycles = 200;

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CAMCFG_UNDER_TSAN 1
#endif
#endif

// GCC 12's AddressSanitizer reports a stack-buffer-overflow in its own thread
// teardown (UnsetAlternateSignalStack, from __nptl_deallocate_tsd) when a
// thread that was sent a cancel while cancellation was disabled is unwound by
// it later; clang's runtime does not, nor does the plain build.
#if defined(__SANITIZE_ADDRESS__) && !defined(__clang__)
#define CAMCFG_UNDER_GCC_ASAN 1
#endif

struct ShapeCase {
    const char* name;
    const char* program;
    std::string argument;
    int runs;
    std::chrono::seconds limit;
    int exitStatus;
    // The shape's outcome lines, in any order.
    std::vector<std::string> outcome;
    // Log lines (as printed: "M text", "child M text") and how often each.
    std::vector<std::pair<std::string, size_t>> counted = {};
    // LeakSanitizer's check at exit, off for shapes whose children exit: a
    // child of fork() holds what only the parent's other threads reach.
    bool leakCheck = true;
    // A cancel sent while the library deferred it, acted on afterwards.
    bool deferredCancel = false;
    friend void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }
};

const std::string kLeavesRun =
    "child M Run: forked child: this copy of the parent's event loop thread leaves Run";
// What a child's copy of the loop writes when it dequeues from the fake's
// copy of the parent's queue, which is empty in the child (on a device it
// would take the parent's request).
const std::string kChildFailedDequeue = "child M handleEvent: failed to dequeue event.ret = -1 ";
const std::string kLoopEnded =
    "M Run: a callback ended the event loop thread: requests are no longer served; UnInit then "
    "Init restarts the event loop";

std::vector<std::string> With(std::vector<std::string> lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

// What the parent of a fork must see of itself: it serves on, on one thread.
std::vector<std::string> ParentServes(std::vector<std::string> more) {
    return With(std::move(more),
                {"parent: requests answered 10 of 10, acks 10, callbacks 10",
                 "parent: callbacks ran on 1 thread(s)", "parent: UnInit returned, device closed"});
}

// How the child whose only thread ends (by leaving Run) ends. Its thread's
// end makes glibc call exit() from there; ThreadSanitizer's runtime has let
// the thread go by then and crashes in the first exit handler, with its status
// 66, before the child's own handler can report what it did.
std::vector<std::string> TheChildThatReturnsEnds() {
#ifdef CAMCFG_UNDER_TSAN
    return {"child: ended by itself, exit status 66"};
#else
    return {"child: ended by itself, exit status 0", "child: device calls after the fork: 0"};
#endif
}

const std::vector<std::pair<std::string, size_t>> kDestructorOnce = {
    {"M ~CamCfgDevManager: enter", 1}, {"M ~CamCfgDevManager: leav", 1}};

// After a thread ended inside a DTOF callback.
std::vector<std::string> ReplacedAfterTheEnd(std::vector<std::string> more) {
    return With(std::move(more), {"replacement returned; the ended callback's callable destroyed",
                                  "the new callback got 2"});
}

std::vector<std::string> LibraryCyclesUnload() {
    const std::string of = " of " + std::to_string(kLibraryCycles) + " cycles";
    return {"Init returned 0 in " + std::to_string(kLibraryCycles) + of,
            "libutils still loaded after dlclose: 0" + of,
            "libcamcfgserver still loaded after dlclose: 0" + of,
            "descriptors after the cycles: 0 more than before"};
}

const ShapeCase kCases[] = {
    // A child forked inside a CSI PHY status callback returns from it: its
    // copy of the loop thread leaves Run without polling again (no dequeue,
    // no CPU), the child ends with it, and the parent serves on.
    {"AChildForkedInALoopCallbackThatReturnsEndsByItself",
     kShapes,
     "fork-in-a-loop-callback-child-returns",
     6,
     std::chrono::seconds(30),
     0,
     ParentServes(With(TheChildThatReturnsEnds(), {"child: CPU within 50 ms per second: yes"})),
     {{kLeavesRun, 1}, {kChildFailedDequeue, 0}},
     false},
    // The same child calls UnInit then Init in the callback: one loop of its
    // own serves it, on one thread.
    {"AChildForkedInALoopCallbackThatReInitsIsServedByOneLoop",
     kShapes,
     "fork-in-a-loop-callback-child-reinits",
     4,
     std::chrono::seconds(30),
     0,
     ParentServes({"child: ended by itself, exit status 0", "child: Init in the callback: 0",
                   "child: requests answered 5 of 5, acks 5, callbacks 5",
                   "child: callbacks ran on 1 thread(s)"}),
     {{kLeavesRun, 1}},
     false},
    // A thread that such a child starts takes the name of the thread that
    // called Init, not the loop's.
    {"AThreadOfAChildForkedInALoopCallbackIsNotNamedAfterTheLoop",
     kShapes,
     "fork-in-a-loop-callback-child-starts-a-thread",
     2,
     std::chrono::seconds(30),
     0,
     ParentServes({"child: ended by itself, exit status 0",
                   "child: a thread started in the callback is named shape-main"}),
     {},
     false},
    // A child forked from the main thread of a served process: Init says it
    // is initialised and starts nothing; UnInit then Init serve it.
    {"AChildOfAnInitialisedProcessIsServedAfterUnInitThenInit",
     kShapes,
     "fork-from-an-initialised-process-child-reinits",
     2,
     std::chrono::seconds(30),
     0,
     ParentServes({"child: Init: 0, threads started 0", "child: Init after UnInit: 0",
                   "child: requests answered 5 of 5, acks 5, callbacks 5",
                   "child: callbacks ran on 1 thread(s)", "child: ended by itself, exit status 0"}),
     {{"child M Init: CamCfgDevManager has already init!", 1}},
     false},
    // exit() while a callback waits for what exit() keeps from going on.
    {"ExitWhileACsiCallbackWaitsForALockTheExitingThreadHolds",
     kShapes,
     "exit-while-a-csi-callback-waits-for-mains-lock",
     3,
     std::chrono::seconds(10),
     kExitStatus,
     {},
     kDestructorOnce},
    {"ExitWhileADtofCallbackWaitsForALockTheExitingThreadHolds",
     kShapes,
     "exit-while-a-dtof-callback-waits-for-mains-lock",
     3,
     std::chrono::seconds(10),
     kExitStatus,
     {},
     kDestructorOnce},
    {"ExitFromAWorkerThatACsiCallbackWaitsFor",
     kShapes,
     "exit-from-a-worker-a-csi-callback-waits-for",
     3,
     std::chrono::seconds(10),
     kExitStatus,
     {},
     kDestructorOnce},
    {"ExitFromAWorkerThatADtofCallbackWaitsFor",
     kShapes,
     "exit-from-a-worker-a-dtof-callback-waits-for",
     3,
     std::chrono::seconds(10),
     kExitStatus,
     {},
     kDestructorOnce},
    // fork() while SetDTOStatus, registrations, and Init and UnInit log
    // through a sink whose lock the client's fork handler takes.
    {"ForkWhileOtherThreadsLogThroughALockedSink",
     kShapes,
     "fork-while-others-log-through-a-locked-sink",
     2,
     std::chrono::seconds(30),
     0,
     {"SetDTOStatus: 0 of 30 children stuck", "registrations: 0 of 30 children stuck",
      "Init and UnInit: 0 of 30 children stuck"}},
    // Threads that end inside the library.
    {"PthreadExitInADtofCallbackEndsOnlyThatThread", kShapes, "pthread-exit-in-a-dtof-callback", 3,
     std::chrono::seconds(20), 0, ReplacedAfterTheEnd({"pthread_join: its pthread_exit value"})},
    {"PthreadExitInALoopCallbackEndsTheLoopUntilUnInitThenInit",
     kShapes,
     "pthread-exit-in-a-loop-callback",
     3,
     std::chrono::seconds(20),
     0,
     {"the loop thread ended: yes", "UnInit returned, device closed", "Init again: 0",
      "after the restart: requests answered 3 of 3, acks 3, callbacks 3",
      "after the restart: callbacks ran on 1 thread(s)"},
     // Two UnInits, and the teardown at exit.
     {{kLoopEnded, 1}, {"M UnInitInner: leva", 3}}},
    {"CancelInADtofCallbackEndsOnlyThatThread", kShapes, "cancel-in-a-dtof-callback", 3,
     std::chrono::seconds(20), 0, ReplacedAfterTheEnd({"pthread_join: PTHREAD_CANCELED"})},
    {"CancelInARemovalTakesEffectOnceItReturned",
     kShapes,
     "cancel-in-a-removal",
     3,
     std::chrono::seconds(20),
     0,
     {"the call waited: yes", "pthread_join: PTHREAD_CANCELED",
      "the removal returned before the cancel took effect: yes", "the removed callable destroyed"},
     {},
     true,
     true},
    {"CancelInUnInitTakesEffectOnceItReturned",
     kShapes,
     "cancel-in-uninit",
     3,
     std::chrono::seconds(20),
     0,
     {"the call waited: yes", "pthread_join: PTHREAD_CANCELED",
      "UnInit returned before the cancel took effect: yes", "device closed"},
     // The cancelled UnInit, and the teardown at exit.
     {{"M UnInitInner: leva", 2}, {"M StopEventLoopThread: leva", 1}},
     true,
     true},
    // dlopen/dlclose cycles of a module that brings the library and libutils
    // in: both unload, and no descriptor stays behind. No leak check: each
    // load and unload of Debian's libutils leaks 48 bytes of its own, whatever
    // the library does.
    {"LibraryCyclesLeaveNoDescriptorAndUnloadLibutils",
     kCycles,
     std::to_string(kLibraryCycles),
     1,
     std::chrono::seconds(60),
     0,
     LibraryCyclesUnload(),
     {},
     false},
};

ProgramRun RunOnce(const ShapeCase& c) {
    if (c.leakCheck) return camcfg::test::RunProgram(c.program, c.argument, c.limit);
    camcfg::test::EnvironmentWithoutLeakCheck env;
    return camcfg::test::RunProgram(c.program, c.argument, c.limit, env.get());
}

bool IsLogLine(const std::string& line) {
    for (const char* prefix : {"M ", "S ", "child M ", "child S ", "# "}) {
        if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// What a run printed, for a failure message: every outcome line and note, and
// the last of the library's lines (a child that polls writes thousands).
std::string Excerpt(const std::vector<std::string>& lines) {
    constexpr size_t kLastLogLines = 40;
    size_t logLines = 0;
    for (const std::string& line : lines) logLines += IsLogLine(line) && line[0] != '#';
    std::vector<std::string> kept;
    size_t seen = 0;
    for (const std::string& line : lines) {
        const bool logged = IsLogLine(line) && line[0] != '#';
        if (logged && seen++ + kLastLogLines < logLines) continue;
        kept.push_back(line);
    }
    std::string text = Printed(kept);
    if (logLines > kLastLogLines) {
        text +=
            "\n  (" + std::to_string(logLines - kLastLogLines) + " earlier library lines left out)";
    }
    return text;
}

// What is wrong with a run that ended by itself; empty when nothing is.
std::string WhatIsWrong(const ShapeCase& c, const ProgramRun& run) {
    std::string wrong;
    if (run.exitCode != c.exitStatus) {
        wrong += "\n exit status " + std::to_string(run.exitCode) + ", not " +
                 std::to_string(c.exitStatus);
    }
    std::vector<std::string> outcome;
    std::map<std::string, size_t> written;
    for (const std::string& line : run.lines) {
        if (!IsLogLine(line)) outcome.push_back(line);
        ++written[line];
    }
    std::vector<std::string> expected = c.outcome;
    std::sort(outcome.begin(), outcome.end());
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> missing;
    std::vector<std::string> unexpected;
    std::set_difference(expected.begin(), expected.end(), outcome.begin(), outcome.end(),
                        std::back_inserter(missing));
    std::set_difference(outcome.begin(), outcome.end(), expected.begin(), expected.end(),
                        std::back_inserter(unexpected));
    for (const std::string& line : missing) wrong += "\n missing: " + line;
    for (const std::string& line : unexpected) wrong += "\n unexpected: " + line;
    for (const auto& [line, times] : c.counted) {
        const size_t got = written[line];
        if (got != times) {
            wrong += "\n written " + std::to_string(got) + " times, not " + std::to_string(times) +
                     ": " + line;
        }
    }
    return wrong;
}

class ProcessShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ProcessShapeTest, EveryRunEndsAsTheShapeSays) {
    const ShapeCase& c = GetParam();
#ifdef CAMCFG_UNDER_GCC_ASAN
    if (c.deferredCancel) GTEST_SKIP() << "GCC's AddressSanitizer misreports the end of a cancelled thread";
#endif
    int made = 0;
    int hung = 0;
    int signalled = 0;
    int wrong = 0;
    std::string firstHung;
    std::string firstSignal;
    std::string firstWrong;
    for (; made < c.runs && hung + signalled + wrong < kFailingRunsEnough; ++made) {
        const ProgramRun run = RunOnce(c);
        if (!run.ended) {
            if (hung++ == 0) firstHung = Excerpt(run.lines);
        } else if (!run.exited) {
            if (signalled++ == 0)
                firstSignal = "signal " + std::to_string(run.signal) + Excerpt(run.lines);
        } else if (const std::string why = WhatIsWrong(c, run); !why.empty()) {
            if (wrong++ == 0) firstWrong = why + "\n it printed:" + Excerpt(run.lines);
        }
    }
    const std::string of = " of " + std::to_string(made) + " runs";
    EXPECT_EQ(hung, 0) << c.name << ": hung " << hung << of << " (killed after " << c.limit.count()
                       << " s); the first printed:" << firstHung;
    EXPECT_EQ(signalled, 0) << c.name << ": ended by a signal " << signalled << of
                            << "; the first: " << firstSignal;
    EXPECT_EQ(wrong, 0) << c.name << ": ended wrongly " << wrong << of
                        << "; the first:" << firstWrong;
}

INSTANTIATE_TEST_SUITE_P(Shapes, ProcessShapeTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
