#include "CallGate.h"

#include <mutex>
#include <new>

#include "ForkGuard.h"
#include "ForkRecord.h"
#include "ProcessInstance.h"

namespace camcfg {
namespace {

// The gate lock. Constant-initialised and given to the fork handler as the
// library is loaded: never while another library lock is held.
std::mutex g_gateLock;
[[maybe_unused]] const bool g_gateLockGuarded =
    (GuardAcrossFork(ForkLock::kGates, g_gateLock), true);

}  // namespace

// The gates' process-wide state, under `mutex`: every live gate, the threads
// that wait (in a removal or for another thread's work), and the removals
// that wait out the event loop's announcement. Each waiting thread sleeps on
// its own record's condition variable. Never destroyed: calls and removals
// may come from static destructors.
struct GateList {
    std::mutex& mutex = g_gateLock;
    GateEntry* gates = nullptr;
    ThreadRecord* waiters = nullptr;
    ThreadRecord* hazardWaiters = nullptr;

    static GateList& Get() { return ProcessStorage<GateList>::Get(); }

    static uint32_t CallsOf(uint64_t state) {
        return static_cast<uint32_t>(state) / GateEntry::kCall;
    }

    void link(GateEntry& gate) {
        gate.m_next = gates;
        if (gates != nullptr) gates->m_prev = &gate;
        gates = &gate;
    }
    void unlink(GateEntry& gate) {
        (gate.m_prev != nullptr ? gate.m_prev->m_next : gates) = gate.m_next;
        if (gate.m_next != nullptr) gate.m_next->m_prev = gate.m_prev;
    }
    // A thread waits in one list at a time, linked through nextWaiter.
    static void AddTo(ThreadRecord*& list, ThreadRecord& thread) {
        thread.nextWaiter = list;
        list = &thread;
    }
    static void RemoveFrom(ThreadRecord*& list, ThreadRecord& thread) {
        for (ThreadRecord** link = &list; *link != nullptr; link = &(*link)->nextWaiter) {
            if (*link != &thread) continue;
            *link = thread.nextWaiter;
            break;
        }
        thread.waitingFor = nullptr;
        thread.waitingForWork = nullptr;
        thread.waitingForThread = nullptr;
        thread.wakeOnLoopCall = false;
        thread.nextWaiter = nullptr;
    }
    // Wakes the threads of `list` that `concerned` picks. Under `mutex`,
    // which each of them needs before it can return from its wait and end:
    // so every record listed is alive.
    template <typename Concerned>
    static void Wake(ThreadRecord* list, Concerned concerned) {
        for (ThreadRecord* waiter = list; waiter != nullptr; waiter = waiter->nextWaiter) {
            if (concerned(*waiter)) waiter->wakeup.notify();
        }
    }

    // Whether `thread` runs a call of `gate` that the gate's removal waits for.
    static bool RunsWaitedCall(const ThreadRecord& thread, const GateEntry* gate) {
        for (const CallFrame* frame = thread.innermost.load(); frame != nullptr;
             frame = frame->outer) {
            if (frame->entry == gate && !frame->unwaited) return true;
        }
        return false;
    }

    // Whether the waiting `waiter` waits for `thread` itself (one edge).
    static bool WaitsOn(const ThreadRecord& waiter, const ThreadRecord& thread) {
        if (waiter.waitingForThread != nullptr) return waiter.waitingForThread == &thread;
        return RunsWaitedCall(thread, waiter.waitingFor);
    }

    // Sets waitsForCloser on every waiting thread that waits, directly or
    // through other waiting threads, for `closer` (rule 3).
    void findWaitersOf(const ThreadRecord& closer) const {
        for (ThreadRecord* waiter = waiters; waiter != nullptr; waiter = waiter->nextWaiter) {
            waiter->waitsForCloser = false;
        }
        for (bool grew = true; grew;) {
            grew = false;
            for (ThreadRecord* waiter = waiters; waiter != nullptr; waiter = waiter->nextWaiter) {
                if (waiter->waitsForCloser) continue;
                bool waits = WaitsOn(*waiter, closer);
                for (const ThreadRecord* other = waiters; other != nullptr && !waits;
                     other = other->nextWaiter) {
                    waits = other->waitsForCloser && WaitsOn(*waiter, *other);
                }
                waiter->waitsForCloser = waits;
                grew = grew || waits;
            }
        }
    }

    // Marks the running calls of `gate` that a removal on `self` cannot wait
    // for, and counts them (rule 3a).
    uint32_t markUnwaited(const GateEntry& gate, ThreadRecord& self) const {
        findWaitersOf(self);
        uint32_t unwaited = markCallsOf(gate, self);
        for (ThreadRecord* waiter = waiters; waiter != nullptr; waiter = waiter->nextWaiter) {
            if (waiter->waitsForCloser) unwaited += markCallsOf(gate, *waiter);
        }
        return unwaited;
    }

    // Whether `self` may wait for work that `doer` does (rule 3b).
    bool mayWaitFor(const ThreadRecord& self, const ThreadRecord& doer) const {
        if (&doer == &self) return false;
        findWaitersOf(self);
        for (const ThreadRecord* waiter = waiters; waiter != nullptr; waiter = waiter->nextWaiter) {
            if (waiter == &doer) return !waiter->waitsForCloser;
        }
        // The doer does not wait: it runs.
        return true;
    }

    static uint32_t markCallsOf(const GateEntry& gate, ThreadRecord& thread) {
        uint32_t marked = 0;
        for (CallFrame* frame = thread.innermost.load(); frame != nullptr; frame = frame->outer) {
            if (frame->entry != &gate) continue;
            frame->unwaited = true;
            ++marked;
        }
        return marked;
    }

    // In a child of fork() (rule 9): only `survivor`, the thread that forked,
    // still runs calls, nobody waits, and a gate being removed is left to the
    // survivor's calls; one that it does not run is an orphan, destroyed once
    // the locks are released.
    void keepCallsOf(const ThreadRecord& survivor) {
        // The waiters were the parent's other threads, each asleep on its own
        // record's condition variable: those records are gone with them. The
        // survivor's own was copied idle: it was forking, not waiting, and
        // nobody signals a thread that is not listed as waiting.
        waiters = nullptr;
        hazardWaiters = nullptr;
        for (GateEntry* gate = gates; gate != nullptr;) {
            GateEntry* const next = gate->m_next;
            // The count a parent's removal slept until goes with it.
            uint64_t flags = gate->m_state.load() & (GateEntry::kCall - 1);
            if ((flags & GateEntry::kDestroying) != 0) {
                // A parent thread was destroying it: whatever it left is
                // never touched again here.
                unlink(*gate);
                gate = next;
                continue;
            }
            uint64_t calls = 0;
            for (const CallFrame* frame = survivor.innermost.load(); frame != nullptr;
                 frame = frame->outer) {
                if (frame->entry == gate) ++calls;
            }
            if ((flags & GateEntry::kClosing) != 0) flags |= GateEntry::kHandedOff;
            gate->m_state.store(calls * GateEntry::kCall | flags);
            gate = next;
        }
    }

    static void Destroy(const GateEntry& gate) {
        // Marked first, for a fork that comes while it is under way.
        gate.m_state.fetch_or(GateEntry::kDestroying);
        // The gate owns itself once its slot has let go.
        std::unique_ptr<const GateEntry> owned(&gate);
    }

    // A gate out of its slot that no call will destroy; under `mutex`.
    GateEntry* findOrphan() const {
        for (GateEntry* gate = gates; gate != nullptr; gate = gate->m_next) {
            const uint32_t state = gate->m_state.load();
            if ((state & (GateEntry::kHandedOff | GateEntry::kDestroying)) == GateEntry::kHandedOff &&
                CallsOf(state) == 0) {
                return gate;
            }
        }
        return nullptr;
    }
};

void CountOutCallsOfEndingThread(ThreadRecord& thread) {
    // The frames are on the ending thread's stack, which is still there.
    while (const CallFrame* frame = thread.innermost.load()) GateEntry::leave(thread, *frame);
}

void KeepTheForkersCalls() {
    // The event-loop thread, unless it forked (from a callback, after its
    // lookup), is gone, perhaps in the middle of a lookup.
    GateEntry::s_loopHazard.store(nullptr);
    // and the removals that waited for it are the parent's threads.
    GateEntry::s_hazardWaiters.store(0);
    if (GateList* list = ProcessStorage<GateList>::IfBuilt())
        list->keepCallsOf(ThreadRecord::Current());
}

void DestroyOrphanedGates() {
    if (ProcessStorage<GateList>::IfBuilt() == nullptr) return;
    GateList& list = GateList::Get();
    for (;;) {
        GateEntry* orphan = nullptr;
        {
            std::lock_guard<std::mutex> lock(list.mutex);
            orphan = list.findOrphan();
            // Destroyed below, once: no call or removal exists to race.
            if (orphan != nullptr) orphan->m_state.store(GateEntry::kClosing);
        }
        if (orphan == nullptr) return;
        GateList::Destroy(*orphan);
    }
}

std::atomic<const GateEntry*> GateEntry::s_loopHazard{nullptr};
std::atomic<uint32_t> GateEntry::s_hazardWaiters{0};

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
    if (s_loopHazard.load() == this) waitOutLoopHazard();
    if (ThreadRecord::Current().inExit) {
        handOff();
        return;
    }
    if (GateList::CallsOf(m_state.fetch_or(kClosing)) == 0) {
        // No call runs it, and none can start: it has left its slot.
        GateList::Destroy(*this);
        return;
    }
    GateList& list = GateList::Get();
    ThreadRecord& self = ThreadRecord::Current();
    bool destroy = false;
    {
        std::unique_lock<std::mutex> lock(list.mutex);
        const uint32_t unwaited = list.markUnwaited(*this, self);
        self.waitingFor = this;
        GateList::AddTo(list.waiters, self);
        // The calls left to wait for only return (no call of a closing gate
        // starts, and those not waited for wait for this thread), so exactly
        // one returning call brings them to `unwaited`: the one that wakes
        // this thread (LeaveClosing). Published in the word each call counts
        // out with, by a read-modify-write as theirs are: in that word's one
        // order of changes either the publication comes first and that
        // call's decrement returns it, or the decrement comes first and the
        // test below sees it. No other call takes the lock.
        m_state.fetch_add(uint64_t{unwaited + 1} << kAwaitedShift);
        self.wakeup.wait(lock, [&] { return GateList::CallsOf(m_state.load()) <= unwaited; });
        GateList::RemoveFrom(list.waiters, self);
        // A call that returns meanwhile sees kHandedOff, or this sees its
        // decrement: exactly one of the two destroys.
        destroy = GateList::CallsOf(m_state.fetch_or(kHandedOff)) == 0;
    }
    if (destroy) GateList::Destroy(*this);
}

void GateEntry::handOff() {
    // A call that returns after this sees kHandedOff and destroys it; one that
    // returned before left no call: exactly one of the two destroys.
    if (GateList::CallsOf(m_state.fetch_or(kClosing | kHandedOff)) == 0) GateList::Destroy(*this);
}

void GateEntry::waitOutLoopHazard() const {
    // The loop holds the announcement for a few instructions, takes no lock
    // and waits for nothing meanwhile, so this wait closes no cycle. The
    // count is raised before the announcement is read again (EndLoopHazard).
    GateList& list = GateList::Get();
    ThreadRecord& self = ThreadRecord::Current();
    std::unique_lock<std::mutex> lock(list.mutex);
    s_hazardWaiters.fetch_add(1);
    GateList::AddTo(list.hazardWaiters, self);
    self.wakeup.wait(lock, [this] { return s_loopHazard.load() != this; });
    GateList::RemoveFrom(list.hazardWaiters, self);
    s_hazardWaiters.fetch_sub(1);
}

void GateEntry::WakeHazardWaiters() {
    // Each of them waits out a gate that this lookup announced (the loop
    // moves on to another gate only when the slot changed), and the
    // announcement is clear now.
    GateList& list = GateList::Get();
    std::lock_guard<std::mutex> lock(list.mutex);
    GateList::Wake(list.hazardWaiters, [](const ThreadRecord&) { return true; });
    // And the teardown at exit, which gives up once the loop runs a call.
    GateList::Wake(list.waiters, [](const ThreadRecord& waiter) { return waiter.wakeOnLoopCall; });
}

void GateEntry::LeaveClosing(const GateEntry& entry, uint64_t before) {
    const uint32_t calls = GateList::CallsOf(before) - 1;
    if (calls == 0 && (before & kHandedOff) != 0) {
        GateList::Destroy(entry);
        return;
    }
    // Only the call that brings the count to what the removal sleeps until
    // wakes it (close()); every other one is done.
    const uint64_t awaited = before >> kAwaitedShift;
    if (awaited == 0 || calls != awaited - 1) return;
    // The gate may be gone by now (its removal may have woken by itself and
    // seen the count): only its address is compared, with the waiters'. One
    // at a new gate at that address would only wake and look again.
    GateList& list = GateList::Get();
    std::lock_guard<std::mutex> lock(list.mutex);
    GateList::Wake(list.waiters,
                   [&entry](const ThreadRecord& waiter) { return waiter.waitingFor == &entry; });
}

void Awaited::begin(const ThreadRecord& doer) {
    GateList& list = GateList::Get();
    std::lock_guard<std::mutex> lock(list.mutex);
    m_doer = &doer;
    m_epoch = ProcessEpoch();
    // A wait for an earlier doer's work is over too.
    wakeWaiters();
}

void Awaited::finish() {
    GateList& list = GateList::Get();
    std::lock_guard<std::mutex> lock(list.mutex);
    m_doer = nullptr;
    wakeWaiters();
}

void Awaited::wakeWaiters() const {
    GateList::Wake(GateList::Get().waiters,
                   [this](const ThreadRecord& waiter) { return waiter.waitingForWork == this; });
}

bool Awaited::busyElsewhere() const {
    GateList& list = GateList::Get();
    std::lock_guard<std::mutex> lock(list.mutex);
    return m_doer != nullptr && !Inherited(m_epoch) && m_doer != &ThreadRecord::Current();
}

bool Awaited::ended() const {
    GateList& list = GateList::Get();
    std::lock_guard<std::mutex> lock(list.mutex);
    return m_doer == nullptr || Inherited(m_epoch);
}

bool Awaited::doneBy(const ThreadRecord& thread) const {
    GateList& list = GateList::Get();
    std::lock_guard<std::mutex> lock(list.mutex);
    return m_doer == &thread && !Inherited(m_epoch);
}

WaitEnd Awaited::wait(bool untilLoopCalls) const {
    GateList& list = GateList::Get();
    ThreadRecord& self = ThreadRecord::Current();
    std::unique_lock<std::mutex> lock(list.mutex);
    const ThreadRecord* const doer = m_doer;
    if (doer == nullptr || Inherited(m_epoch)) return WaitEnd::kDone;
    if (!list.mayWaitFor(self, *doer)) return WaitEnd::kWouldCycle;
    // The event loop wakes the hazard's sleepers each time it has counted a
    // call in (EndLoopHazard): counted among them, this sees every call the
    // loop begins. The count is raised before the loop's frame is read, and
    // the loop stores its frame before it reads the count: one of the two
    // sees the other.
    if (untilLoopCalls) GateEntry::s_hazardWaiters.fetch_add(1);
    self.waitingForThread = doer;
    self.waitingForWork = this;
    self.wakeOnLoopCall = untilLoopCalls;
    GateList::AddTo(list.waiters, self);
    bool loopCalls = false;
    self.wakeup.wait(lock, [&] {
        loopCalls = untilLoopCalls && ThreadRecord::LoopRunsACall();
        return m_doer != doer || Inherited(m_epoch) || loopCalls;
    });
    GateList::RemoveFrom(list.waiters, self);
    if (untilLoopCalls) GateEntry::s_hazardWaiters.fetch_sub(1);
    return m_doer == doer && !Inherited(m_epoch) && loopCalls ? WaitEnd::kLoopCalls : WaitEnd::kDone;
}

}  // namespace camcfg
