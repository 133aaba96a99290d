// A driver under load and a driver that fails: a flood past its event queue,
// whose losses the log counts from the events' sequence numbers, and dequeues
// that fail until the driver recovers.
#include <algorithm>
#include <cstdio>
#include <string>

#include "ScenarioFixture.h"

namespace camcfg::test {
namespace {

constexpr size_t kFlood = 3000;

// One gap line, parsed: "handleEvent: lost N events, sequence A to B: ...".
struct Gap {
    unsigned lost = 0;
    unsigned first = 0;
    unsigned last = 0;
};

std::string GapText(unsigned lost, unsigned first, unsigned last) {
    return "handleEvent: lost " + std::to_string(lost) + " events, sequence " + std::to_string(first) + " to " +
           std::to_string(last) + ": the driver's event queue was full, they are never answered";
}

// Every WARN line of the manager as a gap; a WARN line of any other text
// fails the test.
std::vector<Gap> GapsIn(const std::vector<LogLine>& lines) {
    std::vector<Gap> gaps;
    for (const LogLine& line : lines) {
        if (line.priority != ANDROID_LOG_WARN) continue;
        Gap gap;
        if (std::sscanf(line.text.c_str(), "handleEvent: lost %u events, sequence %u to %u", &gap.lost, &gap.first,
                        &gap.last) != 3 ||
            line != Warn(GapText(gap.lost, gap.first, gap.last))) {
            ADD_FAILURE() << "not a gap line: " << line;
            continue;
        }
        gaps.push_back(gap);
    }
    return gaps;
}

size_t Count(const std::vector<LogLine>& lines, const LogLine& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// While the loop is held in a callback the queue keeps only its depth of the
// flood; the rest is lost in one gap, which one WARN line reports with its
// exact range. Every request that was dequeued is acknowledged.
TEST_P(DriverFaultScenario, AFloodPastTheQueueDepthIsReportedAsOneGap) {
    if (!target().queueDepth) GTEST_SKIP() << "the driver's queue has no depth";
    const size_t depth = *target().queueDepth;
    startServing();
    Latch entered;
    registerClient(CFGREQ2DEV_KIND_CAM_STATUS, [&, first = true](uint32_t status) mutable {
        if (first) {
            first = false;
            entered.open();
            latch.wait();
        }
        recorder.record(CFGREQ2DEV_KIND_CAM_STATUS, status);
    });
    driver().postEvent(PatternedEvent(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 0)));
    ASSERT_TRUE(entered.wait());
    const std::optional<DeviceCall> held = driver().waitForIoctl(VIDIOC_DQEVENT);
    ASSERT_TRUE(held.has_value());
    const uint32_t start = held->out<v4l2_event>().sequence;

    driver().setRecording(false);
    for (size_t i = 1; i <= kFlood; ++i) {
        driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, static_cast<uint8_t>(i)));
    }
    latch.open();
    ASSERT_TRUE(driver().waitIdle());

    const std::vector<LogLine> lines = managerLines();
    const size_t served = 1 + depth;
    EXPECT_EQ(Count(lines, EventIdLine(CFGHUB_EVENT_ID_REQUEST)), served) << "the held one and a full queue";
    EXPECT_EQ(driver().requestCount(CFGDEV_IOC_ACK_REQ), served) << "every dequeued request is acknowledged";
    EXPECT_EQ(recorder.deliveries().size(), served);
    const unsigned lost = static_cast<unsigned>(kFlood - depth);
    EXPECT_EQ(Count(lines, Warn(GapText(lost, start + 1, start + lost))), 1u);
    EXPECT_EQ(GapsIn(lines).size(), 1u) << "one line for the one gap";
}

// The loop serves while the flood comes in: whatever the interleaving, the
// gap lines account for every request that was not dequeued, in ranges that
// climb without overlap, and there are never more of them than requests
// served.
TEST_P(DriverFaultScenario, AFloodWhileServingAccountsForEveryLostRequest) {
    if (!target().queueDepth) GTEST_SKIP() << "the driver's queue has no depth";
    startServing();
    registerClient(CFGREQ2DEV_KIND_CAM_STATUS, recorder.callbackFor(CFGREQ2DEV_KIND_CAM_STATUS));
    driver().setRecording(false);
    for (size_t i = 0; i < kFlood; ++i) {
        driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, static_cast<uint8_t>(i)));
    }
    ASSERT_TRUE(driver().waitIdle());

    const std::vector<LogLine> lines = managerLines();
    const size_t served = Count(lines, EventIdLine(CFGHUB_EVENT_ID_REQUEST));
    EXPECT_EQ(driver().requestCount(CFGDEV_IOC_ACK_REQ), served);
    EXPECT_EQ(recorder.deliveries().size(), served);
    EXPECT_EQ(Count(lines, Error("handleEvent: failed to dequeue event.ret = -1 ")), 0u);
    const std::vector<Gap> gaps = GapsIn(lines);
    size_t lost = 0;
    for (size_t i = 0; i < gaps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(gaps[i].last - gaps[i].first + 1, gaps[i].lost);
        if (i > 0) {
            EXPECT_GT(gaps[i].first, gaps[i - 1].last + 1) << "a served request lies between two gaps";
        }
        lost += gaps[i].lost;
    }
    EXPECT_EQ(served + lost, kFlood) << "served and lost account for every request of the flood";
    EXPECT_LE(gaps.size(), served);
    RecordProperty("served", static_cast<int>(served));
    RecordProperty("lost", static_cast<int>(lost));
    RecordProperty("gap_lines", static_cast<int>(gaps.size()));
    std::printf("flood of %zu: %zu served, %zu lost, %zu gap lines\n", kFlood, served, lost, gaps.size());
}

// Dequeues that fail while a request is pending: each failure line is
// followed by the driver's errno, nothing is sent for the failed attempts,
// and once the driver recovers the request is served, with no gap.
TEST_P(DriverFaultScenario, AFailingDequeueIsLoggedWithItsErrnoAndTheRequestServedOnceItRecovers) {
    startServing();
    registerClient(CFGREQ2DEV_KIND_CAM_STATUS, recorder.callbackFor(CFGREQ2DEV_KIND_CAM_STATUS));
    driver().failCall(DriverFault::Dequeue, EIO);
    driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 0x41));
    ASSERT_TRUE(log().waitFor(ErrnoLine("handleEvent", EIO, "EIO")));
    driver().clearFault(DriverFault::Dequeue);
    ASSERT_TRUE(driver().waitForRequests(CFGDEV_IOC_ACK_REQ, 1));
    ASSERT_TRUE(driver().waitIdle());

    const std::vector<LogLine> lines = managerLines();
    const LogLine failure = Error("handleEvent: failed to dequeue event.ret = -1 ");
    const size_t failures = Count(lines, failure);
    ASSERT_GE(failures, 1u);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] == failure) {
            EXPECT_EQ(lines[i + 1], ErrnoLine("handleEvent", EIO, "EIO")) << "after line " << i;
        }
    }
    EXPECT_EQ(Count(lines, ErrnoLine("handleEvent", EIO, "EIO")), failures);
    EXPECT_EQ(driver().requestCount(VIDIOC_DQEVENT), failures + 1);
    EXPECT_EQ(driver().requestCount(CFGDEV_IOC_ACK_REQ), 1u);
    EXPECT_EQ(recorder.deliveries(), (std::vector<Delivery>{{CFGREQ2DEV_KIND_CAM_STATUS, 0}}));
    EXPECT_TRUE(GapsIn(lines).empty()) << "a failed dequeue takes no event";
}

}  // namespace
}  // namespace camcfg::test
