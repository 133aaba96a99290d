// One thread's own condition variable: the thread sleeps on it, under the
// gate lock, while it waits (CallGate.h, rule 6), and whoever ends what it
// waits for signals it, under the same lock.
//
// It lives in the thread's record (ThreadRecord.h), which is a thread_local
// for most threads: a std::condition_variable has a constructor that is not
// constexpr and a destructor, so a thread_local holding one would be built
// through a guard on every access and destroyed through a handler registered
// per thread, which keeps the library loaded until that thread ends. This one
// is constant-initialised and is never destroyed: a condition variable that no
// thread waits on holds no resource (the C library's destroy only waits for
// waiters to leave), and the record outlives every wait on it.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>

namespace camcfg {

class Wakeup {
  public:
    constexpr Wakeup() = default;
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // Sleeps until `done()` holds, testing it under `lock` (the gate lock).
    template <typename Done>
    void wait(std::unique_lock<std::mutex>& lock, Done done) {
        while (!done()) {
            pthread_cond_wait(&m_cond, lock.mutex()->native_handle());
            ++m_woken;
        }
    }
    // Under the lock the waiter tests with, while it is known to wait: once
    // the lock is released the waiter may return, and its thread end.
    void notify() { pthread_cond_signal(&m_cond); }

    // How many times the owner woke in wait(), for its own tests to read.
    uint32_t timesWoken() const { return m_woken; }

  private:
    pthread_cond_t m_cond = PTHREAD_COND_INITIALIZER;
    uint32_t m_woken = 0;
};

}  // namespace camcfg
