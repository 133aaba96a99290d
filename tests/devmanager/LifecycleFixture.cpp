#include "LifecycleFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <utils/Looper.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <thread>

#include "CfgDevProtocol.h"
#include "Immortal.h"
#include "Latch.h"
#include "RequestEvent.h"
#include "ScopedThread.h"

namespace camcfg::test::lifecycle {
namespace {

void ForwardLine(const __android_logger_data* data, const char* message) {
    // The timeline first: a test that has waited for a line in the capture
    // then finds it in the timeline too.
    TimelineRecorder::Get().add(data->priority, data->tag, message);
    LogCapture::Get().add(data->priority, data->tag, message);
}

std::string Hex(const uint8_t* bytes, size_t size) {
    std::ostringstream text;
    for (size_t i = 0; i < size; ++i) text << std::hex << std::setw(2) << std::setfill('0') << int{bytes[i]};
    return text.str();
}

}  // namespace

// --- TimelineRecorder --------------------------------------------------------

TimelineRecorder& TimelineRecorder::Get() {
    // Never destroyed: the library logs from its destructor at process exit.
    static Immortal<TimelineRecorder> recorder;
    return recorder.get();
}

TimelineRecorder::TimelineRecorder() {
    m_lines.reserve(1024);
    // The capture lowers liblog's threshold; the recorder then takes its place
    // and hands it every line.
    LogCapture::Get();
    __android_log_set_logger(ForwardLine);
}

void TimelineRecorder::clear() {
    const uint64_t newest = NewestCallSeq();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
    m_since = newest;
}

void TimelineRecorder::add(int priority, const char* tag, const char* text) {
    if (tag == nullptr || std::strcmp(tag, kManagerTag) != 0) return;
    // Taken before our lock: the driver's lock is never held inside it.
    const uint64_t newest = NewestCallSeq();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back({priority, text != nullptr ? text : "", newest});
}

std::vector<std::string> TimelineRecorder::steps(int minPriority) const {
    std::vector<StampedLine> lines;
    uint64_t since = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        lines = m_lines;
        since = m_since;
    }
    return MergeSteps(lines, FakeDriver().calls(), since, minPriority);
}

// --- expectations --------------------------------------------------------------

::testing::AssertionResult IsRequestSubscription(const DeviceCall& call) {
    v4l2_event_subscription expected;
    std::memset(&expected, 0, sizeof(expected));
    expected.type = 0x08001000;
    expected.id = 0x1000;
    static_assert(sizeof(expected) == 32, "the subscription record of a 64-bit process");
    if (call.argSize != sizeof(expected)) {
        return ::testing::AssertionFailure() << "argument of " << call.argSize << " bytes";
    }
    if (std::memcmp(call.argIn.data(), &expected, sizeof(expected)) != 0) {
        return ::testing::AssertionFailure()
               << "passed " << Hex(call.argIn.data(), sizeof(expected)) << ", expected "
               << Hex(reinterpret_cast<const uint8_t*>(&expected), sizeof(expected));
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::string> OpenSteps(int fd) {
    return {Info("Init: enter"),
            CallStep(CallKind::Resolve, -1),
            CallStep(CallKind::Open, fd),
            IoctlStep(VIDIOC_SUBSCRIBE_EVENT, fd),
            CallStep(CallKind::Watch, fd),
            Info("OpenDevice: success open device, fd = " + std::to_string(fd)),
            Info("OpenDevice: leva")};
}

std::vector<std::string> StartSteps() {
    return {Info("StartEventLoopThread: enter"), Info("StartEventLoopThread: leva"), Info("Init: leva")};
}

std::vector<std::string> StopSteps(const std::vector<std::string>& loopEnd) {
    return Concat({{Info("StopEventLoopThread: enter")}, loopEnd, {Info("StopEventLoopThread: leva")}});
}

std::vector<std::string> WokenLoopEnd() {
    // The wake makes the poll return POLL_WAKE (-1), and the loop then reads
    // the stop request.
    return {Debug("Run enter, result = -1"), Debug("Run: result: -1 exit Run")};
}

std::vector<std::string> CloseSteps(int fd, CloseFailures failures) {
    std::vector<std::string> steps{CallStep(CallKind::Unwatch, fd, failures.removeFd != 0)};
    if (failures.removeFd != 0) {
        steps.push_back(Error("UnInitInner: failed to removeFd(" + std::to_string(fd) + "). "));
        steps.push_back(ErrnoStep("UnInitInner", failures.removeFd, ErrnoSymbol(failures.removeFd)));
    }
    steps.push_back(IoctlStep(VIDIOC_UNSUBSCRIBE_EVENT, fd, failures.unsubscribe != 0));
    if (failures.unsubscribe != 0) {
        steps.push_back(Error("UnInitInner: failed to unsubscribe cfghub events"));
        steps.push_back(ErrnoStep("UnInitInner", failures.unsubscribe, ErrnoSymbol(failures.unsubscribe)));
    }
    steps.push_back(Info("UnInitInner: to close device, fd = " + std::to_string(fd)));
    steps.push_back(CallStep(CallKind::Close, fd));
    return steps;
}

std::string ErrnoStep(const std::string& method, int number, const std::string& name) {
    return Error(method + ": errno=" + std::to_string(number) + " (" + name + ")");
}

std::vector<std::string> UnInitSteps(const std::vector<std::string>& inner) {
    return Concat({{Info("UnInit: enter"), Info("UnInitInner: enter")}, inner, {Info("UnInitInner: leva")}});
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// --- LifecycleTest -------------------------------------------------------------

void LifecycleTest::SetUp() {
    TimelineRecorder::Get();
    driver().reset();
    ASSERT_FALSE(driver().isOpen()) << "an earlier test left the device open";
    // A stop wakes the Looper even when the loop had already ended on its own;
    // nobody took that wake, and the next loop on this thread's Looper would
    // start with a poll that returns at once. Take it here, with no loop
    // running.
    if (const android::sp<android::Looper> looper = android::Looper::getForThread()) looper->pollOnce(0);
    takeManager();
    freshRecords();
}

void LifecycleTest::TearDown() {
    // No fault left armed, nothing pending.
    driver().reset();
    leaveManagerIdle();
}

void LifecycleTest::freshRecords() {
    driver().reset();
    log().clear();
    TimelineRecorder::Get().clear();
}

size_t LifecycleTest::countLine(int priority, const std::string& text) {
    const std::vector<LogLine> lines = log().linesOf(kManagerTag);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), LogLine{priority, kManagerTag, text}));
}

void LifecycleTest::startServing() {
    ASSERT_EQ(manager().Init(), 0);
    m_deviceFd = openedFd();
    ASSERT_GE(m_deviceFd, 0);
    ASSERT_TRUE(driver().waitIdle()) << "the event loop does not wait for the device";
    freshRecords();
}

int LifecycleTest::openedFd() {
    const std::vector<DeviceCall> opens = driver().callsOf(CallKind::Open);
    return opens.empty() ? -1 : opens.back().fd;
}

void LifecycleTest::serveOneRequest() {
    const size_t acks = driver().requestCount(CFGDEV_IOC_ACK_REQ);
    driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 7));
    ASSERT_TRUE(driver().waitForRequests(CFGDEV_IOC_ACK_REQ, acks + 1)) << "the request was not answered";
    ASSERT_TRUE(driver().waitIdle()) << "the event loop did not come back to waiting";
}

int32_t RunOnAThread(CamCfgDevManager& manager) {
    std::atomic<int32_t> result{-1};
    Latch returned;
    ScopedThread run([&] {
        result = manager.Run();
        returned.open();
    });
    if (!returned.wait()) {
        ADD_FAILURE() << "Run polled";
        // Only the stop request ends it, which a loop started and stopped
        // sets. A wake brings one poller round, and the loop may poll the
        // same Looper: it is woken until both have gone.
        const android::sp<android::Looper> looper = android::Looper::getForThread();
        std::atomic<bool> stopped{false};
        ScopedThread waker([&] {
            while (looper != nullptr && !stopped.load()) {
                looper->wake();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        manager.StartEventLoopThread();
        manager.StopEventLoopThread();
        returned.wait();
        stopped.store(true);
    }
    run.join();
    return result.load();
}

// --- RunExitChild --------------------------------------------------------------

ChildRun RunExitChild(const std::string& scenario) {
    // Longer than any wait of the child's own, so that the child ends first.
    return RunProgram(CAMCFG_EXIT_CHILD_PATH, scenario, 2 * kWaitBound);
}

}  // namespace camcfg::test::lifecycle
