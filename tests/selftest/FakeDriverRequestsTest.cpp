// The device's other requests: status replies, acknowledgement, subscription,
// requests it does not know, and the counting and waiting on all of them.
#include <cstring>
#include "FakeDriverFixture.h"
#include "ScopedThread.h"

namespace camcfg::test {
namespace {

using RequestsTest = OpenDeviceTest;

// Goes through StatusReply::Of so that the expected text is a full-size array, with the same
// filling after the value as the scripted reply has.
StatusReply::Text TextOf(std::string_view value) {
    return StatusReply::Of(value).text;
}

// Every byte is a digit, so the text has no terminator and must never be handled as a C string.
StatusReply::Text AllDigits() {
    StatusReply::Text digits;
    digits.fill('7');
    return digits;
}

struct StatusCase {
    const char* name;
    StatusReply reply;
    // Return value and errno as one pair; errno is 0 in the rows that succeed, also where the
    // return value is positive, as in {7, 0}.
    CallResult expected;
    StatusReply::Text expectedText;

    friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

// A reply sets result, errno and text independently. The last row returns -1 with EIO and still
// delivers "13", so a caller may find text in the buffer after a failure.
const StatusCase kStatusCases[] = {
        {"Default", DefaultStatusReply(), {0, 0}, TextOf("0")},
        {"Text", StatusReply::Of("42"), {0, 0}, TextOf("42")},
        {"PositiveResult", StatusReply::Of("-3", 7), {7, 0}, TextOf("-3")},
        {"AllBytesNoTerminator", StatusReply::Bytes(AllDigits()), {0, 0}, AllDigits()},
        {"FailureStillWritesText", StatusReply::Failure(EIO, "13"), {-1, EIO}, TextOf("13")},
};

class StatusReplyTest : public RequestsTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusReplyTest, AnswersBothStatusRequestsAsScripted) {
    for (const unsigned long request : {CFGDEV_IOC_GET_CAM_STATUS, CFGDEV_IOC_GET_CSI_PHY_STATUS}) {
        SCOPED_TRACE(request);
        // Scripted inside the loop because a reply belongs to one request number; scripting the
        // first request would leave the second at its default.
        driver().setStatusReply(request, GetParam().reply);
        CfgStatusReply reply;
        std::memset(&reply, 0, sizeof(reply));
        // A marker outside the text: if the driver copied back a whole structure of its own, this
        // byte would be lost.
        reply.reserved[0] = 0x11;
        EXPECT_EQ(Ioctl(fd.get(), request, &reply), GetParam().expected);
        // Compares all bytes of the field, since the row without terminator would make a string
        // comparison run past its end.
        EXPECT_EQ(0, std::memcmp(reply.text, GetParam().expectedText.data(), sizeof(reply.text)));
        EXPECT_EQ(reply.reserved[0], 0x11) << "only the text is the driver's to write";

        // The last record is the call just made. Its input was copied before the reply was
        // written, so the text there is still empty while the marker is present; its output holds
        // what the caller received.
        const auto record = driver().ioctlsOf(request).back();
        EXPECT_EQ(record.in<CfgStatusReply>().reserved[0], 0x11);
        EXPECT_EQ(record.in<CfgStatusReply>().text[0], '\0');
        EXPECT_EQ(0, std::memcmp(record.out<CfgStatusReply>().text, reply.text, sizeof(reply.text)));
        EXPECT_EQ(record.result, GetParam().expected.value);
        EXPECT_EQ(record.error, GetParam().expected.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, StatusReplyTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The later script replaces the earlier one, so "6" is returned and not "5", while the request
// that was never scripted keeps answering "0".
TEST_F(RequestsTest, StatusRepliesAreKeptPerRequestNumber) {
    driver().setStatusReply(CFGDEV_IOC_GET_CAM_STATUS, StatusReply::Of("5"));
    driver().setStatusReply(CFGDEV_IOC_GET_CAM_STATUS, StatusReply::Of("6"));
    CfgStatusReply cam{};
    CfgStatusReply phy{};
    ASSERT_EQ(Ioctl(fd.get(), CFGDEV_IOC_GET_CAM_STATUS, &cam).value, 0);
    ASSERT_EQ(Ioctl(fd.get(), CFGDEV_IOC_GET_CSI_PHY_STATUS, &phy).value, 0);
    EXPECT_STREQ(cam.text, "6");
    EXPECT_STREQ(phy.text, "0");
}

TEST_F(RequestsTest, SubscriptionAndAcknowledgementAreRecordedAsPassed) {
    v4l2_event_subscription subscription = RequestSubscription();
    v4l2_event ack = MakeRequestEvent(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 9));
    EXPECT_EQ(Ioctl(fd.get(), VIDIOC_SUBSCRIBE_EVENT, &subscription), (CallResult{0, 0}));
    EXPECT_EQ(Ioctl(fd.get(), CFGDEV_IOC_ACK_REQ, &ack), (CallResult{0, 0}));
    EXPECT_EQ(Ioctl(fd.get(), VIDIOC_UNSUBSCRIBE_EVENT, &subscription), (CallResult{0, 0}));

    const auto calls = driver().calls();
    // Two calls come from the fixture opening the device and three from this test, which is why
    // the indices below start at 2.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(driver().callSequence(),
              (std::vector<CallKey>{{CallKind::Resolve},
                                    {CallKind::Open},
                                    {CallKind::Ioctl, VIDIOC_SUBSCRIBE_EVENT},
                                    {CallKind::Ioctl, CFGDEV_IOC_ACK_REQ},
                                    {CallKind::Ioctl, VIDIOC_UNSUBSCRIBE_EVENT}}));
    EXPECT_EQ(calls[2].argSize, sizeof(v4l2_event_subscription));
    EXPECT_EQ(0, std::memcmp(calls[2].argIn.data(), &subscription, sizeof(subscription)));
    EXPECT_EQ(0, std::memcmp(calls[3].argIn.data(), &ack, sizeof(ack)));
    EXPECT_EQ(0, std::memcmp(calls[4].argIn.data(), &subscription, sizeof(subscription)));
    // Sequence numbers rise strictly, so they give the order of calls even where records are
    // filtered by kind or request.
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_LT(calls[i - 1].seq, calls[i].seq);
}

TEST_F(RequestsTest, AnUnknownRequestFailsWithENOTTYWithoutReadingItsArgument) {
    // The number encodes the size of a v4l2_event, yet the record below has argSize 0: the size
    // encoded in an unknown request is not used to copy anything.
    constexpr unsigned long kUnknown = _IOWR('A', 0xE1, v4l2_event);
    v4l2_event arg{};
    EXPECT_EQ(Ioctl(fd.get(), kUnknown, &arg), (CallResult{-1, ENOTTY}));
    const auto record = driver().ioctlsOf(kUnknown);
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0].argSize, 0u);
    EXPECT_EQ(record[0].error, ENOTTY);
    // Counting does not depend on the request being known, so a test can also detect calls the
    // device rejects.
    EXPECT_EQ(driver().requestCount(kUnknown), 1u);
}

TEST_F(RequestsTest, AKnownRequestWithoutArgumentFailsWithEFAULT) {
    EXPECT_EQ(Ioctl(fd.get(), CFGDEV_IOC_ACK_REQ, nullptr), (CallResult{-1, EFAULT}));
    // The failure is recorded like any other call. Using at() turns a missing record into an
    // exception instead of an invalid access.
    EXPECT_EQ(driver().ioctlsOf(CFGDEV_IOC_ACK_REQ).at(0).error, EFAULT);
}

TEST_F(RequestsTest, RequestsAreCountedWithRecordingOff) {
    // Not zero, because the fixture's own calls are already recorded; only growth from here on
    // would be wrong.
    const size_t recordedBefore = driver().calls().size();
    driver().setRecording(false);
    v4l2_event ack{};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Ioctl(fd.get(), CFGDEV_IOC_ACK_REQ, &ack).value, 0);
    EXPECT_EQ(driver().requestCount(CFGDEV_IOC_ACK_REQ), 3u);
    EXPECT_EQ(driver().requestCount(VIDIOC_DQEVENT), 0u);
    EXPECT_EQ(driver().calls().size(), recordedBefore);
    // The wait works on the counters and not on the records, so it succeeds although none of the
    // three calls was recorded.
    EXPECT_TRUE(driver().waitForRequests(CFGDEV_IOC_ACK_REQ, 3));
}

TEST_F(RequestsTest, WaitsSeeCallsMadeOnAnotherThread) {
    // Calls ioctl directly and ignores its result; the checks are left to the test's thread, which
    // sees the calls only through the driver.
    ScopedThread caller([this] {
        for (int i = 0; i < 3; ++i) {
            v4l2_event ack = MakeRequestEvent(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, i));
            ::ioctl(fd.get(), CFGDEV_IOC_ACK_REQ, &ack);
        }
    });
    EXPECT_TRUE(driver().waitForRequests(CFGDEV_IOC_ACK_REQ, 3));
    // All three calls may be over by now, so the wait has to search past records as well as new
    // ones. The sequence tells the acknowledgements apart: 1002 is expected from the one built
    // with i = 2.
    const auto third = driver().waitForCall([](const DeviceCall& call) {
        return call.kind == CallKind::Ioctl && call.request == CFGDEV_IOC_ACK_REQ &&
               call.in<v4l2_event>().sequence == 1002;
    });
    caller.join();
    ASSERT_TRUE(third.has_value());
    // Records carry the id of the calling thread, here the helper's and not that of the thread
    // waiting.
    EXPECT_NE(third->thread, ::gettid());
    EXPECT_EQ(driver().ioctlsOf(CFGDEV_IOC_ACK_REQ).size(), 3u);
}

TEST_F(RequestsTest, AWaitForACallThatNeverComesReportsFailure) {
    // A zero bound makes the check immediate; no other thread is running that could still issue
    // the request.
    EXPECT_FALSE(driver().waitForIoctl(CFGDEV_IOC_ACK_REQ, std::chrono::milliseconds(0)).has_value());
    EXPECT_FALSE(driver().waitForRequests(CFGDEV_IOC_ACK_REQ, 1, std::chrono::milliseconds(0)));
}

TEST_F(RequestsTest, ResetForgetsRecordsCountsRepliesAndEvents) {
    // Puts something into each kind of state first: a scripted reply, a pending event, and a
    // counted and recorded call. Otherwise the checks after the reset would pass on a driver that
    // had nothing to forget.
    driver().setStatusReply(CFGDEV_IOC_GET_CAM_STATUS, StatusReply::Of("9"));
    driver().postRequest({});
    v4l2_event ack{};
    ASSERT_EQ(Ioctl(fd.get(), CFGDEV_IOC_ACK_REQ, &ack).value, 0);
    // Has to be read before the reset, which discards the record holding it.
    const uint64_t before = driver().calls().back().seq;

    driver().reset();
    EXPECT_TRUE(driver().calls().empty());
    EXPECT_EQ(driver().requestCount(CFGDEV_IOC_ACK_REQ), 0u);
    EXPECT_EQ(driver().pendingEvents(), 0u);
    EXPECT_TRUE(driver().isOpen()) << "the caller's descriptor outlives a reset";
    CfgStatusReply reply{};
    ASSERT_EQ(Ioctl(fd.get(), CFGDEV_IOC_GET_CAM_STATUS, &reply).value, 0);
    // The default again, not the "9" scripted before the reset.
    EXPECT_STREQ(reply.text, "0");
    // A sequence number saved before a reset therefore stays comparable with later ones.
    EXPECT_GT(driver().calls().back().seq, before) << "numbers are never reused";
}

}  // namespace
}  // namespace camcfg::test
