// The shapes process_shapes_child runs, one a process. Each returns the
// program's exit status, unless it ends the process some other way (exit()
// with the status it names, the end of its last thread).
#pragma once

namespace camcfg::shapes {

// loop_fork_shapes.cpp: a child forked on the event-loop thread, inside a CSI
// PHY status callback, and a child forked from an initialised process.
int ForkInALoopCallbackChildReturns();
int ForkInALoopCallbackChildReInits();
int ForkInALoopCallbackChildStartsAThread();
int ForkFromAnInitialisedProcessChildReInits();

// exit_wait_shapes.cpp: exit() while a callback waits for client code that
// exit() keeps from going on. Each ends with exit(kExitStatus).
constexpr int kExitStatus = 7;
int ExitWhileACsiCallbackWaitsForMainsLock();
int ExitWhileADtofCallbackWaitsForMainsLock();
int ExitFromAWorkerACsiCallbackWaitsFor();
int ExitFromAWorkerADtofCallbackWaitsFor();

// fork_sink_shapes.cpp: fork() while other threads log through a sink whose
// lock the client's fork handler takes.
int ForkWhileOthersLogThroughALockedSink();

// thread_end_shapes.cpp: threads that end inside a callback or are cancelled
// inside a library call.
int PthreadExitInADtofCallback();
int PthreadExitInALoopCallback();
int CancelInADtofCallback();
int CancelInARemoval();
int CancelInUnInit();

}  // namespace camcfg::shapes
