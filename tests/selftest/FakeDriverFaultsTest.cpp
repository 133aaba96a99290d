// Failures on demand: the driver's own (DriverFault) and those of the platform
// around it (PlatformFault), as the real Looper and the C library see them.
#include <pthread.h>
#include <sys/epoll.h>

#include <cstring>

#include "FakeDriverFixture.h"
#include "LogCapture.h"
#include "LooperHelpers.h"

namespace camcfg::test {
namespace {

using android::Looper;

// Returning 1 tells the Looper to keep the descriptor registered; 0 would make it drop the watch.
// Nothing is dequeued here, so a pending event stays pending and the device stays ready.
int KeepWatching(int, int, void*) {
    return 1;
}

using FaultsTest = FakeDriverTest;

TEST_F(FaultsTest, AFailingOpenReportsItsErrnoUntilCleared) {
    driver().failCall(DriverFault::Open, EBUSY);
    EXPECT_FALSE(OpenDevice().valid());
    // OpenDevice also returns an invalid descriptor when realpath() fails. A recorded Open call
    // with EBUSY shows that the path resolved and open() itself was refused.
    EXPECT_EQ(driver().callsOf(CallKind::Open).back().error, EBUSY);
    EXPECT_FALSE(driver().isOpen());

    driver().clearFault(DriverFault::Open);
    EXPECT_TRUE(OpenDevice().valid());
}

// Pairs a fault with the ioctl it must break. Each row has an errno of its own, so a fault that
// ignored the armed value could not pass all the rows.
struct IoctlFault {
    const char* name;
    DriverFault fault;
    unsigned long request;
    int error;

    // Without this, GoogleTest prints the struct as raw bytes, which tell nothing about the
    // failing row.
    friend void PrintTo(const IoctlFault& c, std::ostream* os) { *os << c.name; }
};

const IoctlFault kIoctlFaults[] = {
        {"Subscribe", DriverFault::Subscribe, VIDIOC_SUBSCRIBE_EVENT, EINVAL},
        {"Unsubscribe", DriverFault::Unsubscribe, VIDIOC_UNSUBSCRIBE_EVENT, ENODEV},
        {"Dequeue", DriverFault::Dequeue, VIDIOC_DQEVENT, EIO},
        {"Acknowledge", DriverFault::Acknowledge, CFGDEV_IOC_ACK_REQ, EPIPE},
};

class IoctlFaultTest : public FakeDriverTest, public ::testing::WithParamInterface<IoctlFault> {};

TEST_P(IoctlFaultTest, FailsWithItsErrnoUntilCleared) {
    UniqueFd fd = OpenDevice();
    ASSERT_TRUE(fd.valid());
    // An event is pending, so that a dequeue fails only through the fault.
    driver().postRequest({});
    driver().failCall(GetParam().fault, GetParam().error);
    v4l2_event arg{};
    // One buffer serves every row: v4l2_event is larger than the v4l2_event_subscription that the
    // two subscription requests take.
    EXPECT_EQ(Ioctl(fd.get(), GetParam().request, &arg), (CallResult{-1, GetParam().error}));
    EXPECT_EQ(driver().ioctlsOf(GetParam().request).back().error, GetParam().error);
    // This holds for the Dequeue row too: the failed call leaves the event queued, so the retry
    // below finds one to take and returns 0.
    EXPECT_EQ(driver().pendingEvents(), 1u);

    driver().clearFault(GetParam().fault);
    EXPECT_EQ(Ioctl(fd.get(), GetParam().request, &arg), (CallResult{0, 0}));
}

// The row's name becomes the test's suffix in place of an index, so names must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(DriverFaults, IoctlFaultTest, ::testing::ValuesIn(kIoctlFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultsTest, ResolvingFailsWithTheArmedErrnoOrENOENT) {
    char resolved[PATH_MAX] = {};
    // Armed with EACCES the fault reports EACCES; armed with 0 it reports ENOENT, so 0 selects a
    // default and does not mean success.
    for (const auto& [armed, expected] : {std::pair{EACCES, EACCES}, std::pair{0, ENOENT}}) {
        platform().arm(PlatformFault::ResolvePath, armed);
        // Without the reset, an errno left by an earlier call could pass for this one's.
        errno = 0;
        EXPECT_EQ(::realpath(kCfgDevNode, resolved), nullptr);
        EXPECT_EQ(errno, expected);
        EXPECT_EQ(driver().callsOf(CallKind::Resolve).back().error, expected);
    }
    // One firing for each pass of the loop: arming again does not restart the count.
    EXPECT_EQ(platform().timesFired(PlatformFault::ResolvePath), 2u);
    platform().disarm(PlatformFault::ResolvePath);
    EXPECT_NE(::realpath(kCfgDevNode, resolved), nullptr);
}

TEST_F(FaultsTest, AnUnpollableDescriptorMakesAddFdFailButStillServesIoctls) {
    platform().arm(PlatformFault::UnpollableDescriptor);
    UniqueFd fd = OpenDevice();
    ASSERT_TRUE(fd.valid());
    // The fault acts when the device is opened, so it must be armed before OpenDevice; the count
    // is already 1 with no Looper created yet.
    EXPECT_EQ(platform().timesFired(PlatformFault::UnpollableDescriptor), 1u);

    const auto looper = FreshLooper();
    // addFd turns the refused epoll_ctl into -1. EPERM, checked below, is what the kernel answers
    // for a file that cannot be polled.
    EXPECT_EQ(looper->addFd(fd.get(), 0, Looper::EVENT_INPUT, KeepWatching, nullptr), -1);
    const auto watches = driver().callsOf(CallKind::Watch);
    ASSERT_EQ(watches.size(), 1u);
    EXPECT_EQ(watches[0].result, -1);
    EXPECT_EQ(watches[0].error, EPERM);

    v4l2_event event{};
    // ENOENT is the answer of an empty queue on a non-blocking descriptor, so the ioctl did reach
    // the driver.
    EXPECT_EQ(Ioctl(fd.get(), VIDIOC_DQEVENT, &event), (CallResult{-1, ENOENT}));
}

TEST_F(FaultsTest, AFailingWatchRemovalMakesRemoveFdFail) {
    UniqueFd fd = OpenDevice();
    ASSERT_TRUE(fd.valid());
    const auto looper = FreshLooper();
    ASSERT_EQ(looper->addFd(fd.get(), 0, Looper::EVENT_INPUT, KeepWatching, nullptr), 1);
    EXPECT_EQ(driver().callsOf(CallKind::Watch).at(0).flags, static_cast<int>(EPOLLIN));

    // Drops earlier lines so that the count at the end covers the removal alone.
    LogCapture::Get().clear();
    platform().arm(PlatformFault::WatchRemoval);
    EXPECT_EQ(looper->removeFd(fd.get()), -1);
    const auto removals = driver().callsOf(CallKind::Unwatch);
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].error, EIO);
    EXPECT_EQ(platform().timesFired(PlatformFault::WatchRemoval), 1u);
    // The Looper says so in its own log.
    EXPECT_EQ(LogCapture::Get().linesOf("Looper").size(), 1u);
}

// Only the change back to watching for input fails, and the set keeps
// watching for nothing but hang-up and errors, as it did.
TEST_F(FaultsTest, AFailingWatchResumptionLeavesThePausedWatchInPlace) {
    UniqueFd fd = OpenDevice();
    ASSERT_TRUE(fd.valid());
    const auto looper = FreshLooper();
    ASSERT_EQ(looper->addFd(fd.get(), 0, Looper::EVENT_INPUT, KeepWatching, nullptr), 1);

    LogCapture::Get().clear();
    platform().arm(PlatformFault::WatchResumption);
    // For a descriptor already registered, addFd changes the existing watch. Asking for no events
    // pauses it, and this change succeeds although the fault is armed.
    EXPECT_EQ(looper->addFd(fd.get(), 0, 0, KeepWatching, nullptr), 1);
    EXPECT_EQ(looper->addFd(fd.get(), 0, Looper::EVENT_INPUT, KeepWatching, nullptr), -1);
    const auto changes = driver().callsOf(CallKind::Rewatch);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].error, 0);
    EXPECT_EQ(changes[1].flags, static_cast<int>(EPOLLIN));
    EXPECT_EQ(changes[1].error, EIO);
    EXPECT_EQ(platform().timesFired(PlatformFault::WatchResumption), 1u);
    EXPECT_EQ(LogCapture::Get().linesOf("Looper").size(), 1u);
    driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 1));
    // An event is pending, yet the poll times out: the set still has the paused watch, not the
    // EPOLLIN that was refused.
    EXPECT_EQ(looper->pollOnce(0), Looper::POLL_TIMEOUT) << "the refused change reached the set";

    platform().disarm(PlatformFault::WatchResumption);
    EXPECT_EQ(looper->addFd(fd.get(), 0, Looper::EVENT_INPUT, KeepWatching, nullptr), 1);
    // The event posted before the disarm was never dequeued, so the resumed watch reports it at
    // once.
    EXPECT_EQ(looper->pollOnce(0), Looper::POLL_CALLBACK);
    EXPECT_EQ(looper->removeFd(fd.get()), 1);
}

TEST_F(FaultsTest, TheNextPollOfTheDevicesSetFailsOnceWithPollError) {
    UniqueFd fd = OpenDevice();
    ASSERT_TRUE(fd.valid());
    const auto looper = FreshLooper();
    ASSERT_EQ(looper->addFd(fd.get(), 0, Looper::EVENT_INPUT, KeepWatching, nullptr), 1);

    platform().arm(PlatformFault::NextPoll);
    // pollOnce reports a failed epoll_wait as POLL_ERROR, except for EINTR, which it treats as a
    // wake-up.
    EXPECT_EQ(looper->pollOnce(0), Looper::POLL_ERROR);
    EXPECT_EQ(platform().timesFired(PlatformFault::NextPoll), 1u);
    // No disarm is needed in between: the fault was used up by the first poll, and the empty queue
    // gives a plain timeout.
    EXPECT_EQ(looper->pollOnce(0), Looper::POLL_TIMEOUT);
    EXPECT_EQ(looper->removeFd(fd.get()), 1);
}

// The Looper hands the error to the device's callback, without input, at
// once and for as long as the fault is armed.
int RecordEvents(int, int events, void* seen) {
    // The data pointer handed to addFd, here the test's local vector, which must outlive the
    // registration.
    static_cast<std::vector<int>*>(seen)->push_back(events);
    return 1;
}

TEST_F(FaultsTest, ErrorReadinessReportsAnErrorForTheDeviceUntilDisarmed) {
    UniqueFd fd = OpenDevice();
    ASSERT_TRUE(fd.valid());
    const auto looper = FreshLooper();
    std::vector<int> seen;
    ASSERT_EQ(looper->addFd(fd.get(), 0, Looper::EVENT_INPUT, RecordEvents, &seen), 1);

    platform().arm(PlatformFault::ErrorReadiness);
    // The endless timeout proves that the fault itself wakes the poll: the queue is empty, so
    // without it this call would block.
    EXPECT_EQ(looper->pollOnce(-1), Looper::POLL_CALLBACK);
    EXPECT_EQ(looper->pollOnce(-1), Looper::POLL_CALLBACK);
    EXPECT_EQ(seen, (std::vector<int>{Looper::EVENT_ERROR, Looper::EVENT_ERROR}));
    EXPECT_EQ(platform().timesFired(PlatformFault::ErrorReadiness), 2u);

    // With an event pending as well, both come together.
    driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 1));
    EXPECT_EQ(looper->pollOnce(0), Looper::POLL_CALLBACK);
    EXPECT_EQ(seen.back(), Looper::EVENT_INPUT | Looper::EVENT_ERROR);

    platform().disarm(PlatformFault::ErrorReadiness);
    // RecordEvents does not dequeue, so the posted event would still make the device ready; the
    // reset empties the queue while the descriptor stays open and registered.
    driver().reset();
    EXPECT_EQ(looper->pollOnce(0), Looper::POLL_TIMEOUT);
    EXPECT_EQ(looper->removeFd(fd.get()), 1);
}

TEST_F(FaultsTest, APollFaultLeavesSetsWithoutTheDeviceAlone) {
    UniqueFd fd = OpenDevice();
    ASSERT_TRUE(fd.valid());
    UniqueFd other(::epoll_create1(EPOLL_CLOEXEC));
    ASSERT_TRUE(other.valid());
    platform().arm(PlatformFault::NextPoll, EINVAL);
    epoll_event ready{};
    // This set does not hold the device, so its wait times out with 0 and the armed fault is not
    // spent.
    EXPECT_EQ(Checked([&] { return ::epoll_wait(other.get(), &ready, 1, 0); }), (CallResult{0, 0}));
    EXPECT_EQ(platform().timesFired(PlatformFault::NextPoll), 0u);

    UniqueFd watching(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event watch{};
    watch.events = EPOLLIN;
    ASSERT_EQ(::epoll_ctl(watching.get(), EPOLL_CTL_ADD, fd.get(), &watch), 0);
    // The same arming is still waiting and strikes the first set that does watch the device.
    EXPECT_EQ(Checked([&] { return ::epoll_wait(watching.get(), &ready, 1, 0); }),
              (CallResult{-1, EINVAL}));
}

TEST_F(FaultsTest, APollFaultFollowsTheDeviceNotTheNumberOfAClosedSet) {
    UniqueFd fd = OpenDevice();
    ASSERT_TRUE(fd.valid());
    UniqueFd watching(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event watch{};
    watch.events = EPOLLIN;
    ASSERT_EQ(::epoll_ctl(watching.get(), EPOLL_CTL_ADD, fd.get(), &watch), 0);
    const int number = watching.get();
    // Closing the set while the device stays open frees its number. No descriptor may be opened
    // between this and the next epoll_create1, or the number would go elsewhere.
    watching.reset();

    // The kernel hands the lowest free number out again.
    UniqueFd unrelated(::epoll_create1(EPOLL_CLOEXEC));
    // Without the same number the checks below would prove nothing about reuse.
    ASSERT_EQ(unrelated.get(), number);
    platform().arm(PlatformFault::NextPoll);
    epoll_event ready{};
    EXPECT_EQ(Checked([&] { return ::epoll_wait(unrelated.get(), &ready, 1, 0); }), (CallResult{0, 0}));
    EXPECT_EQ(platform().timesFired(PlatformFault::NextPoll), 0u);
}

void* MarkStarted(void* started) {
    static_cast<std::atomic<bool>*>(started)->store(true);
    return nullptr;
}

TEST_F(FaultsTest, ThreadCreationFailsWithoutStartingAThread) {
    std::atomic<bool> started{false};
    pthread_t thread;
    platform().arm(PlatformFault::ThreadCreation);
    // pthread_create returns its error instead of setting errno. No thread exists after a failure,
    // so there is nothing to join.
    EXPECT_EQ(::pthread_create(&thread, nullptr, MarkStarted, &started), EAGAIN);
    EXPECT_EQ(platform().timesFired(PlatformFault::ThreadCreation), 1u);

    platform().disarm(PlatformFault::ThreadCreation);
    ASSERT_EQ(::pthread_create(&thread, nullptr, MarkStarted, &started), 0);
    ::pthread_join(thread, nullptr);
    EXPECT_TRUE(started.load()) << "only the thread created after disarming ran";
}

TEST_F(FaultsTest, ResetDisarmsEveryFault) {
    // The list is kept by hand: a fault added to PlatformFault is covered only once it is named
    // here.
    for (const PlatformFault fault : {PlatformFault::ResolvePath, PlatformFault::UnpollableDescriptor,
                                      PlatformFault::WatchRemoval, PlatformFault::NextPoll,
                                      PlatformFault::ThreadCreation, PlatformFault::ErrorReadiness,
                                      PlatformFault::WatchResumption}) {
        platform().arm(fault);
    }
    driver().failCall(DriverFault::Open, EIO);
    driver().removeNode();
    // Each call below would trip over a fault that survived: pthread_create, then realpath and
    // open, the first addFd on an unpollable descriptor, the second on the refused resumption, and
    // removeFd on the refused removal.
    driver().reset();

    pthread_t thread;
    std::atomic<bool> started{false};
    ASSERT_EQ(::pthread_create(&thread, nullptr, MarkStarted, &started), 0);
    ::pthread_join(thread, nullptr);
    UniqueFd fd = OpenDevice();
    ASSERT_TRUE(fd.valid());
    const auto looper = FreshLooper();
    EXPECT_EQ(looper->addFd(fd.get(), 0, Looper::EVENT_INPUT, KeepWatching, nullptr), 1);
    // A second registration changes the first one: watching for input again.
    EXPECT_EQ(looper->addFd(fd.get(), 0, Looper::EVENT_INPUT, KeepWatching, nullptr), 1);
    // A leftover NextPoll would give POLL_ERROR here, and a leftover ErrorReadiness POLL_CALLBACK.
    EXPECT_EQ(looper->pollOnce(0), Looper::POLL_TIMEOUT);
    EXPECT_EQ(looper->removeFd(fd.get()), 1);
}

}  // namespace
}  // namespace camcfg::test
