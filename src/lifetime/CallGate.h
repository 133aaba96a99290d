// A registered client callable, the rules for taking it away, and the one way
// in which the library waits for another thread.
//
// A client that unregisters or replaces a callback usually frees what the
// callback works on right afterwards, so the library never lets a removal
// return while the removed callable still runs elsewhere. Every slot that
// holds a client callable (the manager's registry, the server's CSI PHY status
// and DTOF slots) holds it through a CallGate, and every removal (unregister,
// replace, the server's UnInit taking its relay out, the teardown at exit) is
// the slot dropping its handle. The library waits for another thread in two
// ways only: a removal waits for the calls of the callable it removed, and a
// thread wait (Awaited) waits for work another thread does (the event loop's
// run; the lifecycle token, held by an Init or a teardown under way). Both are
// recorded, under the gate lock, in one graph of which thread waits for which:
// a removal waits for the threads that run the calls it waits for, a thread
// wait for the thread doing the work. (A DTOF status trace also waits for the
// traces of the stores before it, outside the graph: those threads are writing
// a line, and a log sink that waits in the library for a thread waiting for
// its turn would wait for good.) Client code is whatever the client gave the
// library: its callables, and its log sink, which every log line runs. The
// rules, in this order:
//
//  1. Calls. A call is counted in with the lookup, and noted on the calling
//     thread's record while it runs; it is counted out as it returns, without
//     the lock; the frame is atomic, so that the teardown at exit can see
//     that the event loop runs a call. A gate out of its slot gets no new
//     call. A thread counts in
//     under the slot's lock; the event-loop thread, which makes the lookups
//     of the request path, without it: it announces the gate it found (the
//     loop's hazard), reads the slot again, and counts in only if the slot
//     still holds that gate, then clears the announcement. A removal takes
//     the gate out of its slot under the lock and, before it looks at the
//     calls, sleeps while the announcement names its gate: either the loop
//     sees the slot changed, or the removal sees its call counted. The
//     removal counts itself as a waiter, under the gate lock, before it reads
//     the announcement; the loop clears the announcement before it reads
//     that count, and wakes those waiters under the gate lock only when
//     there are any: one of the two sees the other, so no wake-up is lost.
//     The loop holds the announcement for a few instructions, with no lock,
//     and waits for nothing meanwhile, so no cycle of waits passes through
//     it.
//  2. No lock. No library lock is held across a wait (a removal, a thread
//     wait, a join) or across client code: no callback runs under one, and
//     no log line is written under one. Every lock is held only for short
//     work that waits for nobody. What must stay ordered across steps that
//     log is ordered by a wait instead: the lifecycle token, a thread wait,
//     for Init and the teardown; a turn under m_dtoMutex for each DTOF status
//     trace, so that the traces come in the order of the stores.
//  3. A new wait never closes a cycle. As it begins it looks, under the gate
//     lock, for the waits already in place that lead back to its own thread:
//     a. a removal waits for every running call of its callable except the
//        ones on its own thread and on a thread that waits, directly or
//        through other waits, for its thread (two callbacks replacing each
//        other's callables on two threads; a loop callback replacing the
//        callable of a thread that stops the loop). Running inside some
//        other callback is no reason to skip the wait.
//     b. a thread wait does not wait at all, and says so, when the work is
//        its own thread's or the thread doing it waits, directly or through
//        other waits, for its thread.
//  4. What a wait skips is fixed when it begins. A wait already in place
//     never gains an edge: a removal's are calls that ran when it began (no
//     call of a removed callable can start), a thread wait's is the one
//     thread doing the work. Only a new wait adds edges, and rule 3 keeps it
//     from closing a cycle, so the graph never has one and an earlier wait
//     never has to look again: each waits along a chain that ends at a
//     thread that runs, whose calls return and whose work ends, or at a
//     thread inside exit(), which never returns into the calls it runs (a
//     removal on the loop that skipped such a call still waits when the
//     thread stops waiting for the loop at exit: the call it skipped never
//     returns to the callable).
//  5. Who destroys. The removal destroys the callable after its wait, on its
//     own thread. When calls it did not wait for still run, the last of them
//     destroys it as it returns, on its own thread; until then the client's
//     state that the callable uses may still be in use. On the thread that
//     runs exit()'s handlers (not at library unload: ProcessExit.h) a removal
//     waits for no call at all: the last call destroys the callable.
//  6. Wake-up. A waiting thread sleeps on a condition variable of its own
//     (in its record), and tests what it waits for under the gate lock.
//     Whoever ends that wakes it alone, under the same lock, while it is
//     still listed as waiting: the returning call that brings a removed
//     callable's running calls down to the count its removal waits for (the
//     removal publishes that count in the word the calls count down, so
//     every other returning call takes no lock and wakes nobody); work that
//     ends, the threads that wait for that work; the event loop clearing its
//     announcement, every removal that waits it out, whatever gate each found
//     announced (the loop may have announced another since), and the
//     teardown at exit, which stops waiting once the loop runs a call. No
//     wake-up is lost: the
//     removal publishes its count and each call counts out with a
//     read-modify-write of that one word, so either the call sees the count
//     or the removal sees the call gone; work ends and the loop's
//     announcement is waited out as rule 1 says.
//  7. The loop's stop. Stopping the event loop is a thread wait for the
//     loop's run: the stopper, holding the lifecycle token, marks the stop
//     under the lifecycle lock, lets go of it, waits, joins, and closes the
//     device. An Init, a teardown or one of their exported steps that finds
//     the token held by another thread waits for it the same way. At exit
//     these waits end as soon as the event loop runs a client callback (the
//     loop's frame is atomic, so the stopper sees it; the loop wakes such a
//     waiter as it counts a call in): the teardown at exit waits only where
//     no client callback can be involved, and otherwise goes on as rule 8
//     says.
//  8. The last one out. A stopper that cannot wait for the loop (it is the
//     loop: a callback calling UnInit or exit(); the loop waits, through
//     removals, for it; or, at exit, the loop runs a callback) closes the
//     device at once (the loop runs a callback and does not touch the device
//     before that call returns, and then sees the stop) and leaves the loop
//     to end by itself as it returns from Run. An Init before then hands the
//     new device to that same thread. A teardown that cannot wait for another
//     thread's lifecycle operation leaves the work to that one. A loop thread
//     that a callback ends (pthread_exit) ends the loop's run as it goes.
//  9. Fork. One fork handler (ForkGuard.h) takes every library lock before
//     fork(), in one order, and releases them in both processes; rule 2 is
//     why it always gets them, whatever the client's own fork handlers and
//     log sink hold. A child keeps only the calls running on the thread that
//     forked, which is no event loop there even when it forked inside a
//     callback; nobody waits in the child, and work that a parent thread was
//     doing counts as ended (a lifecycle operation it left half done is
//     undone by the child's own Init: what the child inherited is the
//     parent's). A callable being removed is left to the forker's calls of
//     it, or destroyed when it runs none. At most one thread of a process
//     polls a Looper the library registered with: a child's copy of the
//     parent's loop thread, returning from the callback it forked in, leaves
//     Run without polling again and ends, and a child's own Init starts a loop
//     of its own.
//
// A removal waits with no lock of the slot held, so that a running callback
// may itself register; a client that removes while holding a lock its
// callback takes deadlocks.
//
// Nothing on the call path allocates or waits: counting in rides on the
// lookup's lock or the loop's hazard, counting out is one atomic decrement,
// and only the call that brings a removed gate's calls down to what its
// removal waits for, or a lookup that a removal sleeps on, takes the gates'
// process-wide lock, to wake that removal.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "ThreadRecord.h"

namespace camcfg {

// One running call of a gated callable, on the calling thread's stack.
struct CallFrame {
    const GateEntry* entry = nullptr;
    CallFrame* outer = nullptr;
    // The removal of entry does not wait for this call; under the gate lock.
    bool unwaited = false;
};

// What a gate is, whatever its callable.
class GateEntry {
  public:
    GateEntry(const GateEntry&) = delete;
    GateEntry& operator=(const GateEntry&) = delete;
    virtual ~GateEntry();

    // Under the slot's lock, or the loop's announcement of this gate: a call
    // starts on `thread`, noted in `frame`.
    void enter(ThreadRecord& thread, CallFrame& frame) const {
        m_state.fetch_add(kCall, std::memory_order_relaxed);
        frame.entry = this;
        frame.outer = thread.innermost.load(std::memory_order_relaxed);
        thread.innermost.store(&frame);
    }
    // The call noted in `frame` has returned. The gate must not be touched
    // after the decrement but to end a closing gate's call.
    static void leave(ThreadRecord& thread, const CallFrame& frame) {
        thread.innermost.store(frame.outer);
        const uint64_t before = frame.entry->m_state.fetch_sub(kCall);
        if ((before & kClosing) != 0) LeaveClosing(*frame.entry, before);
    }

    // The gate that the event-loop thread is counting a call in for without
    // the slot's lock, or null (the rules above).
    static std::atomic<const GateEntry*> s_loopHazard;
    // Removals asleep until the announcement stops naming their gate; changed
    // under the gate lock.
    static std::atomic<uint32_t> s_hazardWaiters;

    // The event-loop thread is done with its announcement. Cleared before the
    // count is read, and a removal counts itself before it reads the
    // announcement (both sequentially consistent): either the removal sees
    // it cleared, or this sees the removal and wakes it.
    static void EndLoopHazard() {
        s_loopHazard.store(nullptr);
        if (s_hazardWaiters.load() != 0) WakeHazardWaiters();
    }

  protected:
    GateEntry();
    // The slot has let go: wait, then destroy or leave it to the last call.
    void close();

  private:
    friend struct GateList;
    friend class Awaited;
    friend void DestroyOrphanedGates();

    // m_state holds three flags and the running calls (in units of kCall)
    // in its low 32 bits; in its high 32 bits, one more than the count of
    // running calls that the gate's removal sleeps until, or 0 while none
    // sleeps. One word, so that a returning call learns from its own
    // decrement whether it is the one to wake the removal.
    static constexpr uint64_t kClosing = 1;     // out of its slot
    static constexpr uint64_t kHandedOff = 2;   // the last call destroys it
    static constexpr uint64_t kDestroying = 4;  // its destruction has begun
    static constexpr uint64_t kCall = 8;
    static constexpr int kAwaitedShift = 32;

    static void LeaveClosing(const GateEntry& entry, uint64_t before);
    static void WakeHazardWaiters();
    // At exit: out of its slot without a wait; the last call destroys it.
    void handOff();
    // Sleeps while the event-loop thread's announcement names this gate.
    void waitOutLoopHazard() const;

    mutable std::atomic<uint64_t> m_state{0};
    // Every live gate, under the gate lock, for a child of fork().
    GateEntry* m_prev = nullptr;
    GateEntry* m_next = nullptr;
};

// How a thread wait ended.
enum class WaitEnd {
    kDone,        // the work has ended (or was never under way)
    kWouldCycle,  // not waited: the work is the caller's, or its doer waits for the caller
    kLoopCalls,   // given up at exit: the event loop runs a client callback
};

// Work that one thread does and others may wait for (rules 3b, 6 and 7). All
// of it under the gate lock.
class Awaited {
  public:
    // `doer` begins the work; the caller holds the lock that orders it.
    void begin(const ThreadRecord& doer);
    // The work has ended: the threads that wait for it wake.
    void finish();
    // Under way in this process, on another thread than the caller's.
    bool busyElsewhere() const;
    // Whether `thread` does the work.
    bool doneBy(const ThreadRecord& thread) const;
    // Not under way in this process.
    bool ended() const;
    // Sleeps until the work has ended; kWouldCycle at once, without waiting,
    // when the caller does the work or the thread doing it waits, directly or
    // through other waits, for the caller. With `untilLoopCalls` (the
    // teardown at exit) it also gives up, kLoopCalls, as soon as the event
    // loop runs a client callback: nothing then waits for client code.
    WaitEnd wait(bool untilLoopCalls = false) const;

  private:
    // Under the gate lock.
    void wakeWaiters() const;

    const ThreadRecord* m_doer = nullptr;
    // The process (ForkRecord.h) the work began in: a parent's ended at the
    // fork.
    uint32_t m_epoch = 0;
};

// A thread that ends without unwinding its stack (pthread_exit on bionic)
// leaves its calls counted in: count them out, as each call's return would.
// On the ending thread, from a thread-local destructor.
void CountOutCallsOfEndingThread(ThreadRecord& thread);

// In a child of fork(), from the fork handler: under the gate lock, keep only
// the forker's calls; then, with the locks released, destroy what nobody will.
void KeepTheForkersCalls();
void DestroyOrphanedGates();

template <typename Fn>
class CallGate final : public GateEntry {
    struct Key {
        explicit Key() = default;
    };

  public:
    // The slot's handle. Dropping it closes the gate, by the rules above; no
    // other copy of it may be kept.
    static std::shared_ptr<CallGate> Make(Fn callable) {
        auto gate = std::make_unique<CallGate>(Key{}, std::move(callable));
        return std::shared_ptr<CallGate>(gate.release(), [](CallGate* g) { g->close(); });
    }

    CallGate(Key, Fn callable) : m_fn(std::move(callable)) {}

    const Fn& callable() const { return m_fn; }

  private:
    Fn m_fn;
};

// One call through a gate, from the lookup to the return.
template <typename Fn>
class GateCall {
  public:
    // `thread`: the calling thread's record (ThreadRecord::Current()).
    explicit GateCall(ThreadRecord& thread) : m_thread(thread) {}
    ~GateCall() {
        if (m_gate != nullptr) GateEntry::leave(m_thread, m_frame);
    }
    GateCall(const GateCall&) = delete;
    GateCall& operator=(const GateCall&) = delete;

    // Under the lock of the slot that holds gate, or the loop's announcement.
    void enter(const CallGate<Fn>& gate) {
        gate.enter(m_thread, m_frame);
        m_gate = &gate;
    }
    // Counts a call in for the gate that `slot` holds, if any; false when it
    // holds none. `slot` is written under `lock` by whoever changes it, with
    // the gate's handle taken out after or dropped after. The event-loop
    // thread reads it without the lock.
    bool enter(const std::atomic<const CallGate<Fn>*>& slot, std::mutex& lock) {
        if (!m_thread.ofEventLoop()) {
            std::lock_guard<std::mutex> held(lock);
            const CallGate<Fn>* gate = slot.load(std::memory_order_relaxed);
            if (gate != nullptr) enter(*gate);
            return gate != nullptr;
        }
        const CallGate<Fn>* gate = slot.load(std::memory_order_acquire);
        if (gate == nullptr) return false;
        for (;;) {
            GateEntry::s_loopHazard.store(gate);
            const CallGate<Fn>* again = slot.load();
            if (again == gate) {
                enter(*gate);
                break;
            }
            gate = again;
            if (gate == nullptr) break;
        }
        GateEntry::EndLoopHazard();
        return gate != nullptr;
    }
    const Fn& callable() const { return m_gate->callable(); }

  private:
    ThreadRecord& m_thread;
    CallFrame m_frame;
    const CallGate<Fn>* m_gate = nullptr;
};

}  // namespace camcfg
