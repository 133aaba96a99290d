// What the library knows of one thread: the client calls it runs, whether it
// waits in a removal, and whether it is the event-loop thread.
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

namespace camcfg {

class GateEntry;
struct CallFrame;

struct ThreadRecord {
    // The innermost call of a gated client callable that this thread runs
    // (CallGate.h); each frame lives on this thread's stack.
    CallFrame* innermost = nullptr;
    // While the thread waits in a removal, under the gate lock: the gate it
    // waits for, and the next waiting thread.
    const GateEntry* waitingFor = nullptr;
    ThreadRecord* nextWaiter = nullptr;
    // Scratch of the removal that looks for waits on itself.
    bool waitsForCloser = false;

    // The calling thread's record.
    static ThreadRecord& Current() { return OnEventLoop() ? s_loopRecord : OffLoop(); }
    // Whether this is the event-loop thread's record: on its own thread, the
    // same as OnEventLoop(), without testing the thread again.
    bool ofEventLoop() const { return this == &s_loopRecord; }

    // True on the event-loop thread, for the whole of its body: the one test
    // of "are we on the event loop" in the library.
    static bool OnEventLoop() {
        return s_loopThread.load(std::memory_order_relaxed) == __builtin_thread_pointer();
    }

  private:
    friend class EventLoopScope;
    friend void ForgetTheParentsLoop();
    // The running event-loop thread's thread pointer; null while none runs.
    // It sets and clears it itself, and a thread that ends is joined before
    // its thread pointer can be reused, so no other thread ever finds its own
    // here.
    static std::atomic<const void*> s_loopThread;
    // Touched by the event-loop thread alone.
    static ThreadRecord s_loopRecord;
    // The record of a thread other than the event-loop thread.
    static ThreadRecord& OffLoop();
};

// Makes the calling thread the event-loop thread while it lives.
class EventLoopScope {
  public:
    EventLoopScope();
    ~EventLoopScope();
    EventLoopScope(const EventLoopScope&) = delete;
    EventLoopScope& operator=(const EventLoopScope&) = delete;
};

}  // namespace camcfg
