// The driver goes away under the library's open descriptor while the loop
// waits: the loop ends, and UnInit still returns and closes.
#include <algorithm>

#include "ScenarioFixture.h"

namespace camcfg::test {
namespace {

TEST_P(HangUpScenario, TheLoopEndsWithAPollFailureAndUnInitCloses) {
    startServing();
    driver().hangUp();

    ASSERT_TRUE(log().waitFor(Debug("Run: result: -32 exit Run")));
    // One wake-up: the callback's dequeue attempt fails on the dead node, and
    // the hang-up it reported ends the loop.
    EXPECT_EQ(managerLines(),
              (std::vector<LogLine>{Info("GetInstance: enter"), Info("GetInstance: leva"),
                                    Debug("handleEvent: enter"),
                                    Error("handleEvent: failed to dequeue event.ret = -1 "),
                                    Debug("Run enter, result = -2"), Error("Run: failed to poll"),
                                    Debug("Run: result: -32 exit Run")}));
    const size_t dequeues = driver().requestCount(VIDIOC_DQEVENT);

    log().clear();
    manager().UnInit();
    EXPECT_FALSE(driver().isOpen());
    const std::vector<DeviceCall> calls = deviceCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(KeyOf(calls.back()), (CallKey{CallKind::Close}));
    EXPECT_EQ(driver().requestCount(VIDIOC_DQEVENT), dequeues) << "no dequeue after the loop ended";
    const std::vector<LogLine> lines = managerLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const LogLine& l) {
        return l.priority == ANDROID_LOG_INFO && StartsWith(l.text, "UnInitInner: to close device, fd = ");
    }));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), Info("UnInitInner: leva"));
}

}  // namespace
}  // namespace camcfg::test
