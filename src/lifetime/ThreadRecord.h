// What the library knows of one thread: the client calls it runs, what it
// waits for, and whether it is the event-loop thread.
//
// The request path reads the record of the event-loop thread several times per
// request. A thread_local in a shared library is reached through
// __tls_get_addr on every access, so the event-loop thread's record is a
// plain global that only that thread uses, and the thread is recognised by
// its thread pointer (the register the C library keeps each thread's TLS
// block in: unique among the threads that run, and read without a call,
// where pthread_self() and pthread_equal() are two calls into the C library);
// every other thread has a thread_local record.
#pragma once

#include <atomic>

#include "Wakeup.h"

namespace camcfg {

class Awaited;
class GateEntry;
struct CallFrame;

struct ThreadRecord {
    // The innermost call of a gated client callable that this thread runs
    // (CallGate.h); each frame lives on this thread's stack. Atomic because
    // the teardown at exit asks whether the event loop runs a call
    // (LoopRunsACall); sequentially consistent, so that the event loop, which
    // reads the stop request after it stores a frame, and the stopper, which
    // reads the frame after it stores the stop request, see one another.
    std::atomic<CallFrame*> innermost{nullptr};
    // While the thread waits, under the gate lock: the gate whose removal it
    // waits in, or the work it waits for and the thread doing it; and the
    // next waiting thread.
    const GateEntry* waitingFor = nullptr;
    const Awaited* waitingForWork = nullptr;
    const ThreadRecord* waitingForThread = nullptr;
    ThreadRecord* nextWaiter = nullptr;
    // Scratch of a new wait that looks for waits on its own thread.
    bool waitsForCloser = false;
    // This thread runs exit()'s handlers: it waits for no client code any
    // more (CallGate.h, rules 5 and 7).
    bool inExit = false;
    // While it waits at exit: woken as the event loop counts a call in too.
    bool wakeOnLoopCall = false;
    // What the thread sleeps on while it waits; signalled by whoever ends
    // what it waits for (CallGate.h, rule 6).
    Wakeup wakeup;

    ThreadRecord() = default;
    ThreadRecord(const ThreadRecord&) = delete;
    ThreadRecord& operator=(const ThreadRecord&) = delete;

    // A record as new, but for the condition variable, which cannot be
    // assigned and which nobody waits on.
    void reset() {
        innermost.store(nullptr);
        waitingFor = nullptr;
        waitingForWork = nullptr;
        waitingForThread = nullptr;
        nextWaiter = nullptr;
        waitsForCloser = false;
        inExit = false;
        wakeOnLoopCall = false;
    }

    // The calling thread's record.
    static ThreadRecord& Current() {
        return OnEventLoop() ? *s_loopRecord.load(std::memory_order_relaxed) : OffLoop();
    }
    // Whether this is the running event loop's record: for the record of the
    // calling thread, the same as OnEventLoop(), without testing the thread
    // again.
    bool ofEventLoop() const { return this == s_loopRecord.load(std::memory_order_relaxed); }

    // True on the event-loop thread, for the whole of its body: the one test
    // of "are we on the event loop" in the library.
    static bool OnEventLoop() {
        return s_loopThread.load(std::memory_order_relaxed) == __builtin_thread_pointer();
    }

    // A fresh record for the next event-loop thread to start. Never the one
    // that a thread forked on the parent's event loop still uses.
    static ThreadRecord& ForNextLoop();

    // Whether the running event loop is inside a call of a gated client
    // callable. From any thread.
    static bool LoopRunsACall();

    // A singleton's teardown begins on the calling thread: if it runs exit()'s
    // handlers, the thread waits for no client code from now on (inExit).
    static void NoteTeardownAtExit();

    // The event-loop thread ends without having left its EventLoopScope (a
    // thread ended without unwinding): it is no event loop any more.
    static void LoopThreadEnds();

    // The calling thread starts an event loop: a thread that a fork copies
    // from that loop takes the starter's name in the child (ps, tombstones),
    // not the loop's.
    static void NoteLoopStarter();

    // In a child of fork(), from the fork handler: the parent's event loop is
    // gone. The thread that forked keeps its record (the calls it runs are
    // noted there) but is no event loop, even when it forked inside a
    // callback.
    static void ForgetTheParentsLoop();

  private:
    friend class EventLoopScope;
    // The running event-loop thread's thread pointer and record; null while
    // none runs (the record stays set after the loop ends, until a fork).
    static std::atomic<const void*> s_loopThread;
    static std::atomic<ThreadRecord*> s_loopRecord;
    // The record of a thread other than the event-loop thread.
    static ThreadRecord& OffLoop();
};

// The calling thread, as a thread pointer (ThreadRecord's test), and the test.
inline const void* CallingThread() {
    return __builtin_thread_pointer();
}
inline bool IsCallingThread(const void* thread) {
    return thread == __builtin_thread_pointer();
}

// Makes the calling thread the event-loop thread, with `record`, while it
// lives.
class EventLoopScope {
  public:
    explicit EventLoopScope(ThreadRecord& record);
    ~EventLoopScope();
    EventLoopScope(const EventLoopScope&) = delete;
    EventLoopScope& operator=(const EventLoopScope&) = delete;
};

}  // namespace camcfg
