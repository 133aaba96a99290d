#include "CallGate.h"

#include <pthread.h>

#include <sched.h>

#include <condition_variable>
#include <mutex>

#include "ProcessInstance.h"

namespace camcfg {

// The gates' process-wide state, under `mutex`: every live gate, and the
// threads that wait in a removal. Never destroyed: calls and removals may come
// from static destructors.
struct GateList {
    std::mutex mutex;
    // Signalled when a call of a closing gate returns.
    std::condition_variable callReturned;
    GateEntry* gates = nullptr;
    ThreadRecord* waiters = nullptr;

    static GateList& Get() { return ProcessStorage<GateList>::Get(); }

    static uint32_t CallsOf(uint32_t state) { return state / GateEntry::kCall; }

    void link(GateEntry& gate) {
        gate.m_next = gates;
        if (gates != nullptr) gates->m_prev = &gate;
        gates = &gate;
    }
    void unlink(GateEntry& gate) {
        (gate.m_prev != nullptr ? gate.m_prev->m_next : gates) = gate.m_next;
        if (gate.m_next != nullptr) gate.m_next->m_prev = gate.m_prev;
    }
    void addWaiter(ThreadRecord& thread, const GateEntry& gate) {
        thread.waitingFor = &gate;
        thread.nextWaiter = waiters;
        waiters = &thread;
    }
    void removeWaiter(ThreadRecord& thread) {
        for (ThreadRecord** link = &waiters; *link != nullptr; link = &(*link)->nextWaiter) {
            if (*link != &thread) continue;
            *link = thread.nextWaiter;
            break;
        }
        thread.waitingFor = nullptr;
        thread.nextWaiter = nullptr;
    }

    // Whether `thread` runs a call of `gate` that the gate's removal waits for.
    static bool RunsWaitedCall(const ThreadRecord& thread, const GateEntry* gate) {
        for (const CallFrame* frame = thread.innermost; frame != nullptr; frame = frame->outer) {
            if (frame->entry == gate && !frame->unwaited) return true;
        }
        return false;
    }

    // Sets waitsForCloser on every waiting thread that waits, directly or
    // through other waiting threads, for `closer`. Waits never form a cycle
    // (the removal that would close one does not wait for that call).
    void findWaitersOf(const ThreadRecord& closer) const {
        for (ThreadRecord* waiter = waiters; waiter != nullptr; waiter = waiter->nextWaiter) {
            waiter->waitsForCloser = false;
        }
        for (bool grew = true; grew;) {
            grew = false;
            for (ThreadRecord* waiter = waiters; waiter != nullptr; waiter = waiter->nextWaiter) {
                if (waiter->waitsForCloser) continue;
                bool waits = RunsWaitedCall(closer, waiter->waitingFor);
                for (const ThreadRecord* other = waiters; other != nullptr && !waits;
                     other = other->nextWaiter) {
                    waits = other->waitsForCloser && RunsWaitedCall(*other, waiter->waitingFor);
                }
                waiter->waitsForCloser = waits;
                grew = grew || waits;
            }
        }
    }

    // Marks the running calls of `gate` that a removal on `self` cannot wait
    // for, and counts them.
    uint32_t markUnwaited(const GateEntry& gate, ThreadRecord& self) const {
        findWaitersOf(self);
        uint32_t unwaited = markCallsOf(gate, self);
        for (ThreadRecord* waiter = waiters; waiter != nullptr; waiter = waiter->nextWaiter) {
            if (waiter->waitsForCloser) unwaited += markCallsOf(gate, *waiter);
        }
        return unwaited;
    }

    // In a child of fork(): only `survivor`, the thread that forked, still
    // runs calls, and nobody waits.
    void keepCallsOf(const ThreadRecord& survivor) {
        waiters = nullptr;
        for (GateEntry* gate = gates; gate != nullptr; gate = gate->m_next) {
            uint32_t calls = 0;
            for (const CallFrame* frame = survivor.innermost; frame != nullptr;
                 frame = frame->outer) {
                if (frame->entry == gate) ++calls;
            }
            const uint32_t flags = gate->m_state.load() & (GateEntry::kCall - 1);
            gate->m_state.store(calls * GateEntry::kCall | flags);
        }
    }

    static uint32_t markCallsOf(const GateEntry& gate, ThreadRecord& thread) {
        uint32_t marked = 0;
        for (CallFrame* frame = thread.innermost; frame != nullptr; frame = frame->outer) {
            if (frame->entry != &gate) continue;
            frame->unwaited = true;
            ++marked;
        }
        return marked;
    }
};

namespace {

void Destroy(const GateEntry& gate) {
    // The gate owns itself once its slot has let go.
    std::unique_ptr<const GateEntry> owned(&gate);
}

// fork() with the gate lock held, so that the child finds the lists whole.
void LockForFork() {
    GateList::Get().mutex.lock();
}

void UnlockInParent() {
    GateList::Get().mutex.unlock();
}

}  // namespace

namespace {

void ForgetInChild() {
    // The event-loop thread, unless it forked (from a callback, after its
    // lookup), is gone, perhaps in the middle of a lookup.
    GateEntry::s_loopHazard.store(nullptr);
    GateList& list = GateList::Get();
    list.keepCallsOf(ThreadRecord::Current());
    list.mutex.unlock();
}

[[maybe_unused]] const int g_forkWatch = pthread_atfork(LockForFork, UnlockInParent, ForgetInChild);

}  // namespace

std::atomic<const GateEntry*> GateEntry::s_loopHazard{nullptr};

GateEntry::GateEntry() {
    GateList& list = GateList::Get();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.link(*this);
}

GateEntry::~GateEntry() {
    GateList& list = GateList::Get();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.unlink(*this);
}

void GateEntry::close() {
    // Out of its slot: a lookup by the event-loop thread that found it
    // before that either counts its call in now or finds the slot changed.
    // The loop holds it for a few instructions and never waits meanwhile.
    while (s_loopHazard.load() == this) sched_yield();
    if (GateList::CallsOf(m_state.fetch_or(kClosing)) == 0) {
        // No call runs it, and none can start: it has left its slot.
        Destroy(*this);
        return;
    }
    GateList& list = GateList::Get();
    ThreadRecord& self = ThreadRecord::Current();
    bool destroy = false;
    {
        std::unique_lock<std::mutex> lock(list.mutex);
        const uint32_t unwaited = list.markUnwaited(*this, self);
        list.addWaiter(self, *this);
        list.callReturned.wait(lock, [&] { return GateList::CallsOf(m_state.load()) <= unwaited; });
        list.removeWaiter(self);
        // A call that returns meanwhile sees kHandedOff, or this sees its
        // decrement: exactly one of the two destroys.
        destroy = GateList::CallsOf(m_state.fetch_or(kHandedOff)) == 0;
    }
    if (destroy) Destroy(*this);
}

void GateEntry::LeaveClosing(const GateEntry& entry, uint32_t before) {
    if (GateList::CallsOf(before) == 1 && (before & kHandedOff) != 0) {
        Destroy(entry);
        return;
    }
    // The gate may be gone by now: only the list is touched.
    GateList& list = GateList::Get();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.callReturned.notify_all();
}

}  // namespace camcfg
