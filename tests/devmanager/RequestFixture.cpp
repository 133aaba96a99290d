/*
 * Brings the manager up against the fake driver in stages, each ending with records and log
 * cleared so that a test sees only what its own event causes. The base setup takes an unopened
 * manager; one fixture then opens the device with a running event loop, the other opens it while
 * thread creation is made to fail, so events are handled on the test's thread. The table at the
 * end pairs driver replies with the values expected from them.
 */
#include "RequestFixture.h"

#include <utils/Looper.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ios>
#include <iterator>
#include <ostream>
#include <sstream>

namespace camcfg::test {
namespace {

// Fills the whole buffer, last byte included, so any character but NUL gives a text without a
// terminator.
StatusReply::Text Filled(char c) {
    StatusReply::Text text;
    text.fill(c);
    return text;
}

}  // namespace


void ManagerTest::SetUp() {
    driver().reset();
    ASSERT_FALSE(driver().isOpen()) << "an earlier test left the device open";
    takeManager();
    log().clear();
}

void ManagerTest::TearDown() {
    // A callback still waiting would keep UnInit from joining the loop.
    latch.open();
    // No fault left armed and nothing pending: the loop goes back to waiting.
    driver().reset();
    leaveManagerIdle();
}

void ManagerTest::unregisterClient(int32_t kind) {
    manager().UnRegisterClient(Kind(kind));
}

void ManagerTest::openDevice() {
    ASSERT_EQ(manager().Init(), 0);
    // Counts on the reset in SetUp: an earlier open still on record would make the size differ
    // from 1.
    const std::vector<DeviceCall> opens = driver().callsOf(CallKind::Open);
    ASSERT_EQ(opens.size(), 1u);
    ASSERT_GE(opens[0].fd, 0);
    m_deviceFd = opens[0].fd;
}

void ServingTest::SetUp() {
    ManagerTest::SetUp();
    // A failed ASSERT leaves only the function it stands in, so each setup stage must check before
    // going on.
    if (HasFatalFailure()) return;
    openDevice();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(driver().waitIdle()) << "the event loop does not wait for the device";
    driver().reset();
    log().clear();
}

void ServingTest::serve(const v4l2_event& event) {
    driver().postEvent(event);
    ASSERT_TRUE(driver().waitIdle()) << "the event loop did not come back to waiting";
}

void NoLoopTest::SetUp() {
    ManagerTest::SetUp();
    if (HasFatalFailure()) return;
    platform().arm(PlatformFault::ThreadCreation);
    openDevice();
    // Disarmed before the failure check, so that a failed open cannot return with the fault still
    // armed.
    platform().disarm(PlatformFault::ThreadCreation);
    if (HasFatalFailure()) return;
    ASSERT_EQ(platform().timesFired(PlatformFault::ThreadCreation), 1u);
    ASSERT_TRUE(driver().isOpen());
    driver().reset();
    log().clear();
}

DeviceCall NoLoopTest::handleDirectly(const v4l2_event& event) {
    driver().postEvent(event);
    // A Looper callback returns 1 to stay registered. EXPECT is used because ASSERT needs a
    // function returning void.
    EXPECT_EQ(manager().handleEvent(deviceFd(), android::Looper::EVENT_INPUT, nullptr), 1);
    // Taken before the reset below, which clears the driver's records.
    const std::vector<DeviceCall> dequeues = driver().ioctlsOf(VIDIOC_DQEVENT);
    driver().reset();
    log().clear();
    if (dequeues.size() != 1 || dequeues[0].result != 0) {
        ADD_FAILURE() << "the event was not dequeued once";
        return {};
    }
    return dequeues[0];
}

const std::vector<StatusCase>& StatusCases() {
    // Worked cases: 4294967297 is 2^32 + 1, whose low 32 bits are 1. The two 20-digit texts
    // saturate at LONG_MAX, with low bits all ones (-1), and LONG_MIN, with low bits all zero (0).
    static const std::vector<StatusCase> cases = {
            {"Decimal", StatusReply::Of("42"), 0, 42, false},
            {"LeadingBlanksAndMinus", StatusReply::Of("  -17"), 0, -17, false},
            {"LeadingWhiteSpaceOfEveryKind", StatusReply::Of("\t\n\v\f\r 8"), 0, 8, false},
            {"DigitsThenLetters", StatusReply::Of("12abc"), 0, 12, false},
            {"PlusSign", StatusReply::Of("+5"), 0, 5, false},
            {"LeftAllZero", StatusReply::Bytes(Filled('\0')), 0, 0, false},
            {"NoDigits", StatusReply::Of("abc"), 0, 0, false},
            {"SignWithoutDigits", StatusReply::Of("- 5"), 0, 0, false},
            {"Int32Max", StatusReply::Of("2147483647"), 0, INT32_MAX, false},
            {"Int32Min", StatusReply::Of("-2147483648"), 0, INT32_MIN, false},
            // Beyond 32 bits: the 64-bit conversion, truncated to 32 bits.
            {"JustAbove32Bits", StatusReply::Of("4294967297"), 0, 1, false},
            {"Int32MaxPlusOne", StatusReply::Of("2147483648"), 0, INT32_MIN, false},
            {"AboveLongSaturates", StatusReply::Of("99999999999999999999"), 0, -1, false},
            {"BelowLongSaturates", StatusReply::Of("-99999999999999999999"), 0, 0, false},
            // 128 digits and no NUL: any reading within the reply gives 0.
            {"NoTerminator", StatusReply::Bytes(Filled('0')), 0, 0, false},
            {"PositiveDriverResult", StatusReply::Of("3", 7), 7, 3, false},
            // A negative text is a value like any other, not a failed read.
            {"MinusOne", StatusReply::Of("-1"), 0, -1, false},
            {"ReadFails", StatusReply::Failure(EIO), -1, 0, true},
            // The driver's errno never becomes the result; its text is still parsed.
            {"ReadFailsWithText", StatusReply::Failure(EINVAL, "13"), -1, 13, true},
    };
    return cases;
}

}  // namespace camcfg::test
