// The events the fake driver has posted and the library has not dequeued yet,
// oldest first. Not synchronised: the device holds its lock around every use.
//
// A ring over storage reserved up front, so that posting and dequeuing a few
// thousand events allocates nothing.
#pragma once

#include <linux/videodev2.h>

#include <cstddef>
#include <vector>

namespace camcfg::fake {

class EventQueue {
public:
    EventQueue();

    bool empty() const { return m_size == 0; }
    size_t size() const { return m_size; }

    void push(const v4l2_event& event);
    // The oldest event; only when not empty.
    const v4l2_event& front() const { return m_ring[m_head]; }
    void pop();
    void clear();

private:
    void grow();

    std::vector<v4l2_event> m_ring;
    size_t m_head = 0;
    size_t m_size = 0;
};

}  // namespace camcfg::fake
