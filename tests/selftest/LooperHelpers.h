// The real android::Looper around the fake device, for the fake's own tests.
#pragma once

#include <atomic>

#include <utils/Looper.h>

#include "ScopedThread.h"

namespace camcfg::test {

// A Looper of its own for each test. Looper::prepare() on a thread that ends
// at once: the Looper outlives the thread through the returned reference.
inline android::sp<android::Looper> FreshLooper() {
    android::sp<android::Looper> looper;
    ScopedThread([&looper] { looper = android::Looper::prepare(0); }).join();
    return looper;
}

// Polls the Looper without timeout on a thread of its own, the way the
// library's event loop does, until destroyed.
class LooperPoller {
public:
    explicit LooperPoller(android::sp<android::Looper> looper)
        : m_looper(std::move(looper)), m_thread([this] {
              while (!m_stop.load()) m_looper->pollOnce(-1);
          }) {}
    LooperPoller(const LooperPoller&) = delete;
    LooperPoller& operator=(const LooperPoller&) = delete;
    ~LooperPoller() {
        m_stop.store(true);
        m_looper->wake();
        m_thread.join();
    }

private:
    android::sp<android::Looper> m_looper;
    std::atomic<bool> m_stop{false};
    ScopedThread m_thread;
};

}  // namespace camcfg::test
