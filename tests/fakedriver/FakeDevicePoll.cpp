// The device descriptor in poll sets: registration, the waits on it, and the
// idle state that tests wait for.
#include <cerrno>

#include "FakeDevice.h"
#include "Gate.h"

namespace camcfg::fake {
namespace {

test::CallKind KindOf(int op) {
    switch (op) {
        case EPOLL_CTL_ADD: return test::CallKind::Watch;
        case EPOLL_CTL_MOD: return test::CallKind::Rewatch;
        default: return test::CallKind::Unwatch;
    }
}

}  // namespace

void FakeDevice::setDeviceEpoll(int epfd) {
    m_deviceEpoll = epfd;
    g_gate.deviceEpoll.store(epfd, std::memory_order_release);
}

std::optional<Outcome> FakeDevice::epollCtl(int epfd, int op, int fd, epoll_event* event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (fd != m_deviceFd || (op != EPOLL_CTL_ADD && op != EPOLL_CTL_MOD && op != EPOLL_CTL_DEL)) {
        return std::nullopt;
    }
    test::DeviceCall call = newCall(KindOf(op), fd);
    if (event != nullptr && op != EPOLL_CTL_DEL) call.flags = static_cast<int>(event->events);
    const bool resumesInput = op == EPOLL_CTL_MOD && event != nullptr && (event->events & EPOLLIN) != 0;
    if (const int error = resumesInput ? platformError(test::PlatformFault::WatchResumption) : 0) {
        // Refused before the set is touched: it keeps what it watched.
        fired(test::PlatformFault::WatchResumption);
        return finish(call, {-1, error});
    }
    const int result = libc::epoll_ctl(epfd, op, fd, event);
    if (result == 0 && event != nullptr && op != EPOLL_CTL_DEL) {
        g_gate.deviceEpollData.store(event->data.u64, std::memory_order_release);
    }
    Outcome outcome{result, result < 0 ? errno : 0};
    if (result == 0 && op == EPOLL_CTL_ADD) setDeviceEpoll(epfd);
    if (result == 0 && op == EPOLL_CTL_DEL) {
        if (epfd == m_deviceEpoll) setDeviceEpoll(-1);
        // The set has let the descriptor go; only the caller is told otherwise.
        if (const int error = platformError(test::PlatformFault::WatchRemoval)) {
            fired(test::PlatformFault::WatchRemoval);
            outcome = {-1, error};
        }
    }
    return finish(call, outcome);
}

Outcome FakeDevice::epollWait(int epfd, epoll_event* events, int maxEvents, int timeout) {
    // ThreadSanitizer calls us from its epoll_wait interceptor with its other
    // interceptors switched off, so it never sees m_mutex taken here: what
    // this path shares with the scenario side is atomic, and the lock only
    // orders the notification with the waiters' predicate.
    // The set may have let the device go since the caller looked.
    const bool watchesDevice = epfd == g_gate.deviceEpoll.load(std::memory_order_acquire);
    if (watchesDevice) {
        if (const int failure = g_gate.nextPollError.exchange(0, std::memory_order_acq_rel)) {
            fired(test::PlatformFault::NextPoll);
            return {-1, failure};
        }
        m_pollersWaiting.fetch_add(1, std::memory_order_acq_rel);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changed.notify_all();
    }
    const bool reportError = watchesDevice && g_gate.errorReadiness.load(std::memory_order_acquire);
    if (reportError) fired(test::PlatformFault::ErrorReadiness);
    // An error is ready at once, like any other readiness.
    int result = libc::epoll_wait(epfd, events, maxEvents, reportError ? 0 : timeout);
    const Outcome outcome{result, result < 0 ? errno : 0};
    if (watchesDevice) m_pollersWaiting.fetch_sub(1, std::memory_order_acq_rel);
    if (!reportError || result < 0) return outcome;
    epoll_data_t device{};
    device.u64 = g_gate.deviceEpollData.load(std::memory_order_acquire);
    for (int i = 0; i < result; ++i) {
        if (events[i].data.u64 == device.u64) {
            events[i].events |= EPOLLERR;
            return {result, 0};
        }
    }
    if (result < maxEvents) events[result++] = epoll_event{EPOLLERR, device};
    return {result, 0};
}

void FakeDevice::forgetPollSet(int epfd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (epfd == m_deviceEpoll) setDeviceEpoll(-1);
}

bool FakeDevice::idle() const {
    return m_pollersWaiting > 0 && m_events.empty() && !m_pipe.hungUp();
}

bool FakeDevice::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return idle(); });
}

}  // namespace camcfg::fake
