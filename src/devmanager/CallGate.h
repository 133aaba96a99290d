// Waiting for the calls of a client callable that is being removed.
//
// A client that unregisters or replaces a callback usually frees what the
// callback works on right afterwards. So a removal must not return while a
// call of the removed callable is still running on another thread, or about to
// run, having been looked up just before. Each registered callable is held in a
// GatedCallable that counts the calls running it; the owner of the registry
// counts a call in with the lookup, under the registry's lock, and out when it
// returns. A removal takes the callable out of the registry under that lock,
// then waits for the count to drop to zero and destroys the callable itself.
//
// A thread that is itself inside a client callback never waits: the call it
// would wait for may be its own, or may be running on a thread that waits for
// this one (two callbacks replacing each other's callables). Such a removal
// leaves the callable to the last call that holds it, as it would be without
// the gate. A forked child never waits either: the threads whose calls it
// counted stayed in the parent.
//
// Nothing here allocates, and a call waits for nobody: counting a call in
// rides on the lookup's lock section, counting it out is an atomic decrement,
// and only the last call of a removed callable takes the lock, to wake the
// removal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace camcfg {

template <typename Fn>
struct GatedCallable {
    explicit GatedCallable(Fn callable) : fn(std::move(callable)) {}

    Fn fn;
    // Calls running fn. Counted in under the registry's lock, with the
    // lookup; counted out without it.
    std::atomic<int> calls{0};
    // fn has left the registry; set under the registry's lock.
    std::atomic<bool> removed{false};
};

// True while the calling thread runs a client callback of this library.
bool InClientCallback();

// Marks the calling thread as running a client callback for its lifetime.
class ClientCallbackScope {
  public:
    ClientCallbackScope();
    ~ClientCallbackScope();
    ClientCallbackScope(const ClientCallbackScope&) = delete;
    ClientCallbackScope& operator=(const ClientCallbackScope&) = delete;
};

// Under the registry's lock: a call of entry's callable is about to start.
template <typename Fn>
void CountCallIn(GatedCallable<Fn>& entry) {
    entry.calls.fetch_add(1);
}

// Without the lock: a call counted in has returned. The decrement and the
// removal's flag are both sequentially consistent, so either the removal sees
// the count at zero or this call sees the flag and wakes it; the wake-up takes
// the lock, which the removal holds from its test until it sleeps, so it is
// never lost.
template <typename Fn>
void CountCallOut(GatedCallable<Fn>& entry, std::mutex& registryMutex,
                  std::condition_variable& callsDone) {
    if (entry.calls.fetch_sub(1) == 1 && entry.removed.load()) {
        std::lock_guard<std::mutex> lock(registryMutex);
        callsDone.notify_all();
    }
}

bool MayWaitForCalls();

// Under the registry's lock, which is released while waiting: entry has just
// been taken out of the registry. Returns its callable once no call runs it
// any more, for the caller to destroy outside the lock; returns an empty one
// when this thread may not wait, the callable then going with its last holder.
template <typename Fn>
Fn TakeRemovedCallable(GatedCallable<Fn>& entry, std::unique_lock<std::mutex>& lock,
                       std::condition_variable& callsDone) {
    entry.removed.store(true);
    Fn taken;
    if (!MayWaitForCalls()) return taken;
    callsDone.wait(lock, [&entry] { return entry.calls.load() == 0; });
    // swap, not a move: the entry must be left holding nothing.
    taken.swap(entry.fn);
    return taken;
}

}  // namespace camcfg
