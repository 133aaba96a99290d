// A latch that a client callback waits on, opened by the test (and at the
// latest by the fixture's teardown, before it joins the event loop).
#pragma once

#include <condition_variable>
#include <mutex>

#include "WaitBound.h"

namespace camcfg::test {

class Latch {
public:
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_opened.notify_all();
    }
    // False when the bound ran out before the latch opened.
    bool wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_opened.wait_for(lock, kWaitBound, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
};

}  // namespace camcfg::test
