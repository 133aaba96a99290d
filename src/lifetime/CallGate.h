// A registered client callable, and the rules for taking it away.
//
// A client that unregisters or replaces a callback usually frees what the
// callback works on right afterwards, so the library never lets a removal
// return while the removed callable still runs elsewhere. Every slot that
// holds a client callable (the manager's registry, the server's CSI PHY status
// and DTOF slots) holds it through a CallGate, and every removal (unregister,
// replace, the server's UnInit taking its relay out, the teardown at exit) is
// the slot dropping its handle. The rules:
//
//  - Calls. A call is counted in with the lookup, and noted on the calling
//    thread's record while it runs; it is counted out as it returns. A thread
//    counts in under the slot's lock; the event-loop thread, which makes the
//    lookups of the request path, without it: it announces the gate it found
//    (the loop's hazard), reads the slot again, and counts in only if the slot
//    still holds that gate. A removal takes the gate out of its slot, then
//    waits while the announcement names its gate, before it looks at the
//    calls: either the loop sees the slot changed, or the removal sees its
//    call counted.
//  - Who waits. Dropping the handle (outside the slot's lock) waits until
//    every running call has returned, except the ones it cannot wait for: a
//    call on its own thread, and a call on a thread that is itself waiting,
//    directly or through other waiting removals, for this thread (two
//    callbacks replacing each other's callables on two threads). Running
//    inside some other callback is no reason to skip the wait.
//  - Who destroys. The removal destroys the callable after its wait, on its
//    own thread. When calls it could not wait for still run, the last of them
//    destroys it as it returns, on its own thread; until then the client's
//    state that the callable uses may still be in use.
//  - Fork. A child of fork() keeps only the calls running on the thread that
//    forked; calls on the parent's other threads never return in the child,
//    so the child forgets them at the fork, and a removal there neither waits
//    for them nor leaves the callable to them.
//
// A removal waits with no lock of the slot held, so that a running callback
// may itself register; a client that removes while holding a lock its
// callback takes deadlocks.
//
// Nothing on the call path allocates or waits: counting in rides on the
// lookup's lock or the loop's hazard, counting out is one atomic decrement,
// and only a call of a gate being removed takes the gates' process-wide lock,
// to wake the removal.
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

    // Under the slot's lock: a call starts on `thread`, noted in `frame`.
    void enter(ThreadRecord& thread, CallFrame& frame) const {
        m_state.fetch_add(kCall, std::memory_order_relaxed);
        frame.entry = this;
        frame.outer = thread.innermost;
        thread.innermost = &frame;
    }
    // The call noted in `frame` has returned. The gate must not be touched
    // after the decrement but to end a closing gate's call.
    static void leave(ThreadRecord& thread, const CallFrame& frame) {
        thread.innermost = frame.outer;
        const uint32_t before = frame.entry->m_state.fetch_sub(kCall);
        if ((before & kClosing) != 0) LeaveClosing(*frame.entry, before);
    }

    // The gate that the event-loop thread is counting a call in for without
    // the slot's lock, or null (the rules above).
    static std::atomic<const GateEntry*> s_loopHazard;

  protected:
    GateEntry();
    // The slot has let go: wait, then destroy or leave it to the last call.
    void close();

  private:
    friend struct GateList;

    // m_state holds the running calls (in units of kCall) and two flags.
    static constexpr uint32_t kClosing = 1;    // out of its slot
    static constexpr uint32_t kHandedOff = 2;  // the last call destroys it
    static constexpr uint32_t kCall = 4;

    static void LeaveClosing(const GateEntry& entry, uint32_t before);

    mutable std::atomic<uint32_t> m_state{0};
    // Every live gate, under the gate lock, for a child of fork().
    GateEntry* m_prev = nullptr;
    GateEntry* m_next = nullptr;
};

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

    // Under the lock of the slot that holds gate.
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
        while (gate != nullptr) {
            GateEntry::s_loopHazard.store(gate);
            const CallGate<Fn>* again = slot.load();
            if (again == gate) {
                enter(*gate);
                GateEntry::s_loopHazard.store(nullptr, std::memory_order_release);
                return true;
            }
            gate = again;
        }
        GateEntry::s_loopHazard.store(nullptr, std::memory_order_release);
        return false;
    }
    const Fn& callable() const { return m_gate->callable(); }

  private:
    ThreadRecord& m_thread;
    CallFrame m_frame;
    const CallGate<Fn>* m_gate = nullptr;
};

}  // namespace camcfg
