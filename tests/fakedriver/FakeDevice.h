// The fake configuration device: its node, its one descriptor, its event queue
// and its record of calls, behind one lock.
//
// The interposers hand it the calls that concern the device (FakeDevice.cpp,
// FakeDeviceIoctl.cpp, FakeDevicePoll.cpp); tests drive it through
// DriverControl and PlatformFaults (FakeDeviceScenario.cpp). Every call is
// served, recorded and signalled under the lock; only the blocking part of
// epoll_wait runs outside it.
#pragma once

#include <sys/epoll.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "CallLog.h"
#include "EventQueue.h"
#include "FakeDriver.h"
#include "ReadinessPipe.h"

namespace camcfg::fake {

// What an interposed call returns: `value` as the C library would return it,
// and the errno to set when it failed (0 when it succeeded).
struct Outcome {
    long value = 0;
    int error = 0;
};

class FakeDevice final : public test::DriverControl, public test::PlatformFaults {
public:
    static FakeDevice& Instance();

    FakeDevice();

    // --- the C library side: nullopt when the call is not the device's ------

    // realpath() of the node: writes the resolved path into `resolved`, which
    // holds at least PATH_MAX bytes.
    Outcome resolve(const char* path, char* resolved);
    std::optional<Outcome> open(const char* path, int flags, mode_t mode);
    std::optional<Outcome> ioctl(int fd, unsigned long request, void* arg);
    std::optional<Outcome> close(int fd);
    std::optional<Outcome> epollCtl(int epfd, int op, int fd, epoll_event* event);
    // Only for a poll set that watched the device when the call began.
    Outcome epollWait(int epfd, epoll_event* events, int maxEvents, int timeout);
    // The poll set is being closed; its number may next name a set that does
    // not watch the device.
    void forgetPollSet(int epfd);
    // pthread_create() was refused by the ThreadCreation fault.
    void noteThreadRefused();
    void setQueueDepth(size_t depth);
    void skipSequence(uint32_t count);

    // --- DriverControl -------------------------------------------------------

    void reset() override;
    void postEvent(const v4l2_event& event) override;
    size_t pendingEvents() const override;
    void hangUp() override;
    void setStatusReply(unsigned long request, const test::StatusReply& reply) override;
    void failCall(test::DriverFault fault, int error) override;
    void clearFault(test::DriverFault fault) override;
    void removeNode() override;
    bool linkNode(std::string_view target) override;
    void restoreNode() override;
    bool isOpen() const override;
    void setRecording(bool on) override;
    std::vector<test::DeviceCall> calls() const override;
    size_t requestCount(unsigned long request) const override;
    std::optional<test::DeviceCall> waitForCall(const CallMatcher& matcher,
                                                std::chrono::milliseconds timeout) override;
    bool waitForRequests(unsigned long request, size_t count,
                         std::chrono::milliseconds timeout) override;
    bool waitIdle(std::chrono::milliseconds timeout) override;

    // --- PlatformFaults ------------------------------------------------------

    void arm(test::PlatformFault fault, int error) override;
    void disarm(test::PlatformFault fault) override;
    size_t timesFired(test::PlatformFault fault) const override;

private:
    static constexpr size_t kDriverFaults = 5;
    static constexpr size_t kPlatformFaults = 7;
    using PathText = std::array<char, test::kRecordedPathMax>;

    // Callers hold m_mutex for all of these.
    test::DeviceCall newCall(test::CallKind kind, int fd) const;
    Outcome finish(test::DeviceCall& call, Outcome outcome);
    bool isDevicePath(const char* path) const;
    Outcome openDescriptor(int flags);
    Outcome serve(unsigned long request, void* arg);
    Outcome dequeue(void* arg);
    Outcome answerStatus(unsigned long request, void* arg);
    Outcome plainRequest(test::DriverFault fault);
    int& driverError(test::DriverFault fault) { return m_driverErrors[static_cast<size_t>(fault)]; }
    int& platformError(test::PlatformFault fault) {
        return m_platformErrors[static_cast<size_t>(fault)];
    }
    void fired(test::PlatformFault fault) {
        m_fired[static_cast<size_t>(fault)].fetch_add(1, std::memory_order_relaxed);
    }
    void forgetDescriptor();
    void setDeviceEpoll(int epfd);
    bool idle() const;
    void clearFaults();

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;

    CallLog m_log;
    EventQueue m_events;
    size_t m_queueDepth = 0;  // 0: no limit
    // The sequence number of the next event posted to the descriptor.
    uint32_t m_sequence = 0;
    ReadinessPipe m_pipe;
    int m_deviceFd = -1;
    int m_deviceEpoll = -1;
    std::atomic<int> m_pollersWaiting{0};

    bool m_nodePresent = true;
    PathText m_linkTarget{};  // empty: the node is no link

    std::vector<std::pair<unsigned long, test::StatusReply>> m_replies;
    std::array<int, kDriverFaults> m_driverErrors{};
    std::array<int, kPlatformFaults> m_platformErrors{};
    std::array<std::atomic<size_t>, kPlatformFaults> m_fired{};
};

}  // namespace camcfg::fake
