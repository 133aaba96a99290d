#include "ForkGuard.h"

#include <pthread.h>

#include <atomic>

#include "CallGate.h"
#include "ForkRecord.h"
#include "ThreadRecord.h"

namespace camcfg {
namespace {

constexpr int kLocks = static_cast<int>(ForkLock::kCount);

// Constant-initialised, so that they are valid before and after every static
// constructor and destructor. g_register orders a registration against a
// fork: a mutex whose owner is being built while another thread forks is
// either taken by the handler or not yet in use.
std::mutex g_register;
std::atomic<std::mutex*> g_locks[kLocks] = {};

struct ChildReset {
    void (*reset)(void*) = nullptr;
    void* arg = nullptr;
};
ChildReset g_resets[4];

void TakeAll() {
    g_register.lock();
    for (std::atomic<std::mutex*>& slot : g_locks) {
        if (std::mutex* mutex = slot.load()) mutex->lock();
    }
}

void ReleaseAll() {
    for (int place = kLocks - 1; place >= 0; --place) {
        if (std::mutex* mutex = g_locks[place].load()) mutex->unlock();
    }
    g_register.unlock();
}

void InChild() {
    EnterChildEpoch();
    ThreadRecord::ForgetTheParentsLoop();
    KeepTheForkersCalls();
    for (const ChildReset& entry : g_resets) {
        if (entry.reset != nullptr) entry.reset(entry.arg);
    }
    ReleaseAll();
    DestroyOrphanedGates();
}

// Registered as the library is loaded, before any of its threads exist. The C
// library drops the handler again when the library is unloaded.
[[maybe_unused]] const int g_forkGuard = pthread_atfork(TakeAll, ReleaseAll, InChild);

}  // namespace

void GuardAcrossFork(ForkLock place, std::mutex& mutex) noexcept {
    const std::lock_guard<std::mutex> lock(g_register);
    g_locks[static_cast<int>(place)].store(&mutex);
}

void ResetInChild(void (*reset)(void*), void* arg) noexcept {
    const std::lock_guard<std::mutex> lock(g_register);
    for (ChildReset& entry : g_resets) {
        if (entry.reset != nullptr) continue;
        entry = ChildReset{reset, arg};
        return;
    }
}

}  // namespace camcfg
