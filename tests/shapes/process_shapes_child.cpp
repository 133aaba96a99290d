// One run of a process shape in which ordinary client code meets the
// library's threads in a way only a process of its own shows: fork() on the
// event-loop thread or from an initialised process, exit() while a callback
// waits, fork() while other threads log, threads that end inside the library.
// process_shapes_test runs it under a time limit and reads what it prints
// (ShapeProcess.h says how).
//
//   process_shapes_child <shape>
//
// Exit codes: what the shape returns or exits with; 2 for a bad command line,
// 3 when the library could not be brought up, 4 when a step the shape waits
// for never came.
#include <pthread.h>

#include <cstring>

#include "FakeDriver.h"
#include "ProcessShapes.h"
#include "ShapeProcess.h"

namespace {

using namespace camcfg::shapes;

constexpr int kBadUsage = 2;

struct Shape {
    const char* name;
    int (*run)();
};

constexpr Shape kShapes[] = {
    {"fork-in-a-loop-callback-child-returns", ForkInALoopCallbackChildReturns},
    {"fork-in-a-loop-callback-child-reinits", ForkInALoopCallbackChildReInits},
    {"fork-in-a-loop-callback-child-starts-a-thread", ForkInALoopCallbackChildStartsAThread},
    {"fork-from-an-initialised-process-child-reinits", ForkFromAnInitialisedProcessChildReInits},
    {"exit-while-a-csi-callback-waits-for-mains-lock", ExitWhileACsiCallbackWaitsForMainsLock},
    {"exit-while-a-dtof-callback-waits-for-mains-lock", ExitWhileADtofCallbackWaitsForMainsLock},
    {"exit-from-a-worker-a-csi-callback-waits-for", ExitFromAWorkerACsiCallbackWaitsFor},
    {"exit-from-a-worker-a-dtof-callback-waits-for", ExitFromAWorkerADtofCallbackWaitsFor},
    {"fork-while-others-log-through-a-locked-sink", ForkWhileOthersLogThroughALockedSink},
    {"pthread-exit-in-a-dtof-callback", PthreadExitInADtofCallback},
    {"pthread-exit-in-a-loop-callback", PthreadExitInALoopCallback},
    {"cancel-in-a-dtof-callback", CancelInADtofCallback},
    {"cancel-in-a-removal", CancelInARemoval},
    {"cancel-in-uninit", CancelInUnInit},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return kBadUsage;
    for (const Shape& shape : kShapes) {
        if (std::strcmp(argv[1], shape.name) != 0) continue;
        // The name that the threads a forked child of the event loop starts
        // must carry: the name of the thread that called Init.
        ::pthread_setname_np(::pthread_self(), "shape-main");
        InstallSink();
        camcfg::test::FakeDriver().reset();
        camcfg::test::FakeDriver().setRecording(false);
        return shape.run();
    }
    return kBadUsage;
}
