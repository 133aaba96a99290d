/*
 * Turns the library's log lines into counters and lets the fuzzer's threads wait on them and hold
 * a client call open. Logger() sorts lines by tag, priority and text; most matches go to Count(),
 * which wakes Await(), while registration lines go to NoteRemovalBegun(). A hold runs from
 * ArmHold() through HoldHere() on the client's thread to a release by Await() or ReleaseHold().
 * The hold state is guarded by g_mutex and shares g_changed with the counters, so each waiter
 * rechecks its own condition after a wake-up.
 */
#include "FuzzWatch.h"

#include <android/log.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "FakeDriver.h"
#include "WaitBound.h"

namespace camcfg::fuzz {
namespace {

// Leaf lock: nothing is called while it is held but notify.
std::mutex g_mutex;
std::condition_variable g_changed;

struct AtomicCounts {
    std::atomic<unsigned> failedToPoll{0};
    std::atomic<unsigned> brokenPollExit{0};
    std::atomic<unsigned> failedDequeue{0};
    std::atomic<unsigned> handled{0};
    std::atomic<unsigned> failedAck{0};
    std::atomic<unsigned> failedStatus{0};
    std::atomic<unsigned> refusedCallable{0};
    std::atomic<unsigned> keptOpen{0};
} g_counts;

// Counted down on the thread that logs the failure, and read by others without the lock.
std::atomic<unsigned> g_dequeueFailuresLeft{0};

// Guarded by g_mutex.
struct Hold {
    HoldKind armed = HoldKind::None;
    bool entered = false;
    bool released = false;
    // Set by the removing thread's log line, acted on by Await(), which does the actual release.
    bool removalBegun = false;
    pid_t holder = 0;
} g_hold;

bool Is(const char* message, const char* text) {
    return std::strcmp(message, text) == 0;
}

bool Begins(const char* message, const char* prefix) {
    return std::strncmp(message, prefix, std::strlen(prefix)) == 0;
}

// The counter is atomic, yet it is raised under the lock: otherwise the change and its
// notification could fall between Await()'s test of done() and its wait, and the wake-up would be
// lost.
void Count(std::atomic<unsigned>& counter) {
    std::lock_guard<std::mutex> lock(g_mutex);
    counter.fetch_add(1);
    g_changed.notify_all();
}

void NoteRemovalBegun() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Only a removal that begins while the call is waiting counts; lines logged before the call
    // entered or after its release leave the hold alone.
    if (g_hold.entered && !g_hold.released && ::gettid() != g_hold.holder) {
        g_hold.removalBegun = true;
        g_changed.notify_all();
    }
}

void OnDequeueFailure() {
    unsigned left = g_dequeueFailuresLeft.load();
    // Takes one off without going below zero; a failed exchange reloads left. After success left
    // keeps the old value, so 1 marks the last failure: with a count of 2, the first failure goes
    // from 2 to 1 and keeps the fault, the second goes from 1 to 0 and clears it.
    while (left > 0 && !g_dequeueFailuresLeft.compare_exchange_weak(left, left - 1)) {
    }
    // On the loop thread, between the failed dequeue and the next one.
    if (left == 1) camcfg::test::FakeDriver().clearFault(camcfg::test::DriverFault::Dequeue);
    // Counted after the fault is cleared, so a thread that sees the full count can rely on the
    // next dequeue not meeting that fault.
    Count(g_counts.failedDequeue);
}

void ManagerLine(int priority, const char* message) {
    if (priority == ANDROID_LOG_DEBUG) {
        if (Is(message, "handleEvent: levea"))
            Count(g_counts.handled);
        else if (Is(message, "Run: result: -32 exit Run"))
            Count(g_counts.brokenPollExit);
    } else if (priority == ANDROID_LOG_ERROR) {
        if (Begins(message, "handleEvent: failed to dequeue event.ret = "))
            OnDequeueFailure();
        else if (Is(message, "Run: failed to poll"))
            Count(g_counts.failedToPoll);
        else if (Is(message, "AckRequest: failed to ack user"))
            Count(g_counts.failedAck);
        else if (Is(message, "GetCamStatus: failed to get thermal guarding command."))
            Count(g_counts.failedStatus);
    } else if (priority == ANDROID_LOG_INFO) {
        if (Is(message, "RegisterClient: enter") || Is(message, "UnRegisterClient: enter")) {
            NoteRemovalBegun();
        } else if (Is(message, "no need to uninit CamCfgDevManager")) {
            Count(g_counts.keptOpen);
        }
    }
}

void ServerLine(int priority, const char* message) {
    if (priority == ANDROID_LOG_ERROR) {
        if (Is(message, "RegisterCsiPhyStatusCb: invalid input func") ||
            Is(message, "RegisterDTofstatusCb: invalid input func")) {
            Count(g_counts.refusedCallable);
        }
    } else if (priority == ANDROID_LOG_INFO) {
        if (Begins(message, "RegisterCsiPhyStatusCb: enter, line: ") ||
            Begins(message, "RegisterDTofstatusCb: enter, line: ")) {
            NoteRemovalBegun();
        }
    }
}

void Logger(const __android_logger_data* data, const char* message) {
    if (data->tag == nullptr) return;
    if (std::strcmp(data->tag, "CamCfgDevManager") == 0)
        ManagerLine(data->priority, message);
    else if (std::strcmp(data->tag, "CamCfgServer") == 0)
        ServerLine(data->priority, message);
}

}  // namespace

void Fail(const char* what) {
    std::fprintf(stderr, "request_fuzzer: %s\n", what);
    std::abort();
}

void StartWatching() {
    // Several counted lines are debug lines, which a higher minimum priority could keep from
    // reaching Logger.
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(Logger);
}

// The counters are never reset, so a caller interested in one operation must subtract an earlier
// result. They are loaded one by one, not as a single snapshot.
LineCounts Counts() {
    LineCounts counts;
    counts.failedToPoll = g_counts.failedToPoll.load();
    counts.brokenPollExit = g_counts.brokenPollExit.load();
    counts.failedDequeue = g_counts.failedDequeue.load();
    counts.handled = g_counts.handled.load();
    counts.failedAck = g_counts.failedAck.load();
    counts.failedStatus = g_counts.failedStatus.load();
    counts.refusedCallable = g_counts.refusedCallable.load();
    counts.keptOpen = g_counts.keptOpen.load();
    return counts;
}

// Sets only the countdown; the driver's fault is not set here. The count must be stored before the
// first failure is logged, since a failure that finds zero here never clears the fault.
void FailNextDequeues(unsigned count) {
    g_dequeueFailuresLeft.store(count);
}

unsigned DequeueFailuresLeft() {
    return g_dequeueFailuresLeft.load();
}

// done() runs with g_mutex held, so it must not call HoldActive() or anything else here that
// locks; Counts() is fine.
bool Await(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + camcfg::test::kWaitBound;
    std::unique_lock<std::mutex> lock(g_mutex);
    while (!done()) {
        // Without this release the two sides could block each other: the removal waits for the
        // running call, the call waits for its release, and done() may depend on both.
        if (g_hold.entered && !g_hold.released && g_hold.removalBegun) {
            g_hold.released = true;
            g_changed.notify_all();
            continue;
        }
        // The deadline is fixed once, so frequent wake-ups do not extend the wait. The last done()
        // catches a change that came just as time ran out.
        if (g_changed.wait_until(lock, deadline) == std::cv_status::timeout) return done();
    }
    return true;
}

void Signal() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_changed.notify_all();
}

// Resets the whole state, so the previously held call must have left HoldHere() first; otherwise
// it would find released false again and go on waiting.
void ArmHold(HoldKind kind) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hold = Hold{};
    g_hold.armed = kind;
}

bool AwaitHeldCall() {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, camcfg::test::kWaitBound, [] { return g_hold.entered; });
}

bool HoldActive() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_hold.entered && !g_hold.released;
}

// Works before the call has entered too: released stays set until the next ArmHold(), so a call
// that arrives later passes straight through.
void ReleaseHold() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hold.released = true;
    g_changed.notify_all();
}

// Stops later calls from holding, but does not free one already waiting; that still takes a
// release.
void DisarmHold() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hold.armed = HoldKind::None;
}

void HoldHere(HoldKind mine) {
    std::unique_lock<std::mutex> lock(g_mutex);
    // One hold catches one call: entered stays true after the release, so further calls of the
    // same kind do not wait.
    if (g_hold.armed != mine || g_hold.entered) return;
    g_hold.entered = true;
    g_hold.holder = ::gettid();
    g_changed.notify_all();
    if (!g_changed.wait_for(lock, camcfg::test::kWaitBound, [] { return g_hold.released; })) {
        Fail(
            "a held client call was never released: the fuzzer waits for something that waits for "
            "it");
    }
}

}  // namespace camcfg::fuzz
