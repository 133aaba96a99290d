// The test's side of the fake device: scripting it and reading it back.
#include <cerrno>

#include "FakeDevice.h"
#include "Gate.h"

namespace camcfg::fake {
namespace {

int UsualError(test::PlatformFault fault) {
    switch (fault) {
        case test::PlatformFault::ResolvePath: return ENOENT;
        case test::PlatformFault::UnpollableDescriptor: return EPERM;
        case test::PlatformFault::WatchRemoval: return EIO;
        case test::PlatformFault::NextPoll: return EFAULT;
        case test::PlatformFault::ThreadCreation: return EAGAIN;
        case test::PlatformFault::ErrorReadiness: return EIO;
        case test::PlatformFault::WatchResumption: return EIO;
    }
    return EIO;
}

}  // namespace

// Leaves the open descriptor and m_sequence alone: after events 0 to 2 and a reset, the next event
// posted is number 3. Only closing the descriptor restarts the numbering.
void FakeDevice::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
    // Must go with emptying the queue, or a poll would report an event that dequeue() then answers
    // with ENOENT.
    m_pipe.setReadable(false);
    m_log.clear();
    m_replies.clear();
    m_queueDepth = 0;
    m_nodePresent = true;
    m_linkTarget.fill('\0');
    clearFaults();
    // The emptied queue may be what waitIdle() is waiting for.
    m_changed.notify_all();
}

// Clears the copies in g_gate along with the arrays, as epollWait() looks only at the former.
void FakeDevice::clearFaults() {
    m_driverErrors.fill(0);
    m_platformErrors.fill(0);
    g_gate.threadError.store(0, std::memory_order_release);
    g_gate.nextPollError.store(0, std::memory_order_release);
    g_gate.errorReadiness.store(false, std::memory_order_release);
    for (auto& count : m_fired) count.store(0, std::memory_order_relaxed);
}

void FakeDevice::postEvent(const v4l2_event& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A full queue loses its oldest event: at depth 2, posting 7 onto 5 and 6 leaves 6 and 7.
    if (m_queueDepth != 0 && m_events.size() >= m_queueDepth) m_events.pop();
    v4l2_event numbered = event;
    // Whatever number the caller set is replaced. A dropped event has already used its number, so
    // the reader sees a gap.
    numbered.sequence = m_sequence++;
    m_events.push(numbered);
    m_pipe.setReadable(true);
    m_changed.notify_all();
}

size_t FakeDevice::pendingEvents() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events.size();
}

void FakeDevice::hangUp() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pipe.hangUp();
    m_changed.notify_all();
}

void FakeDevice::setStatusReply(unsigned long request, const test::StatusReply& reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces an existing reply, keeping one entry per request.
    for (auto& [number, scripted] : m_replies) {
        if (number == request) {
            scripted = reply;
            return;
        }
    }
    m_replies.emplace_back(request, reply);
}

void FakeDevice::failCall(test::DriverFault fault, int error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stays in force for each matching call until cleared or reset. Unlike arm(), an error of 0
    // means no fault here.
    driverError(fault) = error;
}

void FakeDevice::clearFault(test::DriverFault fault) {
    std::lock_guard<std::mutex> lock(m_mutex);
    driverError(fault) = 0;
}

// Affects only resolving and opening; a descriptor that is already open goes on working.
void FakeDevice::removeNode() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nodePresent = false;
    m_linkTarget.fill('\0');
}

bool FakeDevice::linkNode(std::string_view target) {
    // An empty target would mean "no link", and one as long as the buffer would leave no room for
    // the terminator.
    if (target.empty() || target.size() >= m_linkTarget.size()) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nodePresent = true;
    m_linkTarget.fill('\0');
    // A string_view need not end in a terminator; the zero fill above supplies it.
    target.copy(m_linkTarget.data(), target.size());
    return true;
}

void FakeDevice::restoreNode() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nodePresent = true;
    m_linkTarget.fill('\0');
}

bool FakeDevice::isOpen() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deviceFd >= 0;
}

void FakeDevice::setRecording(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // While off, requestCount() still advances but waitForCall() finds nothing new. A reset turns
    // it back on.
    m_log.setRecording(on);
}

std::vector<test::DeviceCall> FakeDevice::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log.calls();
}

size_t FakeDevice::requestCount(unsigned long request) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log.requestCount(request);
}

std::optional<test::DeviceCall> FakeDevice::waitForCall(const CallMatcher& matcher,
                                                        std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Each record is matched once, however often the wait wakes up. The
    // matcher runs under the lock and must not call back into the driver.
    size_t checked = 0;
    // A copy, because a later call or reset may move or destroy the record once the lock is
    // released.
    std::optional<test::DeviceCall> found;
    // The predicate runs before the first wait, so a call already in the log matches at once.
    m_changed.wait_for(lock, timeout, [&] {
        const auto& all = m_log.calls();
        if (checked > all.size()) checked = 0;  // a reset in between
        for (; checked < all.size() && !found; ++checked) {
            if (matcher(all[checked])) found = all[checked];
        }
        return found.has_value();
    });
    return found;
}

bool FakeDevice::waitForRequests(unsigned long request, size_t count,
                                 std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Relies on counts rather than records, so it works with recording off. Requests served since
    // the last reset count too, not just those after this call.
    return m_changed.wait_for(lock, timeout,
                              [&] { return m_log.requestCount(request) >= count; });
}

void FakeDevice::arm(test::PlatformFault fault, int error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A stored 0 means disarmed, so 0 from the caller has to become a real error.
    if (error == 0) error = UsualError(fault);
    platformError(fault) = error;
    if (fault == test::PlatformFault::ThreadCreation) {
        g_gate.threadError.store(error, std::memory_order_release);
    }
    // Fires once: epollWait() swaps the value for 0 as it takes it, and the fault must be armed
    // again for another failure.
    if (fault == test::PlatformFault::NextPoll) {
        g_gate.nextPollError.store(error, std::memory_order_release);
    }
    // Only a flag is passed on: epollWait() reports EPOLLERR on the device, not the error number,
    // and keeps doing so until disarmed.
    if (fault == test::PlatformFault::ErrorReadiness) {
        g_gate.errorReadiness.store(true, std::memory_order_release);
    }
}

void FakeDevice::disarm(test::PlatformFault fault) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The count of firings is kept, so timesFired() can still be read afterwards.
    platformError(fault) = 0;
    if (fault == test::PlatformFault::ThreadCreation) {
        g_gate.threadError.store(0, std::memory_order_release);
    }
    if (fault == test::PlatformFault::NextPoll) {
        g_gate.nextPollError.store(0, std::memory_order_release);
    }
    if (fault == test::PlatformFault::ErrorReadiness) {
        g_gate.errorReadiness.store(false, std::memory_order_release);
    }
}

size_t FakeDevice::timesFired(test::PlatformFault fault) const {
    // Needs no lock: the counters are atomic, and epollWait() raises them without holding m_mutex.
    return m_fired[static_cast<size_t>(fault)].load(std::memory_order_relaxed);
}

void FakeDevice::setQueueDepth(size_t depth) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Shrinking drops the oldest events. At least one remains whenever any is dropped, so the pipe
    // rightly stays readable.
    m_queueDepth = depth;
    while (depth != 0 && m_events.size() > depth) m_events.pop();
}

void FakeDevice::skipSequence(uint32_t count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Makes a gap as if events had been lost: with 4 due next, skipping 3 numbers the next event
    // 7. Queued events keep their numbers.
    m_sequence += count;
}

void FakeDevice::noteThreadRefused() {
    fired(test::PlatformFault::ThreadCreation);
}

}  // namespace camcfg::fake
