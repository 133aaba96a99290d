// Shared setup of the CameraCfgServer tests: probes that stand in for client
// callbacks, the two callback slots of the server described as data, and a
// fixture that leaves the process as it found it.
#pragma once

#include <android/log.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CamCfgDevManager.h"
#include "CameraCfgServer.h"
#include "CfgDevProtocol.h"
#include "FakeDriver.h"
#include "LogCapture.h"

namespace camcfg::test {

inline constexpr char kServerTag[] = "CamCfgServer";
inline constexpr char kManagerTag[] = "CamCfgDevManager";

inline LogLine ServerInfo(std::string text) { return {ANDROID_LOG_INFO, kServerTag, std::move(text)}; }
inline LogLine ServerError(std::string text) { return {ANDROID_LOG_ERROR, kServerTag, std::move(text)}; }
inline LogLine ManagerInfo(std::string text) { return {ANDROID_LOG_INFO, kManagerTag, std::move(text)}; }
inline LogLine ManagerError(std::string text) { return {ANDROID_LOG_ERROR, kManagerTag, std::move(text)}; }

// One call of a client callable, as the probe saw it.
struct ProbeCall {
    std::vector<uint32_t> args;  // (status, reserved) or (message)
    pid_t thread = 0;
    // Filled only when the probe observes: what had happened when the call came.
    size_t acksRecorded = 0;
    std::vector<LogLine> serverLines;
};

// What every copy of one client callable reports to: its calls, how many of
// its copies are alive, and whether a copy ran after it was destroyed.
class Probe {
public:
    // Runs inside each call, after the first liveness check; set it before the
    // probe is registered.
    std::function<void()> duringCall;
    // Each call also records the acknowledgements the driver has seen and the
    // server's log so far.
    bool observe = false;

    static std::shared_ptr<Probe> Make() { return std::make_shared<Probe>(); }

    void record(ProbeCall call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::move(call));
        m_changed.notify_all();
    }
    std::vector<ProbeCall> calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    size_t callCount() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.size();
    }
    // The argument lists of every call, in order.
    std::vector<std::vector<uint32_t>> argLists() const {
        std::vector<std::vector<uint32_t>> lists;
        for (const ProbeCall& call : calls()) lists.push_back(call.args);
        return lists;
    }
    bool waitForCalls(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kWaitBound, [&] { return m_calls.size() >= count; });
    }

    void born() { m_live.fetch_add(1); }
    void gone() { m_live.fetch_sub(1); }
    void calledDead() { m_deadCalls.fetch_add(1); }
    int live() const { return m_live.load(); }
    int deadCalls() const { return m_deadCalls.load(); }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<ProbeCall> m_calls;
    std::atomic<int> m_live{0};
    std::atomic<int> m_deadCalls{0};
};

// A client callable of either shape. Every copy counts itself alive on its
// probe until it is destroyed, and checks before and after its work that it
// has not been destroyed under its own call.
class ProbeCallable {
public:
    explicit ProbeCallable(std::shared_ptr<Probe> probe) : m_probe(std::move(probe)) { m_probe->born(); }
    // Moves copy as well, so that every object, moved-from or not, counts.
    ProbeCallable(const ProbeCallable& other) : m_probe(other.m_probe) { m_probe->born(); }
    ProbeCallable& operator=(const ProbeCallable&) = delete;
    ~ProbeCallable() {
        m_state.store(kDestroyed);
        m_probe->gone();
    }

    void operator()(uint32_t status, uint32_t reserved) const { call({status, reserved}); }
    void operator()(uint32_t message) const { call({message}); }

private:
    static constexpr uint32_t kAlive = 0xA11CEu;
    static constexpr uint32_t kDestroyed = 0xDEADu;

    void call(std::vector<uint32_t> args) const {
        checkAlive();
        ProbeCall call;
        call.args = std::move(args);
        call.thread = ::gettid();
        if (m_probe->observe) {
            call.acksRecorded = FakeDriver().ioctlsOf(CFGDEV_IOC_ACK_REQ).size();
            call.serverLines = LogCapture::Get().linesOf(kServerTag);
        }
        if (m_probe->duringCall) m_probe->duringCall();
        // Gives a replacing thread its chance to destroy this object mid-call.
        std::this_thread::yield();
        checkAlive();
        m_probe->record(std::move(call));
    }
    void checkAlive() const {
        if (m_state.load() != kAlive) m_probe->calledDead();
    }

    std::shared_ptr<Probe> m_probe;
    std::atomic<uint32_t> m_state{kAlive};
};

// The server's two callback slots, so that what holds for both is written once.
struct CallbackSlot {
    const char* name;
    const char* registerMethod;
    int traceLine;
    const char* notifyMethod;
    void (*registerProbe)(const std::shared_ptr<Probe>& probe);
    void (*registerEmpty)();
    void (*notify)(uint32_t value);
    // What a callable of this slot receives for a notification of value.
    std::vector<uint32_t> (*received)(uint32_t value);

    std::string registerTrace() const {
        return std::string(registerMethod) + ": enter, line: " + std::to_string(traceLine);
    }
    std::string refusal() const { return std::string(registerMethod) + ": invalid input func"; }
    std::vector<LogLine> notifyTraces() const {
        return {ServerInfo(std::string(notifyMethod) + ": enter"),
                ServerInfo(std::string(notifyMethod) + ": leav")};
    }

};

inline void PrintTo(const CallbackSlot* slot, std::ostream* os) { *os << slot->name; }

inline const CallbackSlot kCsiPhySlot = {
        "CsiPhyStatus",
        "RegisterCsiPhyStatusCb",
        67,
        "notifyMessage",
        [](const std::shared_ptr<Probe>& probe) {
            CameraCfgServer::GetInstance().RegisterCsiPhyStatusCb(ProbeCallable(probe));
        },
        [] { CameraCfgServer::GetInstance().RegisterCsiPhyStatusCb(nullptr); },
        [](uint32_t value) { CameraCfgServer::GetInstance().notifyMessage(value); },
        [](uint32_t value) { return std::vector<uint32_t>{value, 0}; },
};

inline const CallbackSlot kDtofSlot = {
        "DtofStatus",
        "RegisterDTofstatusCb",
        89,
        "NotifyDTOFMessage",
        [](const std::shared_ptr<Probe>& probe) {
            CameraCfgServer::GetInstance().RegisterDTofstatusCb(ProbeCallable(probe));
        },
        [] { CameraCfgServer::GetInstance().RegisterDTofstatusCb(nullptr); },
        [](uint32_t value) { CameraCfgServer::GetInstance().NotifyDTOFMessage(value); },
        [](uint32_t value) { return std::vector<uint32_t>{value}; },
};

inline const CallbackSlot& OtherSlot(const CallbackSlot& slot) {
    return &slot == &kCsiPhySlot ? kDtofSlot : kCsiPhySlot;
}

// A registration or notification that waits on its own thread never returns.
// The event loop (or the caller's thread) is then stuck for good and every
// teardown after it would wait forever, so the program stops here, after
// gtest has printed the failure.
inline void StopIfWedged(bool completed, const char* what) {
    if (completed) return;
    ADD_FAILURE() << what << " did not complete: deadlocked";
    std::fflush(stdout);
    std::abort();
}

// A fresh driver and an empty log per test; the manager is left idle, as the
// next test in the same process expects it. The server's callbacks and DTOF
// status cannot be reset: see ServerTest.
class ServerTestBase : public ::testing::Test {
protected:
    void SetUp() override {
        driver().reset();
        ASSERT_FALSE(driver().isOpen()) << "an earlier test left the device open";
        log().clear();
    }

    void TearDown() override {
        manager().UnRegisterClient(CFGREQ2DEV_KIND_CAM_STATUS);
        server().UnInit();
        EXPECT_FALSE(driver().isOpen()) << "the manager was not left idle";
    }

    static CameraCfgServer& server() { return CameraCfgServer::GetInstance(); }
    static CamCfgDevManager& manager() { return CamCfgDevManager::GetInstance(); }
    static DriverControl& driver() { return FakeDriver(); }
    static LogCapture& log() { return LogCapture::Get(); }

    static std::vector<LogLine> ServerLines() { return log().linesOf(kServerTag); }

    // Lines of the server and of the manager, without the manager's DEBUG
    // traces: those come from the event-loop thread at its own pace.
    static std::vector<LogLine> LibraryLines() {
        std::vector<LogLine> lines;
        for (const LogLine& line : log().lines()) {
            if (line.tag == kServerTag || (line.tag == kManagerTag && line.priority >= ANDROID_LOG_INFO)) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // The manager's lines without its accessor's traces, which every call
    // into it writes.
    static std::vector<LogLine> ManagerWorkLines() {
        std::vector<LogLine> lines;
        for (const LogLine& line : log().linesOf(kManagerTag)) {
            if (line.text.rfind("GetInstance: ", 0) != 0 && line.text.rfind("CamCfgDevManager: ", 0) != 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    static size_t CountLines(const std::vector<LogLine>& lines, const LogLine& wanted) {
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), wanted));
    }

    // Init() that must succeed, with the device then open and served.
    static void InitServer() {
        ASSERT_EQ(server().Init(), 0);
        ASSERT_TRUE(driver().isOpen());
    }

    // Posts a request and waits until the event loop has done all it will do
    // for it (the acknowledgement, the callback, back to waiting).
    static void Serve(int32_t kind, uint8_t seed) {
        const size_t acks = driver().requestCount(CFGDEV_IOC_ACK_REQ);
        driver().postRequest(PatternedRequest(kind, seed));
        ASSERT_TRUE(driver().waitForRequests(CFGDEV_IOC_ACK_REQ, acks + 1));
        ASSERT_TRUE(driver().waitIdle());
    }
};

// For tests that register callbacks: afterwards both slots hold callables that
// do nothing, so that no later test in the process reaches this test's probes.
class ServerTest : public ServerTestBase {
protected:
    void TearDown() override {
        ServerTestBase::TearDown();
        server().RegisterCsiPhyStatusCb([](uint32_t, uint32_t) {});
        server().RegisterDTofstatusCb([](uint32_t) {});
    }
};

}  // namespace camcfg::test
