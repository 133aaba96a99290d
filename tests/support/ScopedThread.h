// A thread that is joined when its owner goes out of scope, so that a failed
// assertion cannot leave it running (or terminate the test through
// std::thread's destructor).
#pragma once

#include <thread>
#include <utility>

namespace camcfg::test {

class ScopedThread {
public:
    template <typename Body>
    explicit ScopedThread(Body&& body) : m_thread(std::forward<Body>(body)) {}
    ScopedThread(const ScopedThread&) = delete;
    ScopedThread& operator=(const ScopedThread&) = delete;
    ~ScopedThread() { join(); }

    void join() {
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::thread m_thread;
};

}  // namespace camcfg::test
