// Idle detection, and the device under a real android::Looper polled on its own
// thread as the library's event loop polls it.
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include "FakeDriverFixture.h"
#include "LooperHelpers.h"

namespace camcfg::test {
namespace {

using android::Looper;

constexpr std::chrono::milliseconds kNoWait{0};

// Serves one event per readiness the way the library does: dequeue, then
// acknowledge what was dequeued.
int DequeueAndAcknowledge(int fd, int, void*) {
    v4l2_event event{};
    if (::ioctl(fd, VIDIOC_DQEVENT, &event) == 0) ::ioctl(fd, CFGDEV_IOC_ACK_REQ, &event);
    return 1;
}

using IdleTest = OpenDeviceTest;

TEST_F(IdleTest, ALooperThatHasServedEveryEventIsIdleAndDequeuedOncePerEvent) {
    const auto looper = FreshLooper();
    ASSERT_EQ(looper->addFd(fd.get(), 0, Looper::EVENT_INPUT, DequeueAndAcknowledge, nullptr), 1);
    {
        LooperPoller poller(looper);
        ASSERT_TRUE(driver().waitIdle());
        for (uint8_t i = 0; i < 3; ++i) {
            driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, i));
        }
        ASSERT_TRUE(driver().waitIdle());

        // Readiness ended with the last event: no dequeue found the queue empty.
        const auto dequeues = driver().ioctlsOf(VIDIOC_DQEVENT);
        ASSERT_EQ(dequeues.size(), 3u);
        for (const DeviceCall& dequeue : dequeues) EXPECT_EQ(dequeue.error, 0);
        const auto acks = driver().ioctlsOf(CFGDEV_IOC_ACK_REQ);
        ASSERT_EQ(acks.size(), 3u);
        for (uint8_t i = 0; i < 3; ++i) {
            EXPECT_EQ(acks[i].in<v4l2_event>().sequence, i) << "numbered by the descriptor";
            EXPECT_NE(acks[i].thread, ::gettid());
        }
    }
    EXPECT_EQ(looper->removeFd(fd.get()), 1);
}

TEST_F(IdleTest, NothingIsIdleWhileNobodyWaitsForTheDevice) {
    EXPECT_FALSE(driver().waitIdle(kNoWait));
}

// A thread blocked in epoll_wait on a set that watches the device for output
// only: it stays blocked while events are pending, which only the pending
// events themselves keep from counting as idle. An eventfd ends its wait.
class BlockedWaiter {
public:
    explicit BlockedWaiter(int deviceFd)
        : m_epoll(::epoll_create1(EPOLL_CLOEXEC)), m_stop(::eventfd(0, EFD_CLOEXEC)) {
        epoll_event watch{};
        watch.events = EPOLLOUT;
        ::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, deviceFd, &watch);
        watch.events = EPOLLIN;
        ::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, m_stop.get(), &watch);
        m_thread.emplace([this] {
            epoll_event ready{};
            ::epoll_wait(m_epoll.get(), &ready, 1, -1);
        });
    }
    ~BlockedWaiter() {
        const uint64_t one = 1;
        (void)!::write(m_stop.get(), &one, sizeof(one));
    }

private:
    UniqueFd m_epoll;
    UniqueFd m_stop;
    std::optional<ScopedThread> m_thread;
};

TEST_F(IdleTest, PendingEventsAndHangUpAreNeverIdle) {
    BlockedWaiter waiter(fd.get());
    ASSERT_TRUE(driver().waitIdle());

    driver().postRequest({});
    EXPECT_FALSE(driver().waitIdle(kNoWait));
    v4l2_event event{};
    ASSERT_EQ(Ioctl(fd.get(), VIDIOC_DQEVENT, &event).value, 0);
    EXPECT_TRUE(driver().waitIdle());

    driver().hangUp();
    EXPECT_FALSE(driver().waitIdle(kNoWait));
}

TEST_F(IdleTest, TheLooperHandsAHangUpToTheCallbackAndNotToPollOnce) {
    const auto looper = FreshLooper();
    static int s_events;
    s_events = 0;
    const auto recordAndDrop = [](int, int events, void*) {
        s_events = events;
        return 0;  // unregister, or the hang-up would be reported forever
    };
    ASSERT_EQ(looper->addFd(fd.get(), 0, Looper::EVENT_INPUT, recordAndDrop, nullptr), 1);
    driver().hangUp();

    int events = 0;
    EXPECT_EQ(looper->pollOnce(0, nullptr, &events, nullptr), Looper::POLL_CALLBACK);
    EXPECT_EQ(s_events, Looper::EVENT_HANGUP);
    // pollOnce reports events only for descriptors registered without callback.
    EXPECT_EQ(events, 0);
    // Returning 0 made the Looper remove the descriptor from its set.
    EXPECT_EQ(driver().callsOf(CallKind::Unwatch).size(), 1u);
}

}  // namespace
}  // namespace camcfg::test
