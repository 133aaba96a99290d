// Scenarios that run the library against a driver behind DriverControl: the
// host fake, or the cfgdev-test kernel module in a guest. Each scenario is
// written once; each test program instantiates the suites for its driver
// (FakeScenarios.cpp, tests/kernel/KernelScenarios.cpp).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "CamCfgDevManager.h"
#include "DriverControl.h"
#include "LogCapture.h"
#include "RequestChecks.h"

namespace camcfg::test {

struct DriverTarget {
    const char* name;
    DriverControl& (*driver)();
    // Why the driver cannot run here, or null when it can.
    const char* (*unavailable)();
    // The depth of the driver's event queue, when it has one: past it, the
    // oldest pending events are dropped.
    std::optional<size_t> queueDepth;
    // Run after every reset, before the scenario; may be null.
    void (*configure)();
    // What its hang-up reports besides hang-up: a V4L2 node that was
    // unregistered polls as EPOLLERR | EPOLLHUP, the fake's pipe as EPOLLHUP.
    bool hangUpWithError;

    friend void PrintTo(const DriverTarget& t, std::ostream* os) { *os << t.name; }
};

// The manager and the driver of one scenario. The manager is a process-wide
// singleton: whatever a scenario registers or opens is undone afterwards.
class DriverScenario : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    virtual const DriverTarget& target() const = 0;
    DriverControl& driver() const { return target().driver(); }
    CamCfgDevManager& manager() { return *m_manager; }
    static LogCapture& log() { return LogCapture::Get(); }
    static std::vector<LogLine> managerLines() { return log().linesOf(kManagerTag); }

    void registerClient(int32_t kind, CamCfgDevManager::ClientCallback callback);
    void unregisterClients();

    // Init(), then the event loop waiting for the device; the driver's records
    // and the log start afresh.
    void startServing();
    // Posts the event and waits until the loop has done all it will for it.
    void serve(const v4l2_event& event);

    // The calls any driver sees: opens, ioctls and closes of the device.
    std::vector<DeviceCall> deviceCalls() const;

    DeliveryRecorder recorder;
    Latch latch;

private:
    CamCfgDevManager* m_manager = nullptr;
    std::set<int32_t> m_kinds;
};

class TargetScenario : public DriverScenario, public ::testing::WithParamInterface<DriverTarget> {
protected:
    const DriverTarget& target() const override { return GetParam(); }
};

// The suites, each instantiated per driver.
class LifecycleScenario : public TargetScenario {};
class BurstScenario : public TargetScenario {};
class HangUpScenario : public TargetScenario {};
// Faults of a driver under load: more requests than its queue holds, failing
// dequeues.
class DriverFaultScenario : public TargetScenario {};
class IdleScenario : public TargetScenario {};
class StatusScenario : public TargetScenario {};
// Several opens of the node, by other processes: a real node only.
class SharedNodeScenario : public TargetScenario {};

inline bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// One road of an event through the manager.
struct PathCase {
    const char* name;
    uint32_t id;
    int32_t kind;
    uint8_t flags;

    friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};
const std::vector<PathCase>& PathCases();

class RequestPathScenario : public DriverScenario,
                            public ::testing::WithParamInterface<std::tuple<DriverTarget, PathCase>> {
protected:
    const DriverTarget& target() const override { return std::get<0>(GetParam()); }
    static const PathCase& path() { return std::get<1>(GetParam()); }
};

// Instantiates every suite that any driver can run.
#define CAMCFG_INSTANTIATE_DRIVER_SCENARIOS(prefix, target)                                       \
    INSTANTIATE_TEST_SUITE_P(prefix, LifecycleScenario, ::testing::Values(target),               \
                             [](const auto&) { return std::string("On") + #prefix; });           \
    INSTANTIATE_TEST_SUITE_P(prefix, BurstScenario, ::testing::Values(target),                   \
                             [](const auto&) { return std::string("On") + #prefix; });           \
    INSTANTIATE_TEST_SUITE_P(prefix, HangUpScenario, ::testing::Values(target),                  \
                             [](const auto&) { return std::string("On") + #prefix; });           \
    INSTANTIATE_TEST_SUITE_P(prefix, DriverFaultScenario, ::testing::Values(target),             \
                             [](const auto&) { return std::string("On") + #prefix; });           \
    INSTANTIATE_TEST_SUITE_P(prefix, IdleScenario, ::testing::Values(target),                    \
                             [](const auto&) { return std::string("On") + #prefix; });           \
    INSTANTIATE_TEST_SUITE_P(prefix, StatusScenario, ::testing::Values(target),                  \
                             [](const auto&) { return std::string("On") + #prefix; });           \
    INSTANTIATE_TEST_SUITE_P(                                                                    \
            prefix, RequestPathScenario,                                                         \
            ::testing::Combine(::testing::Values(target), ::testing::ValuesIn(PathCases())),     \
            [](const auto& info) { return std::string(std::get<1>(info.param).name); })

}  // namespace camcfg::test
