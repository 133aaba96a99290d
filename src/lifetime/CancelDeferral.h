// Cancellation deferred across a library call that waits.
//
// A thread cancelled while it waits in the library (a removal, a stop of the
// event loop, the lifecycle's token) would be unwound from the middle of the
// wait, with the gate's waiter list, the lifecycle token or a half-done
// teardown left behind for every other thread. So each such call defers
// cancellation for its whole length, log lines included (the log sink's write
// is a cancellation point too), and restores the caller's state as it
// returns: a pending cancel is then acted on at the caller's next
// cancellation point, after the call has done its work.
//
// Bionic has no thread cancellation; there this is nothing.
#pragma once

#include <pthread.h>

namespace camcfg {

class DeferCancellation {
  public:
#if defined(__BIONIC__)
    DeferCancellation() = default;
#else
    DeferCancellation() {
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_previous);
    }
    ~DeferCancellation() {
        pthread_setcancelstate(m_previous, nullptr);
    }
#endif
    DeferCancellation(const DeferCancellation&) = delete;
    DeferCancellation& operator=(const DeferCancellation&) = delete;

  private:
#if !defined(__BIONIC__)
    int m_previous = PTHREAD_CANCEL_ENABLE;
#endif
};

}  // namespace camcfg
