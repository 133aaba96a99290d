// Init: opening, subscribing and watching the device and starting the loop;
// what a failure at each of those steps leaves behind; and the refusal of a
// second Init until UnInit.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <utils/Looper.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "LifecycleFixture.h"
#include "ScopedThread.h"
#include "UniqueFd.h"

namespace camcfg::test::lifecycle {
namespace {

std::vector<std::string> RefusedInitSteps() {
    return {Info("Init: enter"), Error("Init: CamCfgDevManager has already init!")};
}

// How the node appears in /dev.
struct NodeCase {
    const char* name;
    const char* linkTarget;  // null: the node itself
    const char* opened;      // what open() must get
    friend void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.name; }
};

class InitOpensTest : public LifecycleTest, public ::testing::WithParamInterface<NodeCase> {};

TEST_P(InitOpensTest, ResolvesOpensSubscribesWatchesAndStartsTheLoop) {
    const NodeCase& node = GetParam();
    if (node.linkTarget != nullptr) {
        ASSERT_TRUE(driver().linkNode(node.linkTarget));
    }

    ASSERT_EQ(manager().Init(), 0);
    const int fd = openedFd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(callerSteps(), Concat({OpenSteps(fd), StartSteps()}));
    EXPECT_TRUE(waitForLine(ANDROID_LOG_DEBUG, "Run: enter"));
    ASSERT_TRUE(driver().waitIdle()) << "the event loop does not wait for the device";

    // Nothing more reaches the device once the loop waits.
    const std::vector<DeviceCall> calls = driver().calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].pathText(), "/dev/video251");
    EXPECT_EQ(calls[0].result, 0);
    EXPECT_EQ(calls[0].resolvedText(), node.opened);
    EXPECT_EQ(calls[1].pathText(), node.opened);
    EXPECT_EQ(calls[1].flags, 2050) << "read-write and non-blocking, nothing else";
    EXPECT_EQ(calls[1].flags & O_CLOEXEC, 0);
    EXPECT_EQ(calls[1].mode, 0u);
    EXPECT_TRUE(IsRequestSubscription(calls[2]));
    EXPECT_EQ(calls[3].flags, EPOLLIN) << "input readiness only";

    serveOneRequest();
}

INSTANTIATE_TEST_SUITE_P(LifecycleNodes, InitOpensTest,
                         ::testing::Values(NodeCase{"Plain", nullptr, "/dev/video251"},
                                           NodeCase{"Link", "/dev/cfghub0", "/dev/cfghub0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LifecycleTest, InitWhileServingOpensNothingAndStartsNoThread) {
    startServing();

    // Any thread start would be refused, and counted.
    platform().arm(PlatformFault::ThreadCreation);
    EXPECT_EQ(manager().Init(), 0);
    platform().disarm(PlatformFault::ThreadCreation);

    EXPECT_EQ(steps(), RefusedInitSteps());
    EXPECT_EQ(platform().timesFired(PlatformFault::ThreadCreation), 0u);
    serveOneRequest();
}

// A step of the open that fails, and how far the open got by then.
struct OpenFailureCase {
    const char* name;
    void (*inject)();
    std::string error;  // what OpenDevice logs
    int errnoValue;     // the failing call's errno, which the next line shows
    std::string errnoName;
    CallKind failing;   // the call that fails
    friend void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<std::string> FailedInitSteps(const OpenFailureCase& c, int fd) {
    std::vector<std::string> steps{Info("Init: enter")};
    const bool opened = c.failing != CallKind::Resolve && c.failing != CallKind::Open;
    steps.push_back(CallStep(CallKind::Resolve, -1, c.failing == CallKind::Resolve));
    if (c.failing != CallKind::Resolve) steps.push_back(CallStep(CallKind::Open, fd, !opened));
    if (opened) steps.push_back(IoctlStep(VIDIOC_SUBSCRIBE_EVENT, fd, c.failing == CallKind::Ioctl));
    if (c.failing == CallKind::Watch) steps.push_back(CallStep(CallKind::Watch, fd, true));
    steps.push_back(Error(c.error));
    steps.push_back(ErrnoStep("OpenDevice", c.errnoValue, c.errnoName));
    // Closing ends the subscription: no unsubscribe.
    if (opened) steps.push_back(CallStep(CallKind::Close, fd));
    return Concat({steps, {Error("Init: open device failed"), Info("Init: leva")}});
}

class InitFailureTest : public LifecycleTest, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(InitFailureTest, FailsWithoutThreadAndIsNotRetriedUntilUnInit) {
    const OpenFailureCase& c = GetParam();
    c.inject();
    platform().arm(PlatformFault::ThreadCreation);
    EXPECT_EQ(manager().Init(), -1);
    EXPECT_EQ(platform().timesFired(PlatformFault::ThreadCreation), 0u) << "a thread start was attempted";
    platform().disarm(PlatformFault::ThreadCreation);
    EXPECT_EQ(steps(), FailedInitSteps(c, openedFd()));
    EXPECT_FALSE(driver().isOpen());

    // With the device back, the failed attempt still counts.
    freshRecords();
    EXPECT_EQ(manager().Init(), 0);
    EXPECT_EQ(steps(), RefusedInitSteps());
    EXPECT_FALSE(driver().isOpen());

    freshRecords();
    manager().UnInit();
    EXPECT_EQ(steps(), UnInitSteps({}));

    freshRecords();
    ASSERT_EQ(manager().Init(), 0);
    EXPECT_EQ(callerSteps(), Concat({OpenSteps(openedFd()), StartSteps()}));
    ASSERT_TRUE(driver().waitIdle());
    serveOneRequest();
}

INSTANTIATE_TEST_SUITE_P(
        LifecycleOpenFailures, InitFailureTest,
        ::testing::Values(
                OpenFailureCase{"NodeAbsent", [] { FakeDriver().removeNode(); },
                                "OpenDevice: failed to get real path ", ENOENT, "ENOENT", CallKind::Resolve},
                OpenFailureCase{"PathUnresolvable",
                                [] { FakePlatformFaults().arm(PlatformFault::ResolvePath, EACCES); },
                                "OpenDevice: failed to get real path ", EACCES, "EACCES", CallKind::Resolve},
                OpenFailureCase{"OpenRefused", [] { FakeDriver().failCall(DriverFault::Open, EBUSY); },
                                "OpenDevice: GetFd Failed!", EBUSY, "EBUSY", CallKind::Open},
                OpenFailureCase{"SubscribeRefused",
                                [] { FakeDriver().failCall(DriverFault::Subscribe, EINVAL); },
                                "OpenDevice: failed to subscribe cfghub events", EINVAL, "EINVAL",
                                CallKind::Ioctl},
                // The Looper logs epoll_ctl's refusal and leaves its errno.
                OpenFailureCase{"DescriptorUnpollable",
                                [] { FakePlatformFaults().arm(PlatformFault::UnpollableDescriptor); },
                                "OpenDevice: failed to addFd", EPERM, "EPERM", CallKind::Watch}),
        [](const auto& info) { return std::string(info.param.name); });

TEST_F(LifecycleTest, AThreadThatCannotStartLeavesTheDeviceOpenUntilUnInit) {
    platform().arm(PlatformFault::ThreadCreation);
    EXPECT_EQ(manager().Init(), 0);
    platform().disarm(PlatformFault::ThreadCreation);
    EXPECT_EQ(platform().timesFired(PlatformFault::ThreadCreation), 1u);

    const int fd = openedFd();
    EXPECT_EQ(steps(), Concat({OpenSteps(fd),
                               {Info("StartEventLoopThread: enter"), Error("StartEventLoopThread failed"),
                                Info("StartEventLoopThread: leva"), Info("Init: leva")}}));
    EXPECT_TRUE(driver().isOpen());

    freshRecords();
    EXPECT_EQ(manager().Init(), 0);
    EXPECT_EQ(steps(), RefusedInitSteps());

    // No thread to stop: the teardown goes straight to the descriptor.
    freshRecords();
    manager().UnInit();
    EXPECT_EQ(steps(), UnInitSteps(CloseSteps(fd)));
    EXPECT_FALSE(driver().isOpen());
}

// The exported steps of Init and Run called directly, out of order: each
// changes nothing, and Init still works afterwards.
enum class Before {
    Nothing,     // no device open, no loop
    Serving,     // the loop waits for the device
    TornDown,    // served, then UnInit: the Looper is still held
    LoopFailed,  // the device open, its loop thread could not be created
};

struct OutOfOrderCase {
    const char* name;
    Before before;
    void (*call)(CamCfgDevManager& manager);
    // What the call logs; "FD" stands for the open descriptor.
    std::vector<std::string> steps;
    friend void PrintTo(const OutOfOrderCase& c, std::ostream* os) { *os << c.name; }
};

void StartLoop(CamCfgDevManager& manager) {
    manager.StartEventLoopThread();
}
void RunDirectly(CamCfgDevManager& manager) {
    EXPECT_EQ(RunOnAThread(manager), 0);
}

const std::vector<std::string> kNoLoopStarted{Info("StartEventLoopThread: enter"),
                                              Error("StartEventLoopThread: device not open, no event loop started")};
// A Run that never polls, as one that finds the stop request set at once.
const std::vector<std::string> kRunWithoutPoll{Debug("Run: enter"), Debug("Run: result: 0 exit Run")};

const OutOfOrderCase kOutOfOrder[] = {
        {"StartEventLoopThreadBeforeOpenDevice", Before::Nothing, StartLoop, kNoLoopStarted},
        // The Looper is still there, but the device has left it: a thread
        // would wait on it for nothing, and an Init from another thread would
        // find that thread and start no loop for its device.
        {"StartEventLoopThreadAfterATeardown", Before::TornDown, StartLoop, kNoLoopStarted},
        {"RunBeforeAnyLoop", Before::Nothing, RunDirectly, kRunWithoutPoll},
        {"RunAfterATeardown", Before::TornDown, RunDirectly, kRunWithoutPoll},
        // Only the loop's own thread polls: a second poller would take its
        // wake-ups and its requests.
        {"RunOffTheLoopThreadWhileServing", Before::Serving, RunDirectly,
         {Debug("Run: enter"),
          Error("Run: called off the event loop thread while the event loop runs; nothing polled"),
          Debug("Run: result: 0 exit Run")}},
        {"RunWhileTheLoopCouldNotStart", Before::LoopFailed, RunDirectly, kRunWithoutPoll},
        {"OpenDeviceWhileOpen", Before::Serving, [](CamCfgDevManager& m) { EXPECT_EQ(m.OpenDevice(), -1); },
         {Error("OpenDevice: device already open, fd = FD")}},
};

class OutOfOrderTest : public LifecycleTest, public ::testing::WithParamInterface<OutOfOrderCase> {};

TEST_P(OutOfOrderTest, ChangesNothingAndInitStillWorks) {
    const OutOfOrderCase& c = GetParam();
    int fd = -1;
    switch (c.before) {
        case Before::Nothing:
            break;
        case Before::Serving:
            startServing();
            fd = deviceFd();
            break;
        case Before::TornDown:
            startServing();
            manager().UnInit();
            freshRecords();
            break;
        case Before::LoopFailed:
            platform().arm(PlatformFault::ThreadCreation);
            ASSERT_EQ(manager().Init(), 0);
            platform().disarm(PlatformFault::ThreadCreation);
            fd = openedFd();
            freshRecords();
            break;
    }
    c.call(manager());
    std::vector<std::string> expected = c.steps;
    for (std::string& step : expected) {
        const size_t at = step.find("FD");
        if (at != std::string::npos) step.replace(at, 2, std::to_string(fd));
    }
    // Fatal: a thread started after all must not meet the Init below.
    ASSERT_EQ(steps(), expected);
    EXPECT_EQ(driver().isOpen(), fd >= 0);

    int served = fd;
    if (c.before == Before::LoopFailed) manager().UnInit();
    if (c.before == Before::TornDown) {
        // From a thread with a Looper of its own: only a loop started for
        // this Init can serve its device.
        ScopedThread([this] { EXPECT_EQ(manager().Init(), 0); }).join();
        served = openedFd();
        if (!driver().waitIdle()) {
            ADD_FAILURE() << "no loop serves the device";
            // A thread left from before waits on this thread's Looper, which
            // the device has left: woken, it polls the new one, where the
            // teardown can stop it.
            android::Looper::getForThread()->wake();
            return;
        }
    } else if (c.before != Before::Serving) {
        startServing();
        served = deviceFd();
    }
    serveOneRequest();
    freshRecords();
    manager().UnInit();
    EXPECT_EQ(steps(), UnInitSteps(Concat({StopSteps(WokenLoopEnd()), CloseSteps(served)})));
}

INSTANTIATE_TEST_SUITE_P(Steps, OutOfOrderTest, ::testing::ValuesIn(kOutOfOrder),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace camcfg::test::lifecycle

namespace camcfg::test::lifecycle {
namespace {

// The process's descriptor table held full but for `free` slots, for as long
// as it lives: the soft limit is lowered to just above the highest descriptor
// in use and the gap is filled with copies of stdin's descriptor.
class FullDescriptorTable {
public:
    explicit FullDescriptorTable(int free) {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = static_cast<rlim_t>(HighestOpenFd() + 64);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) m_fillers.emplace_back(fd);
        for (int i = 0; i < free && !m_fillers.empty(); ++i) m_fillers.pop_back();
    }
    ~FullDescriptorTable() {
        m_fillers.clear();
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    FullDescriptorTable(const FullDescriptorTable&) = delete;
    FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;

    static int HighestOpenFd() {
        int highest = -1;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        return highest;
    }
    static size_t OpenFds() {
        const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
        return static_cast<size_t>(std::distance(begin(entries), end(entries)));
    }

private:
    rlimit m_saved{};
    std::vector<UniqueFd> m_fillers;
};

class NearlyFullTableTest : public LifecycleTest, public ::testing::WithParamInterface<int> {};

// The Looper's constructor would end the process (LOG_ALWAYS_FATAL) when it
// cannot create its eventfd and epoll instance. Init instead fails as for any
// Looper that cannot be had, opens nothing, and a later Init serves.
TEST_P(NearlyFullTableTest, InitFailsAsForALooperThatCannotBeCreatedAndOpensNothing) {
    const size_t openBefore = FullDescriptorTable::OpenFds();
    int result = 0;
    {
        // A thread without a Looper of its own, so that Init must create one.
        ScopedThread initThread([&] {
            const FullDescriptorTable full(GetParam());
            result = manager().Init();
        });
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(callerSteps(), (std::vector<std::string>{Info("Init: enter"),
                                                       Error("OpenDevice: failed to create looper object"),
                                                       Error("Init: open device failed"), Info("Init: leva")}));
    EXPECT_TRUE(driver().calls().empty()) << "the device was reached";
    EXPECT_EQ(FullDescriptorTable::OpenFds(), openBefore) << "descriptors were left open";

    manager().UnInit();
    ASSERT_EQ(manager().Init(), 0);
    ASSERT_TRUE(driver().waitIdle());
    serveOneRequest();
}

INSTANTIATE_TEST_SUITE_P(Descriptors, NearlyFullTableTest, ::testing::Values(0, 1),
                         [](const auto& info) { return std::to_string(info.param) + "Free"; });

}  // namespace
}  // namespace camcfg::test::lifecycle
