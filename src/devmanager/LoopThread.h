// The event-loop thread: a joinable thread that is born with every
// asynchronous signal blocked, carries a name, and reports a refused start as
// a null result.
//
// The signal mask is why std::thread will not do: a thread inherits the mask
// of the thread that creates it and would have to block the signals itself,
// after it has started. Client daemons commonly block SIGTERM and read it from
// a signalfd; the kernel delivers a process-directed signal to any thread that
// does not block it, so a window in which our thread takes SIGTERM kills the
// daemon before its own handling runs. Here the mask is set for the creating
// thread around pthread_create, so the new thread never has one. A refused
// start is logged by the caller and leaves the device open; a thread object
// reports that as a value, where std::thread would throw through our
// exception-free interface.
#pragma once

#include <pthread.h>

#include <memory>

namespace camcfg {

class LoopThread {
  public:
    using Body = void (*)(void* arg);

    // The name that ps -T, tombstones and logcat -v threadtime show.
    static constexpr char kName[] = "camcfg-loop";

    // Starts body(arg) on a new thread; null when the system refuses one.
    static std::unique_ptr<LoopThread> Start(Body body, void* arg);

    // True on the thread started through Start(), for the whole of its body.
    // This is the one test of "are we on the event loop" in the library.
    static bool IsCurrentLoopThread();

    LoopThread() = default;
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;
    // Joins the thread if nobody did.
    ~LoopThread();

    bool joinable() const { return m_joinable; }
    void join();
    // Lets the thread finish on its own; used when the thread itself tears down.
    void detach();
    // Forgets a thread that does not exist in this process: the parent's,
    // seen from a forked child.
    void abandon() { m_joinable = false; }

  private:
    pthread_t m_handle{};
    bool m_joinable = false;
};

}  // namespace camcfg
