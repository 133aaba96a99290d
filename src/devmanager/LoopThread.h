// A joinable thread that reports a refused start instead of throwing.
//
// std::thread turns a failed pthread_create into an exception, which a library
// built without exceptions cannot report; the event loop must instead log the
// failure and leave the device open.
#pragma once

#include <pthread.h>

#include <memory>

namespace camcfg {

class LoopThread {
public:
    using Body = void (*)(void* arg);

    // Starts body(arg) on a new thread; null when the system refuses one.
    static std::unique_ptr<LoopThread> Start(Body body, void* arg);

    // True on the thread started through Start(), for the whole of its body.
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

private:
    pthread_t m_handle{};
    bool m_joinable = false;
};

}  // namespace camcfg
