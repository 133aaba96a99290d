// The device's life as the driver sees it: Init opens and subscribes, UnInit
// unsubscribes and closes, and Init serves again afterwards; other processes
// that open the same node do not disturb the library's handle.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ScenarioFixture.h"
#include "UniqueFd.h"

namespace camcfg::test {
namespace {

// Reduces calls to their keys, so that one comparison checks their number, kind and order but not
// results, which differ between runs.
std::vector<CallKey> Keys(const std::vector<DeviceCall>& calls) {
    std::vector<CallKey> keys;
    for (const DeviceCall& call : calls) keys.push_back(KeyOf(call));
    return keys;
}

bool SameSubscription(const DeviceCall& call) {
    const v4l2_event_subscription expected = RequestSubscription();
    // The size is compared first, so memcmp reads the recorded argument only when it is as long as
    // the expected one. Every byte counts, reserved fields included.
    return call.argSize == sizeof(expected) && std::memcmp(call.argIn.data(), &expected, sizeof(expected)) == 0;
}

// Runs the same cycle twice, so the second round shows that UnInit left nothing behind that stops
// a new Init. It calls Init itself because startServing would erase the records of the open and
// the subscription checked here.
TEST_P(LifecycleScenario, InitOpensAndSubscribesUnInitUnsubscribesAndClosesAndInitServesAgain) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first Init" : "Init after UnInit");
        driver().reset();
        log().clear();
        ASSERT_EQ(manager().Init(), 0);
        ASSERT_TRUE(driver().waitIdle());
        const std::vector<DeviceCall> opened = deviceCalls();
        ASSERT_EQ(Keys(opened), (std::vector<CallKey>{{CallKind::Open}, {CallKind::Ioctl, VIDIOC_SUBSCRIBE_EVENT}}));
        EXPECT_EQ(opened[0].flags, O_RDWR | O_NONBLOCK);
        EXPECT_GE(opened[0].result, 0);
        EXPECT_TRUE(SameSubscription(opened[1]));
        EXPECT_TRUE(log().waitFor([](const LogLine& l) {
            return l.tag == kManagerTag && StartsWith(l.text, "OpenDevice: success open device, fd = ");
        }));

        registerClient(CFGREQ2DEV_KIND_CAM_STATUS, recorder.callbackFor(CFGREQ2DEV_KIND_CAM_STATUS));
        // The reply differs by round, 10 and then 11, so a status left over from the first round
        // cannot pass for the second. The recorder is not cleared between rounds, hence the
        // expected count of round + 1.
        driver().setStatusReply(CFGDEV_IOC_GET_CAM_STATUS, StatusReply::Of(std::to_string(10 + round)));
        serve(PatternedEvent(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, static_cast<uint8_t>(0x40 + round))));
        ASSERT_TRUE(recorder.waitForCount(static_cast<size_t>(round) + 1));
        EXPECT_EQ(recorder.deliveries().back(), (Delivery{CFGREQ2DEV_KIND_CAM_STATUS, 10u + round}));

        unregisterClients();
        log().clear();
        manager().UnInit();
        EXPECT_FALSE(driver().isOpen());
        const std::vector<DeviceCall> all = deviceCalls();
        // Guards the end() - 2 below. The list also holds this round's earlier calls, so only its
        // last two are compared.
        ASSERT_GE(all.size(), 2u);
        const std::vector<DeviceCall> last(all.end() - 2, all.end());
        EXPECT_EQ(Keys(last), (std::vector<CallKey>{{CallKind::Ioctl, VIDIOC_UNSUBSCRIBE_EVENT}, {CallKind::Close}}));
        EXPECT_TRUE(SameSubscription(last[0]));
        // The loop's exit line between the two stop lines shows that stopping waits for the loop
        // to end.
        EXPECT_TRUE(ContainsInOrder(managerLines(), {Info("StopEventLoopThread: enter"),
                                                     Debug("Run: result: -1 exit Run"),
                                                     Info("StopEventLoopThread: leva")}));
    }
}

TEST_P(LifecycleScenario, WithoutTheNodeInitFailsAndAfterUnInitOpensItAgain) {
    driver().removeNode();
    EXPECT_EQ(manager().Init(), -1);
    // Init gives up while resolving the node's path, so the driver sees no call at all.
    EXPECT_TRUE(deviceCalls().empty());
    EXPECT_TRUE(ContainsInOrder(managerLines(), {Error("OpenDevice: failed to get real path "),
                                                 Error("Init: open device failed"), Info("Init: leva")}));

    driver().restoreNode();
    // The retry is made after an UnInit, although the first Init failed; a retry without it is not
    // covered here.
    manager().UnInit();
    ASSERT_EQ(manager().Init(), 0);
    EXPECT_TRUE(driver().isOpen());
    ASSERT_TRUE(driver().waitIdle());
    EXPECT_EQ(Keys(deviceCalls()),
              (std::vector<CallKey>{{CallKind::Open}, {CallKind::Ioctl, VIDIOC_SUBSCRIBE_EVENT}}));
}

// What a second process did with its own handle of the node.
struct SecondHandle {
    // The struct crosses a pipe as raw bytes, so its members must stay plain data without
    // pointers. Each flag can be true only if the one before it is.
    bool opened = false;
    bool subscribed = false;
    bool readable = false;
    v4l2_event event{};
};

// A child that opens and subscribes the node, waits for `go`, then takes its
// own copy of the next request. Raw calls only: the parent has threads.
pid_t StartSecondProcess(int readyFd, int goFd, int resultFd) {
    const pid_t pid = ::fork();
    // The parent returns here, also with -1 when fork failed, which the caller checks. The child
    // never returns: it leaves through _exit, so it runs neither the rest of the test nor the exit
    // handlers.
    if (pid != 0) return pid;
    SecondHandle seen;
    const int fd = ::open(kCfgDevNode, O_RDWR | O_NONBLOCK);
    seen.opened = fd >= 0;
    v4l2_event_subscription sub = RequestSubscription();
    seen.subscribed = seen.opened && ::ioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &sub) == 0;
    // Sent after the subscription attempt even if that failed, so the parent is not left waiting
    // and learns of the failure from the flags.
    char byte = 1;
    (void)!::write(readyFd, &byte, 1);
    (void)!::read(goFd, &byte, 1);
    pollfd pfd{fd, POLLIN, 0};
    // Waits at most 10000 ms, so an event that never comes is reported as not readable instead of
    // blocking the parent's read of the result.
    seen.readable = seen.subscribed && ::poll(&pfd, 1, 10000) == 1;
    // A failed dequeue takes the flag back: when it is true, the event was really dequeued.
    if (seen.readable && ::ioctl(fd, VIDIOC_DQEVENT, &seen.event) != 0) seen.readable = false;
    (void)!::write(resultFd, &seen, sizeof(seen));
    ::close(fd);
    ::_exit(0);
}

TEST_P(SharedNodeScenario, AnotherProcessOpeningTheNodeGetsItsOwnCopyAndLeavesTheLibraryServing) {
    startServing();
    registerClient(CFGREQ2DEV_KIND_CSI_PHY_STATUS, recorder.callbackFor(CFGREQ2DEV_KIND_CSI_PHY_STATUS));
    // One pipe per signal: the child reports ready, the parent says go, the child returns its
    // result.
    int ready[2], go[2], result[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(result), 0);
    const UniqueFd readyIn(ready[0]), readyOut(ready[1]), goIn(go[0]), goOut(go[1]), resultIn(result[0]),
            resultOut(result[1]);
    const pid_t child = StartSecondProcess(readyOut.get(), goIn.get(), resultOut.get());
    ASSERT_GT(child, 0);
    char byte = 0;
    // Returns once the child has tried to subscribe. Posting earlier could miss its handle, as a
    // subscription only brings events that come after it.
    ASSERT_EQ(::read(readyIn.get(), &byte, 1), 1);

    const v4l2_event posted = PatternedEvent(PatternedRequest(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 0x51));
    driver().postEvent(posted);
    ASSERT_EQ(::write(goOut.get(), &byte, 1), 1);
    SecondHandle seen;
    ASSERT_EQ(::read(resultIn.get(), &seen, sizeof(seen)), static_cast<ssize_t>(sizeof(seen)));
    int status = 0;
    // Once the child is reaped its descriptors are closed, so the checks below see the library
    // after the other handle went away.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(seen.opened && seen.subscribed && seen.readable);
    EXPECT_EQ(std::memcmp(seen.event.u.data, posted.u.data, sizeof(posted.u.data)), 0);
    ASSERT_TRUE(driver().waitIdle());

    // The library answered its own copy once; the child's handle is gone.
    EXPECT_EQ(driver().ioctlsOf(CFGDEV_IOC_ACK_REQ).size(), 1u);
    EXPECT_TRUE(driver().isOpen());
    // A second request, served with the child gone, shows that its close did not end the library's
    // subscription. Nothing was reset since startServing, so the totals go from 1 to 2.
    serve(PatternedEvent(PatternedRequest(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 0x52)));
    EXPECT_EQ(recorder.deliveries().size(), 2u);
    EXPECT_EQ(driver().ioctlsOf(CFGDEV_IOC_ACK_REQ).size(), 2u);
}

}  // namespace
}  // namespace camcfg::test
