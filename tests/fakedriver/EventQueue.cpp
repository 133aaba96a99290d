/*
 * Keeps events in arrival order in a circular vector that doubles when full. Callers must check
 * for an empty queue before popping.
 */
#include "EventQueue.h"

namespace camcfg::fake {
namespace {

constexpr size_t kReservedEvents = 4096;

}  // namespace

EventQueue::EventQueue() : m_ring(kReservedEvents) {}

void EventQueue::push(const v4l2_event& event) {
    if (m_size == m_ring.size()) grow();
    m_ring[(m_head + m_size) % m_ring.size()] = event;
    ++m_size;
}

void EventQueue::pop() {
    m_head = (m_head + 1) % m_ring.size();
    --m_size;
}

void EventQueue::clear() {
    m_head = 0;
    m_size = 0;
}

void EventQueue::grow() {
    std::vector<v4l2_event> larger(m_ring.size() * 2);
    // Unwraps the ring: with the head at 3 of 4, slots 3, 0, 1, 2 become 0 to 3.
    for (size_t i = 0; i < m_size; ++i) larger[i] = m_ring[(m_head + i) % m_ring.size()];
    m_ring.swap(larger);
    m_head = 0;
}

}  // namespace camcfg::fake
