// The event loop: how it ends on a broken poll or a driver that went away, a
// stop that comes before the first poll, and an UnInit from inside a client
// callback, which runs on the loop's own thread.
#include <utils/Looper.h>

#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Latch.h"
#include "LifecycleFixture.h"
#include "ScopedThread.h"
#include "ThreadState.h"

namespace camcfg::test::lifecycle {
namespace {

using android::Looper;

// What the loop thread wrote: the lines of Run.
std::vector<std::string> LoopSteps(const std::vector<std::string>& steps) {
    std::vector<std::string> loop;
    for (const std::string& step : steps) {
        if (step.rfind("D Run", 0) == 0 || step.rfind("E Run", 0) == 0) loop.push_back(step);
    }
    return loop;
}

const std::string kBrokenPollExit = "Run: result: -32 exit Run";
// The line that says, after the exit trace, that nothing is served any more.
std::string LoopEndLine(const std::string& cause) {
    return "Run: " + cause + ": requests are no longer served; UnInit then Init restarts the event loop";
}
// What the teardown says of the requests such a loop left behind.
const std::string kUnknownLeftOver =
        "UnInitInner: the event loop had ended before it dequeued any event; how many are queued is not "
        "known; closing the device drops them unanswered";
std::string LeftOverLine(unsigned queued) {
    return "UnInitInner: when the event loop last dequeued, " + std::to_string(queued) +
           " more events were queued; closing the device drops them, and any queued since, unanswered";
}

TEST_F(LifecycleTest, AFailedPollEndsTheLoopAndUnInitStillTearsDown) {
    platform().arm(PlatformFault::NextPoll);
    ASSERT_EQ(manager().Init(), 0);
    const int fd = openedFd();
    ASSERT_TRUE(waitForLine(ANDROID_LOG_ERROR, LoopEndLine("the poll failed")));
    EXPECT_EQ(platform().timesFired(PlatformFault::NextPoll), 1u);
    EXPECT_EQ(LoopSteps(steps()), (std::vector<std::string>{Debug("Run: enter"), Debug("Run enter, result = -4"),
                                                            Error("Run: failed to poll"),
                                                            Debug(kBrokenPollExit),
                                                            Error(LoopEndLine("the poll failed"))}));

    // Nobody takes requests any more.
    freshRecords();
    driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 3));
    EXPECT_EQ(driver().pendingEvents(), 1u);

    // The ended thread is joined at once: nothing between the stop traces.
    // The request came after the loop's end, which never dequeued: how many
    // are queued is not known, and they are not dequeued to count them.
    manager().UnInit();
    EXPECT_EQ(steps(), UnInitSteps(Concat({StopSteps({}), {Warn(kUnknownLeftOver)}, CloseSteps(fd)})));
    EXPECT_EQ(driver().requestCount(VIDIOC_DQEVENT), 0u);
}

// The Looper hands a hang-up to the descriptor's callback and reports no
// events from the poll itself; the loop must still end rather than be woken
// by the hung-up descriptor again and again.
TEST_F(LifecycleTest, AHangUpEndsTheLoopAfterOneDequeueAttempt) {
    startServing();
    const int fd = deviceFd();

    driver().hangUp();
    ASSERT_TRUE(waitForLine(ANDROID_LOG_ERROR, LoopEndLine("the device reported hang-up")))
            << "the loop keeps running after a hang-up, " << driver().requestCount(VIDIOC_DQEVENT)
            << " dequeue attempts so far";
    EXPECT_EQ(LoopSteps(steps()),
              (std::vector<std::string>{Debug("Run enter, result = " + std::to_string(Looper::POLL_CALLBACK)),
                                        Error("Run: failed to poll"), Debug(kBrokenPollExit),
                                        Error(LoopEndLine("the device reported hang-up"))}));
    const std::vector<DeviceCall> calls = driver().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(CallStep(calls[0]), IoctlStep(VIDIOC_DQEVENT, fd, true));

    // The node that went away refuses the unsubscription too.
    freshRecords();
    manager().UnInit();
    EXPECT_EQ(steps(), UnInitSteps(Concat({StopSteps({}), {Warn(kUnknownLeftOver)}, CloseSteps(fd, {0, ENODEV})})));
}

// The steps from `first` up to and including `last`.
std::vector<std::string> Between(const std::vector<std::string>& steps, const std::string& first,
                                 const std::string& last) {
    const auto from = std::find(steps.begin(), steps.end(), first);
    const auto to = std::find(from, steps.end(), last);
    return to == steps.end() ? std::vector<std::string>{from, steps.end()} : std::vector<std::string>{from, to + 1};
}

// UnInit from a callback, on the event-loop thread itself: a thread cannot
// join itself, so the teardown closes the device at once (the loop touches it
// only once the callback returns) and the loop ends by itself as it returns.
// An Init in the same callback hands the new device to that same thread: no
// second loop is started beside it.
struct CallbackTeardownCase {
    const char* name;
    bool initsAgain;
    // Through the exported step rather than UnInit.
    bool inner;
    friend void PrintTo(const CallbackTeardownCase& c, std::ostream* os) { *os << c.name; }
};

class CallbackTeardownTest : public LifecycleTest, public ::testing::WithParamInterface<CallbackTeardownCase> {
protected:
    // Whether the loop has written its exit line since freshRecords().
    static bool LoopEnded() {
        for (const std::string& step : steps()) {
            if (step.rfind(Debug("Run: result: "), 0) == 0) return true;
        }
        return false;
    }
};

TEST_P(CallbackTeardownTest, TearsDownAtOnceAndNeverLeavesASecondLoop) {
    startServing();
    const int fd = deviceFd();
    std::atomic<int> callbacks{0};
    const bool initsAgain = GetParam().initsAgain;
    const bool inner = GetParam().inner;
    registerClient(CFGREQ2DEV_KIND_CAM_STATUS, [this, &callbacks, initsAgain, inner](uint32_t) {
        if (callbacks.fetch_add(1) != 0) return;
        manager().UnRegisterClient(CFGREQ2DEV_KIND_CAM_STATUS);
        if (inner) {
            manager().UnInitInner();
        } else {
            manager().UnInit();
        }
        if (initsAgain) manager().Init();
    });

    // Not served as usual: after the first request no loop may wait again.
    driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 7));
    ASSERT_TRUE(waitForLine(ANDROID_LOG_INFO, initsAgain ? "Init: leva" : "UnInitInner: leva"));
    ASSERT_EQ(callbacks.load(), 1);
    std::vector<std::string> teardown =
            UnInitSteps(Concat({StopSteps({Error("StopEventLoopThread: called on the event loop thread, not "
                                                 "waiting for it")}),
                                CloseSteps(fd)}));
    if (inner) teardown.erase(teardown.begin());
    EXPECT_EQ(Between(callerSteps(), teardown.front(), Info("UnInitInner: leva")), teardown);
    int served = fd;
    if (initsAgain) {
        ASSERT_TRUE(driver().waitIdle());
        served = openedFd();
        EXPECT_EQ(Between(callerSteps(), Info("Init: enter"), Info("Init: leva")),
                  Concat({OpenSteps(served),
                          {Info("StartEventLoopThread: enter"),
                           Info("StartEventLoopThread: the stopping event loop thread serves the device again"),
                           Info("StartEventLoopThread: leva"), Info("Init: leva")}}));
        EXPECT_EQ(countLine(ANDROID_LOG_DEBUG, "Run: enter"), 0u) << "a second loop was started";
    } else {
        // The loop returns from Run by itself; then Init starts a new one.
        for (int tries = 0; tries < 1000 && !LoopEnded(); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(LoopEnded()) << "the loop did not end";
        EXPECT_FALSE(driver().isOpen());
        freshRecords();
        ASSERT_EQ(manager().Init(), 0);
        served = openedFd();
        ASSERT_TRUE(driver().waitIdle());
    }
    EXPECT_TRUE(driver().isOpen());
    serveOneRequest();

    // The loop serving now is joined like any other.
    freshRecords();
    manager().UnInit();
    EXPECT_EQ(steps(), UnInitSteps(Concat({StopSteps(WokenLoopEnd()), CloseSteps(served)})));
}

INSTANTIATE_TEST_SUITE_P(LifecycleLoop, CallbackTeardownTest,
                         ::testing::Values(CallbackTeardownCase{"UnInit", false, false},
                                           CallbackTeardownCase{"UnInitThenInit", true, false},
                                           CallbackTeardownCase{"UnInitInnerThenInit", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

const _tag_qvcam_cfgreq2dev_kind kCam = CFGREQ2DEV_KIND_CAM_STATUS;
const _tag_qvcam_cfgreq2dev_kind kCsi = CFGREQ2DEV_KIND_CSI_PHY_STATUS;

// Waits until the manager has written `line` for the `count`th time since
// freshRecords().
bool WaitForNthLine(const std::string& line, int count) {
    int seen = 0;
    return LogCapture::Get().waitFor([&](const LogLine& candidate) {
        return candidate.tag == kManagerTag && LineStep(candidate.priority, candidate.text) == line &&
               ++seen == count;
    });
}

size_t Occurrences(const std::vector<std::string>& steps, const std::string& step) {
    return static_cast<size_t>(std::count(steps.begin(), steps.end(), step));
}

// Where the callbacks of the two tests below meet the test; shared with them,
// since they may outlive the test's scope when an assertion gives up early.
struct Rendezvous {
    Latch running;  // the blocking callback has started
    Latch proceed;  // and may go on
    std::atomic<pid_t> loopThread{0};
    std::atomic<bool> returned{false};
};

// A loop callback that removes a client callable while another thread runs
// it waits for that call. When the call then stops the loop (UnInit from a
// callback on a client thread), the stop cannot wait for the loop that waits
// for it: it says so and closes the device at once, and the loop ends by
// itself once the removal has returned.
TEST_F(LifecycleTest, AStopThatTheLoopWaitsForClosesTheDeviceWithoutWaiting) {
    startServing();
    const int fd = deviceFd();
    // The record of the last event then holds a request of kind 0x1004, which
    // the client thread dispatches itself below.
    driver().postRequest(PatternedRequest(kCsi, 0x54));
    ASSERT_TRUE(driver().waitForRequests(CFGDEV_IOC_ACK_REQ, 1));
    ASSERT_TRUE(driver().waitIdle());

    auto meet = std::make_shared<Rendezvous>();
    registerClient(kCsi, [this, meet](uint32_t) {
        meet->running.open();
        meet->proceed.wait();
        manager().UnInit();
    });
    registerClient(kCam, [this, meet](uint32_t) {
        // From inside its own call, so that the registry is empty for the
        // UnInit above.
        manager().UnRegisterClient(kCam);
        meet->loopThread.store(::gettid());
        manager().UnRegisterClient(kCsi);
        meet->returned.store(true);
    });
    ScopedThread client([this] { manager().OnRequest(); });
    ASSERT_TRUE(meet->running.wait());

    freshRecords();
    driver().postRequest(PatternedRequest(kCam, 0x55));
    ASSERT_TRUE(WaitForNthLine(Info("UnRegisterClient: enter"), 2));
    ASSERT_TRUE(SleepsWithoutReturning(meet->loopThread.load(), meet->returned))
            << "the removal did not wait for the call on the client thread";
    meet->proceed.open();
    client.join();

    EXPECT_EQ(Between(callerSteps(), Info("UnInit: enter"), Info("UnInitInner: leva")),
              UnInitSteps(Concat({StopSteps({Error("StopEventLoopThread: the event loop waits for a callback on "
                                                   "this thread, not waiting for it")}),
                                  CloseSteps(fd)})));
    EXPECT_FALSE(driver().isOpen());
    // The removal returns once the call has, and the loop then ends by itself.
    ASSERT_TRUE(waitForLine(ANDROID_LOG_DEBUG, "Run: result: " + std::to_string(Looper::POLL_CALLBACK) + " exit Run"));
    EXPECT_TRUE(meet->returned.load());
    EXPECT_EQ(Occurrences(callerSteps(), CallStep(CallKind::Close, fd)), 1u);

    freshRecords();
    ASSERT_EQ(manager().Init(), 0);
    const int served = openedFd();
    ASSERT_TRUE(driver().waitIdle());
    serveOneRequest();
    freshRecords();
    manager().UnInit();
    EXPECT_EQ(steps(), UnInitSteps(Concat({StopSteps(WokenLoopEnd()), CloseSteps(served)})));
}

// A teardown on the loop thread (from a callback) while another thread's
// teardown waits for the loop: it cannot wait for that teardown, which waits
// for its thread, so it leaves the work to it. The device is torn down once.
struct SecondTeardownCase {
    const char* name;
    // Through the exported step rather than UnInit.
    bool inner;
    friend void PrintTo(const SecondTeardownCase& c, std::ostream* os) { *os << c.name; }
};

class SecondTeardownTest : public LifecycleTest, public ::testing::WithParamInterface<SecondTeardownCase> {};

TEST_P(SecondTeardownTest, FromTheLoopLeavesTheWorkToTheTeardownThatWaitsForIt) {
    startServing();
    const int fd = deviceFd();
    const bool inner = GetParam().inner;
    auto meet = std::make_shared<Rendezvous>();
    registerClient(kCam, [this, meet, inner](uint32_t) {
        manager().UnRegisterClient(kCam);
        meet->running.open();
        meet->proceed.wait();
        if (inner) {
            manager().UnInitInner();
        } else {
            manager().UnInit();
        }
    });
    driver().postRequest(PatternedRequest(kCam, 0x56));
    ASSERT_TRUE(meet->running.wait());

    std::atomic<pid_t> stopper{0};
    std::atomic<bool> returned{false};
    ScopedThread uninit([&] {
        stopper.store(::gettid());
        manager().UnInit();
        returned.store(true);
    });
    ASSERT_TRUE(waitForLine(ANDROID_LOG_INFO, "StopEventLoopThread: enter"));
    ASSERT_TRUE(SleepsWithoutReturning(stopper.load(), returned)) << "UnInit did not wait for the loop";
    meet->proceed.open();
    uninit.join();

    std::vector<std::string> second{Info("UnInitInner: enter"),
                                    Info("UnInitInner: a teardown under way waits for this thread and "
                                         "finishes without it")};
    if (!inner) second.insert(second.begin(), Info("UnInit: enter"));
    const std::vector<std::string> all = callerSteps();
    EXPECT_EQ(Between(all, Info("UnInit: enter"), Info("UnInitInner: leva")),
              Concat({{Info("UnInit: enter"), Info("UnInitInner: enter"), Info("StopEventLoopThread: enter")}, second,
                      {Info("StopEventLoopThread: leva")}, CloseSteps(fd), {Info("UnInitInner: leva")}}));
    EXPECT_EQ(Occurrences(all, Info("StopEventLoopThread: enter")), 1u);
    EXPECT_EQ(Occurrences(all, CallStep(CallKind::Close, fd)), 1u);
    EXPECT_EQ(Occurrences(all, Info("UnInitInner: leva")), 1u);
    EXPECT_FALSE(driver().isOpen());

    // The manager is idle, as after any teardown.
    freshRecords();
    startServing();
    serveOneRequest();
    freshRecords();
    manager().UnInit();
    EXPECT_EQ(steps(), UnInitSteps(Concat({StopSteps(WokenLoopEnd()), CloseSteps(deviceFd())})));
}

INSTANTIATE_TEST_SUITE_P(LifecycleLoop, SecondTeardownTest,
                         ::testing::Values(SecondTeardownCase{"UnInit", false}, SecondTeardownCase{"UnInitInner", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An error without hang-up (what a V4L2 node's buffer-queue poll reports
// while it is not streaming) stays reported as long as the node is open. Like
// a hang-up it ends the loop after one dequeue attempt, instead of waking it
// again and again.
TEST_F(LifecycleTest, AnErrorWithoutHangUpEndsTheLoopAfterOneDequeueAttempt) {
    platform().arm(PlatformFault::ErrorReadiness);
    ASSERT_EQ(manager().Init(), 0);
    const int fd = openedFd();
    ASSERT_TRUE(waitForLine(ANDROID_LOG_ERROR, LoopEndLine("the device reported an error")))
            << "the loop keeps running on an error, " << driver().requestCount(VIDIOC_DQEVENT)
            << " dequeue attempts so far";
    EXPECT_EQ(LoopSteps(steps()),
              (std::vector<std::string>{Debug("Run: enter"),
                                        Debug("Run enter, result = " + std::to_string(Looper::POLL_CALLBACK)),
                                        Error("Run: failed to poll"), Debug(kBrokenPollExit),
                                        Error(LoopEndLine("the device reported an error"))}));
    EXPECT_EQ(driver().requestCount(VIDIOC_DQEVENT), 1u);

    // Its one dequeue found the queue empty (ENOENT): that much is known.
    platform().disarm(PlatformFault::ErrorReadiness);
    freshRecords();
    manager().UnInit();
    EXPECT_EQ(steps(), UnInitSteps(Concat({StopSteps({}), {Warn(LeftOverLine(0))}, CloseSteps(fd)})));
}

const std::string kDequeueFailure = "handleEvent: failed to dequeue event.ret = -1 ";

// Waits until the manager has logged the dequeue failure `count` times.
bool WaitForDequeueFailures(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::vector<LogLine> lines = LogCapture::Get().linesOf(kManagerTag);
        const LogLine failure{ANDROID_LOG_ERROR, kManagerTag, kDequeueFailure};
        if (static_cast<size_t>(std::count(lines.begin(), lines.end(), failure)) >= count) return true;
        std::this_thread::yield();
    }
    return false;
}

// A driver whose dequeue keeps failing while an event is pending keeps the
// device readable. The loop slows its attempts down (the device is watched
// for nothing but hang-up and errors in between) instead of dequeuing as fast
// as the Looper calls back, and serves the request once the driver recovers.
TEST_F(LifecycleTest, ADequeueThatKeepsFailingIsRetriedAtASlowingPace) {
    constexpr size_t kFailures = 8;
    startServing();
    driver().failCall(DriverFault::Dequeue, EIO);
    driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 0x51));
    ASSERT_TRUE(WaitForDequeueFailures(kFailures));
    driver().clearFault(DriverFault::Dequeue);
    ASSERT_TRUE(driver().waitForRequests(CFGDEV_IOC_ACK_REQ, 1)) << "the request was never served";
    ASSERT_TRUE(driver().waitIdle());

    // Once this thread has seen the failures, each further one takes twice as
    // long as the one before: however slow this thread is to clear the fault,
    // only a handful more come (a spinning loop makes thousands).
    const size_t attempts = driver().requestCount(VIDIOC_DQEVENT);
    EXPECT_LE(attempts, kFailures + 8) << "the loop did not slow down";
    EXPECT_EQ(countLine(ANDROID_LOG_ERROR, kDequeueFailure), attempts - 1);
    // Each pause stops watching for input and resumes it for the next try.
    const std::vector<DeviceCall> rewatches = driver().callsOf(CallKind::Rewatch);
    ASSERT_GE(rewatches.size(), 2 * (kFailures - 1) - 1);
    for (size_t i = 0; i < rewatches.size(); ++i) {
        EXPECT_EQ(rewatches[i].flags, i % 2 == 0 ? 0 : static_cast<int>(EPOLLIN)) << rewatches[i];
    }
    EXPECT_EQ(rewatches.size() % 2, 0u) << "the device was left unwatched";

    // Served normally afterwards, at once.
    freshRecords();
    serveOneRequest();
    EXPECT_TRUE(driver().callsOf(CallKind::Rewatch).empty());
}

TEST_F(LifecycleTest, UnInitWhileTheDequeueKeepsFailingEndsTheLoopAndTearsDown) {
    startServing();
    const int fd = deviceFd();
    driver().failCall(DriverFault::Dequeue, EIO);
    driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 0x52));
    ASSERT_TRUE(WaitForDequeueFailures(4));

    manager().UnInit();
    EXPECT_FALSE(driver().isOpen());
    EXPECT_EQ(countLine(ANDROID_LOG_ERROR, "Run: failed to poll"), 0u);
    const std::vector<std::string> all = steps();
    const auto stop = std::find(all.begin(), all.end(), Info("StopEventLoopThread: enter"));
    ASSERT_NE(stop, all.end());
    const std::vector<std::string> teardown = CloseSteps(fd);
    EXPECT_TRUE(std::search(stop, all.end(), teardown.begin(), teardown.end()) != all.end());
}

// The pacing of a device whose dequeues keep failing ends each pause by
// watching the device for input again. A poll set that refuses that is said
// with the descriptor; the loop then waits for nothing but a stop, hang-up or
// an error, and the teardown goes as usual.
TEST_F(LifecycleTest, ARefusedEndOfAPauseIsLoggedWithTheDescriptor) {
    startServing();
    const int fd = deviceFd();
    platform().arm(PlatformFault::WatchResumption);
    driver().failCall(DriverFault::Dequeue, EIO);
    driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 0x53));
    const std::string refused = "Run: failed to watch fd " + std::to_string(fd) + " again";
    ASSERT_TRUE(waitForLine(ANDROID_LOG_ERROR, refused));
    EXPECT_EQ(platform().timesFired(PlatformFault::WatchResumption), 1u);

    const std::vector<std::string> failedDequeue{
            Info("GetInstance: enter"), Info("GetInstance: leva"), Debug("handleEvent: enter"),
            IoctlStep(VIDIOC_DQEVENT, fd, true), Error(kDequeueFailure), ErrnoStep("handleEvent", EIO, "EIO"),
            Debug("Run enter, result = " + std::to_string(Looper::POLL_CALLBACK))};
    // The second failure in a row pauses for 1 ms, without input.
    EXPECT_EQ(steps(), Concat({failedDequeue, failedDequeue,
                               {CallStep(CallKind::Rewatch, fd),
                                Debug("Run enter, result = " + std::to_string(Looper::POLL_TIMEOUT)),
                                CallStep(CallKind::Rewatch, fd, true), Error(refused)}}));

    freshRecords();
    manager().UnInit();
    // Without the loop's DEBUG lines: a stop that comes before the loop is
    // back in its poll ends it without the woken poll's trace.
    const auto callers = [](std::vector<std::string> lines) {
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& line) { return line.rfind("D ", 0) == 0; }),
                    lines.end());
        return lines;
    };
    EXPECT_EQ(callers(steps()), callers(UnInitSteps(Concat({StopSteps(WokenLoopEnd()), CloseSteps(fd)}))));
}

// The loop thread is told apart by its name, and takes no asynchronous signal
// from its first instruction on: a daemon that blocks SIGTERM to read it from a
// signalfd must not see it delivered to our thread.
TEST_F(LifecycleTest, TheLoopThreadIsNamedAndBlocksEveryAsynchronousSignal) {
    startServing();
    serveOneRequest();
    const std::vector<DeviceCall> dequeues = driver().ioctlsOf(VIDIOC_DQEVENT);
    ASSERT_FALSE(dequeues.empty());
    const pid_t loop = dequeues[0].thread;
    EXPECT_EQ(ThreadName(loop), "camcfg-loop");

    const uint64_t blocked = BlockedSignals(loop);
    const auto bit = [](int signal) { return uint64_t{1} << (signal - 1); };
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD, SIGPIPE, SIGALRM, SIGABRT}) {
        EXPECT_NE(blocked & bit(signal), 0u) << strsignal(signal) << " is not blocked";
    }
    for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
        EXPECT_EQ(blocked & bit(signal), 0u) << strsignal(signal) << " must reach the crash handler";
    }
    // The caller's own mask is as it was.
    EXPECT_EQ(BlockedSignals(::gettid()) & bit(SIGTERM), 0u);
}

// The driver's event core numbers each open file's events from 0, so the
// manager counts lost requests afresh at each open: requests that a full
// queue dropped before the first dequeue of the new open are reported from 0,
// not from where the last open left off.
TEST_F(LifecycleTest, EachOpenCountsLostRequestsFromSequenceZero) {
    startServing();
    for (int i = 0; i < 3; ++i) serveOneRequest();
    manager().UnInit();

    // Posted while the device is closed, they wait for the next open; a queue
    // of 8 keeps the last 8 of 12, numbered 4 to 11.
    freshRecords();
    SetFakeQueueDepth(8);
    for (uint8_t i = 0; i < 12; ++i) driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, i));
    ASSERT_EQ(manager().Init(), 0);
    ASSERT_TRUE(driver().waitIdle());

    EXPECT_EQ(driver().requestCount(CFGDEV_IOC_ACK_REQ), 8u);
    const std::vector<std::string> all = steps(ANDROID_LOG_WARN);
    std::vector<std::string> warnings;
    std::copy_if(all.begin(), all.end(), std::back_inserter(warnings),
                 [](const std::string& step) { return step.rfind("W ", 0) == 0; });
    EXPECT_EQ(warnings, (std::vector<std::string>{Warn("handleEvent: lost 4 events, sequence 0 to 3: the driver's "
                                                       "event queue was full, they are never answered")}));
}

}  // namespace
}  // namespace camcfg::test::lifecycle
