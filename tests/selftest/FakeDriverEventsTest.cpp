// Events: the queue behind VIDIOC_DQEVENT and the readiness that epoll sees.
#include <poll.h>
#include <sys/epoll.h>

#include <cstring>

#include "FakeDriverFixture.h"

namespace camcfg::test {
namespace {

// Checks the fake driver's event queue from outside: events go in through the driver control and
// come out through VIDIOC_DQEVENT, while an epoll set shows whether the descriptor is readable in
// between. The fixture opens the device and then adds it to that set, so a test that reopens the
// device must add the new descriptor before it asks for readiness. Whole records are compared by
// SameBytes, after AsDequeued has filled in the numbers the queue assigns. The tests at the end do
// without the fixture, as they cover posting before an open and the byte layout of a request.
class EventsTest : public OpenDeviceTest {
protected:
    void SetUp() override {
        OpenDeviceTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only, so without this check
        // the set-up would go on with an invalid descriptor.
        if (HasFatalFailure()) return;
        epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
        ASSERT_TRUE(epoll.valid());
        epoll_event watch{};
        // Level-triggered, as EPOLLET is not set: each wait reports the state anew, so readiness
        // can be asked for repeatedly. EPOLLHUP needs no mention here, because epoll reports it
        // unasked.
        watch.events = EPOLLIN;
        ASSERT_EQ(::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd.get(), &watch), 0);
    }

    // The events epoll reports for the device right now, without waiting.
    uint32_t Readiness() {
        epoll_event ready{};
        // With a timeout of 0, both an idle device and a failed wait give 0.
        return ::epoll_wait(epoll.get(), &ready, 1, 0) == 1 ? ready.events : 0;
    }

    CallResult Dequeue(v4l2_event& event) { return Ioctl(fd.get(), VIDIOC_DQEVENT, &event); }

    UniqueFd epoll;
};

bool SameBytes(const v4l2_event& a, const v4l2_event& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// The event as the V4L2 core hands it out: numbered by the descriptor, and
// telling how many are still queued behind it.
v4l2_event AsDequeued(v4l2_event posted, uint32_t sequence, uint32_t pending) {
    posted.sequence = sequence;
    posted.pending = pending;
    return posted;
}

TEST_F(EventsTest, DequeueWithNothingPendingFailsWithENOENTAndLeavesTheRecord) {
    v4l2_event event;
    // A non-zero fill makes a write by the failing call visible, even one that only clears the
    // record.
    std::memset(&event, 0xAB, sizeof(event));
    const v4l2_event before = event;
    EXPECT_EQ(Dequeue(event), (CallResult{-1, ENOENT}));
    EXPECT_TRUE(SameBytes(event, before));
    EXPECT_EQ(Readiness(), 0u);

    const auto dequeues = driver().ioctlsOf(VIDIOC_DQEVENT);
    ASSERT_EQ(dequeues.size(), 1u);
    EXPECT_EQ(dequeues[0].error, ENOENT);
    EXPECT_EQ(dequeues[0].argSize, sizeof(v4l2_event));
    EXPECT_TRUE(SameBytes(dequeues[0].in<v4l2_event>(), before));
    EXPECT_TRUE(SameBytes(dequeues[0].out<v4l2_event>(), before));
}

TEST_F(EventsTest, EventsComeOutInOrderAndTheDescriptorIsReadableExactlyWhileAnyIsPending) {
    const v4l2_event first = MakeRequestEvent(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 1));
    const v4l2_event second = MakeRequestEvent(PatternedRequest(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 2));
    EXPECT_EQ(Readiness(), 0u);
    driver().postEvent(first);
    driver().postEvent(second);
    EXPECT_EQ(driver().pendingEvents(), 2u);
    EXPECT_EQ(Readiness(), static_cast<uint32_t>(EPOLLIN));

    v4l2_event event{};
    ASSERT_EQ(Dequeue(event), (CallResult{0, 0}));
    // The first of two events gets sequence 0 with 1 still pending, the second gets sequence 1
    // with 0 pending. The descriptor stays readable after the first dequeue and goes quiet after
    // the second.
    EXPECT_TRUE(SameBytes(event, AsDequeued(first, 0, 1)));
    EXPECT_EQ(Readiness(), static_cast<uint32_t>(EPOLLIN));

    ASSERT_EQ(Dequeue(event), (CallResult{0, 0}));
    EXPECT_TRUE(SameBytes(event, AsDequeued(second, 1, 0)));
    EXPECT_EQ(Readiness(), 0u);
    EXPECT_EQ(Dequeue(event), (CallResult{-1, ENOENT}));
}

TEST_F(EventsTest, TheRecordKeepsTheArgumentAsPassedAndAsReturned) {
    const v4l2_event posted = MakeRequestEvent(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 3));
    driver().postEvent(posted);
    v4l2_event event{};
    ASSERT_EQ(Dequeue(event).value, 0);

    const auto dequeue = driver().waitForIoctl(VIDIOC_DQEVENT);
    ASSERT_TRUE(dequeue.has_value());
    // The record holds two copies of the argument, one from before the call and one from after it.
    // Both are read after the call has overwritten the variable, so a stored pointer alone could
    // not pass.
    EXPECT_TRUE(SameBytes(dequeue->in<v4l2_event>(), v4l2_event{}));
    EXPECT_TRUE(SameBytes(dequeue->out<v4l2_event>(), AsDequeued(posted, 0, 0)));
    EXPECT_EQ(dequeue->argAddress, reinterpret_cast<uintptr_t>(&event));
    EXPECT_EQ(dequeue->fd, fd.get());
    EXPECT_EQ(dequeue->thread, ::gettid());
}

TEST_F(EventsTest, ThousandsOfEventsAreServedInOrder) {
    // More than the queue reserves, and more than a pipe could hold as bytes.
    constexpr uint32_t kEvents = 70000;
    const size_t recordedBefore = driver().calls().size();
    // Keeps 70000 dequeues out of the call list. Requests are still counted while recording is
    // off, which the last two checks rely on.
    driver().setRecording(false);
    for (uint32_t i = 0; i < kEvents; ++i) {
        RequestFields request;
        request.sequence = i;
        driver().postRequest(request);
    }
    v4l2_event event{};
    for (uint32_t i = 0; i < kEvents; ++i) {
        ASSERT_EQ(Dequeue(event).value, 0) << "event " << i;
        ASSERT_EQ(event.sequence, i);
    }
    EXPECT_EQ(Readiness(), 0u);
    EXPECT_EQ(driver().requestCount(VIDIOC_DQEVENT), kEvents);
    EXPECT_EQ(driver().calls().size(), recordedBefore);
}

TEST_F(EventsTest, HangUpIsReportedToEpoll) {
    driver().hangUp();
    EXPECT_NE(Readiness() & EPOLLHUP, 0u);
}

// As the V4L2 core answers every ioctl of a node that was unregistered.
TEST_F(EventsTest, AfterAHangUpEveryIoctlFailsWithENODEV) {
    driver().postRequest({});
    driver().hangUp();
    v4l2_event event{};
    // The pending event does not help: the hang-up is answered before the queue is looked at, and
    // the event stays in it, as the count below shows.
    EXPECT_EQ(Dequeue(event), (CallResult{-1, ENODEV}));
    v4l2_event_subscription sub{};
    EXPECT_EQ(Ioctl(fd.get(), VIDIOC_UNSUBSCRIBE_EVENT, &sub), (CallResult{-1, ENODEV}));
    EXPECT_EQ(driver().pendingEvents(), 1u);
}

// Like v4l2_event_queue_fh(): a full queue drops its oldest event, whose
// number is then missing from the sequence the descriptor hands out.
TEST_F(EventsTest, AFullQueueDropsTheOldestAndTheSequenceShowsTheGap) {
    SetFakeQueueDepth(3);
    for (uint8_t i = 0; i < 5; ++i) driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, i));
    EXPECT_EQ(driver().pendingEvents(), 3u);
    v4l2_event event{};
    // Five posts into a depth of 3 drop the events numbered 0 and 1. Those left come out as 2, 3
    // and 4, with 4 - expected giving 2, 1 and 0 still pending; the payload byte, made from the
    // same seed, proves that the number belongs to its event.
    for (uint32_t expected = 2; expected < 5; ++expected) {
        ASSERT_EQ(Dequeue(event), (CallResult{0, 0}));
        EXPECT_EQ(event.sequence, expected);
        EXPECT_EQ(event.pending, 4 - expected);
        EXPECT_EQ(event.u.data[0], PatternedRequest(0, static_cast<uint8_t>(expected)).head[0]);
    }
    // reset() lifts the limit.
    driver().reset();
    for (int i = 0; i < 5; ++i) driver().postRequest({});
    EXPECT_EQ(driver().pendingEvents(), 5u);
}

TEST_F(EventsTest, EachOpenNumbersItsEventsFromZero) {
    driver().postRequest({});
    v4l2_event event{};
    ASSERT_EQ(Dequeue(event).value, 0);
    driver().postRequest({});
    ASSERT_EQ(Dequeue(event).value, 0);
    EXPECT_EQ(event.sequence, 1u);

    // Closed explicitly first, since the assignment alone would open the second descriptor while
    // the first is still open.
    fd.reset();
    fd = OpenDevice();
    ASSERT_TRUE(fd.valid());
    driver().postRequest({});
    ASSERT_EQ(Dequeue(event).value, 0);
    EXPECT_EQ(event.sequence, 0u);
}

TEST_F(EventsTest, ClosingDropsPendingEventsAndTheNextOpenStartsClean) {
    driver().postRequest({});
    // The close has to clear two things, the queued event and the hang-up. A leftover of either
    // would show in the readiness of the next open.
    driver().hangUp();
    fd.reset();
    EXPECT_EQ(driver().pendingEvents(), 0u);

    fd = OpenDevice();
    ASSERT_TRUE(fd.valid());
    epoll_event watch{};
    watch.events = EPOLLIN;
    // Closing the old descriptor took it out of the epoll set, so the new one must be added even
    // if it has the same number.
    ASSERT_EQ(::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd.get(), &watch), 0);
    EXPECT_EQ(Readiness(), 0u);
}

TEST(PendingAtOpen, EventsPostedBeforeOpenArePendingOnTheNewDescriptor) {
    FakeDriver().reset();
    // Posted while no descriptor exists. Unlike events left over at a close, these are kept for
    // the next open.
    FakeDriver().postRequest({});
    UniqueFd fd(::open(kCfgDevNode, O_RDWR | O_NONBLOCK));
    ASSERT_TRUE(fd.valid());
    pollfd readable{fd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, 0), 1);
    v4l2_event event{};
    EXPECT_EQ(Ioctl(fd.get(), VIDIOC_DQEVENT, &event).value, 0);
    EXPECT_EQ(event.id, CFGHUB_EVENT_ID_REQUEST);
}

// Where each field of a request lands in the event record.
TEST(RequestEventLayout, PutsEveryFieldAtItsOffset) {
    RequestFields fields = PatternedRequest(0x1003, 5, 0xFF);
    fields.id = 0x2000;
    const v4l2_event event = MakeRequestEvent(fields);
    uint8_t bytes[sizeof(v4l2_event)];
    std::memcpy(bytes, &event, sizeof(bytes));

    // Copies the four bytes out, as reading them through a cast pointer would break the aliasing
    // rules.
    auto word = [&](size_t offset) {
        uint32_t value;
        std::memcpy(&value, bytes + offset, sizeof(value));
        return value;
    };
    EXPECT_EQ(word(0), CFGHUB_EVENT_TYPE);
    EXPECT_EQ(word(96), 0x2000u);
    EXPECT_EQ(word(28), static_cast<uint32_t>(fields.result));
    EXPECT_EQ(bytes[32], 0xFF);
    // The payload starts at byte 8 of the record, so the kind at byte 40 is payload byte 32.
    EXPECT_EQ(word(40), 0x1003u);
    // This is the record's own sequence field, which a dequeue replaces with the descriptor's
    // number.
    EXPECT_EQ(word(76), fields.sequence);
    EXPECT_EQ(0, std::memcmp(bytes + 8, fields.head.data(), fields.head.size()));
    EXPECT_EQ(0, std::memcmp(bytes + 33, fields.middle.data(), fields.middle.size()));
    EXPECT_EQ(0, std::memcmp(bytes + 44, fields.tail.data(), fields.tail.size()));
    // A zero byte in the pattern would look the same as one that was never copied.
    for (uint8_t byte : fields.head) EXPECT_NE(byte, 0);

    const CfgReq2Dev request = RequestOf(event);
    EXPECT_EQ(request.kind, 0x1003);
    EXPECT_EQ(request.flags, 0xFF);
}

TEST(RequestEventLayout, PatternsOfDifferentSeedsDiffer) {
    EXPECT_NE(PatternedRequest(0x1002, 1).head, PatternedRequest(0x1002, 2).head);
    EXPECT_NE(PatternedRequest(0x1002, 1).tail, PatternedRequest(0x1002, 2).tail);
}

}  // namespace
}  // namespace camcfg::test
