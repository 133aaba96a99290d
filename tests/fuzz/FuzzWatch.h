// What the request fuzzer learns from the library's log, and the one place
// where its threads wait for each other.
//
// The log lines it counts are the library's own texts, matched exactly; any
// other line is ignored. Every wait is bounded by kWaitBound: running out is a
// finding (the library hung), never a way to decide what happened.
//
// A held call: a client callable that, once inside its call, waits until the
// fuzzer releases it, so that a removal can be issued while the call runs.
// The fuzzer releases it as soon as another thread has begun a removal (the
// removal's first log line), or when the operation that runs meanwhile ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>

namespace camcfg::fuzz {

[[noreturn]] void Fail(const char* what);
inline void Check(bool holds, const char* what) {
    if (!holds) Fail(what);
}

// Lines counted since the fuzzer started.
struct LineCounts {
    unsigned failedToPoll = 0;     // E CamCfgDevManager "Run: failed to poll"
    unsigned brokenPollExit = 0;   // D CamCfgDevManager "Run: result: -32 exit Run"
    unsigned failedDequeue = 0;    // E "handleEvent: failed to dequeue event.ret = ..."
    unsigned handled = 0;          // D "handleEvent: levea"
    unsigned failedAck = 0;        // E "AckRequest: failed to ack user"
    unsigned failedStatus = 0;     // E "GetCamStatus: failed to get thermal guarding command."
    unsigned refusedCallable = 0;  // E CamCfgServer "...: invalid input func"
    unsigned keptOpen = 0;         // I "no need to uninit CamCfgDevManager"
};

// Installs the logger (every priority formatted, as on a device).
void StartWatching();
LineCounts Counts();

// The next `count` dequeues fail: the fault is cleared from the logger on
// the loop thread, right after the count-th failure line.
void FailNextDequeues(unsigned count);
unsigned DequeueFailuresLeft();

// Waits until done() holds (evaluated under the watch's lock; it may only read
// atomics), releasing a held call once another thread begins a removal.
// False when the bound ran out.
bool Await(const std::function<bool()>& done);
// Wakes Await (after a change that done() reads).
void Signal();

enum class HoldKind { None, Loop, Dtof };
// The next call of a callable of this kind holds.
void ArmHold(HoldKind kind);
// Whether the armed call has entered and now waits, waiting for it.
bool AwaitHeldCall();
bool HoldActive();
void ReleaseHold();
void DisarmHold();
// Called by a callable once inside its call: holds it if a hold of its kind is
// armed, until released.
void HoldHere(HoldKind mine);

}  // namespace camcfg::fuzz
