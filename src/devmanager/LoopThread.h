// The event-loop thread: a joinable thread that is born with every
// asynchronous signal blocked, carries a name, is the event-loop thread of
// ThreadRecord::OnEventLoop() for the whole of its body, ignores cancellation,
// says when it ends without its body returning, and reports a refused start
// as a null result.
//
// Cancellation is off for the thread's whole life: it is the library's, and a
// client's pthread_cancel of it (from a callback, which runs on it) would end
// it in the middle of a request. A callback may still end it with
// pthread_exit(); `ended` then runs on it as it goes, after the C library
// has unwound its stack (glibc) or without unwinding (bionic).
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

#include <cstdint>
#include <memory>

namespace camcfg {

struct ThreadRecord;

class LoopThread {
  public:
    using Body = void (*)(void* arg);

    // The name that ps -T, tombstones and logcat -v threadtime show.
    static constexpr char kName[] = "camcfg-loop";

    // Starts body(arg) on a new thread, the event-loop thread with `record`;
    // null when the system refuses one. ended(arg) runs on the thread if it
    // ends before body returns (not in a child of fork()).
    static std::unique_ptr<LoopThread> Start(Body body, Body ended, void* arg, ThreadRecord& record);

    LoopThread() = default;
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;
    // Joins the thread if nobody did.
    ~LoopThread();

    bool joinable() const { return m_joinable; }
    void join();
    // Lets the thread finish on its own; the thread itself does it, as it
    // ends after a stop that nobody could wait for.
    void detach();
    // Whether a parent process started it: in a child of fork() the thread
    // does not exist, and there is nothing to wake or join.
    bool inherited() const;
    // Forgets an inherited thread.
    void abandon() { m_joinable = false; }

  private:
    pthread_t m_handle{};
    bool m_joinable = false;
    uint32_t m_startedIn = 0;
};

}  // namespace camcfg
