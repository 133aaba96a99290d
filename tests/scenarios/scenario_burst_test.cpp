// More requests than the driver's event queue holds, posted while the loop is
// busy with one: those still queued are answered in order, none twice.
#include <cstring>
#include <mutex>

#include "ScenarioFixture.h"

namespace camcfg::test {
namespace {

constexpr size_t kBurstBeyondDepth = 4;
constexpr size_t kBurstWithoutDepth = 12;

uint8_t SeedOf(const v4l2_event& event) { return event.u.data[0]; }

TEST_P(BurstScenario, TheRequestsStillQueuedAreAllAnsweredInOrderNoneTwice) {
    startServing();
    // The first request holds the loop in its callback while the burst arrives.
    std::once_flag first;
    Latch entered;
    registerClient(CFGREQ2DEV_KIND_CSI_PHY_STATUS, [&](uint32_t status) {
        std::call_once(first, [&] {
            entered.open();
            latch.wait();
        });
        recorder.record(CFGREQ2DEV_KIND_CSI_PHY_STATUS, status);
    });
    driver().postEvent(PatternedEvent(PatternedRequest(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 0)));
    ASSERT_TRUE(entered.wait());

    const size_t depth = target().queueDepth.value_or(kBurstWithoutDepth);
    const size_t burst = target().queueDepth ? depth + kBurstBeyondDepth : kBurstWithoutDepth;
    std::vector<v4l2_event> posted;
    for (size_t i = 1; i <= burst; ++i) {
        posted.push_back(PatternedEvent(PatternedRequest(CFGREQ2DEV_KIND_CSI_PHY_STATUS, static_cast<uint8_t>(i))));
        driver().postEvent(posted.back());
    }
    latch.open();
    ASSERT_TRUE(driver().waitIdle());

    const size_t kept = std::min(depth, burst);
    const std::vector<DeviceCall> dequeues = driver().ioctlsOf(VIDIOC_DQEVENT);
    const std::vector<DeviceCall> acks = driver().ioctlsOf(CFGDEV_IOC_ACK_REQ);
    ASSERT_EQ(dequeues.size(), 1 + kept) << "the first request and the " << kept << " still queued";
    ASSERT_EQ(acks.size(), dequeues.size());
    EXPECT_EQ(recorder.deliveries().size(), dequeues.size());
    for (size_t i = 0; i < dequeues.size(); ++i) {
        SCOPED_TRACE(i);
        const v4l2_event event = dequeues[i].out<v4l2_event>();
        EXPECT_TRUE(EchoesWithResult(dequeues[i], acks[i], 0));
        if (i == 0) continue;
        // The newest `kept` of the burst, oldest first.
        const v4l2_event& expected = posted[burst - kept + i - 1];
        EXPECT_EQ(SeedOf(event), SeedOf(expected));
        EXPECT_EQ(std::memcmp(event.u.data, expected.u.data, sizeof(event.u.data)), 0);
        const uint32_t previous = dequeues[i - 1].out<v4l2_event>().sequence;
        // Consecutive, except for the gap the dropped ones left after the first.
        EXPECT_EQ(event.sequence - previous, i == 1 ? burst - kept + 1 : 1u);
    }
}

}  // namespace
}  // namespace camcfg::test
