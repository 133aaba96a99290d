/*
 * Brings the shared manager and one driver to a known state before each scenario and back to idle
 * after it, and lists the events that the request-path suite runs over. SetUp takes the manager
 * but leaves the device closed; startServing, or a scenario's own Init, opens it. The kinds noted
 * by registerClient let TearDown unregister them before it stops the manager. startServing and
 * serve rely on the driver's waitIdle to tell when the loop is done.
 */
#include "ScenarioFixture.h"

#include <algorithm>
#include <utility>

namespace camcfg::test {

void DriverScenario::SetUp() {
    if (const char* reason = target().unavailable()) GTEST_SKIP() << reason;
    driver().reset();
    if (target().configure != nullptr) target().configure();
    ASSERT_FALSE(driver().isOpen()) << "an earlier scenario left the device open";
    m_manager = &CamCfgDevManager::GetInstance();
    log().clear();
}

void DriverScenario::TearDown() {
    // Still null when SetUp skipped or failed before it took the manager, so there is nothing to
    // undo.
    if (m_manager == nullptr) return;
    // A callback still waiting would keep UnInit from joining the loop.
    latch.open();
    unregisterClients();
    m_manager->UnInit();
    EXPECT_FALSE(driver().isOpen()) << "the manager was not left idle";
    // After UnInit: a driver that went away can only come back once closed.
    driver().reset();
}

void DriverScenario::registerClient(int32_t kind, CamCfgDevManager::ClientCallback callback) {
    // A set, so a kind registered twice is unregistered once.
    m_kinds.insert(kind);
    manager().RegisterClient(Kind(kind), std::move(callback));
}

void DriverScenario::unregisterClients() {
    for (const int32_t kind : m_kinds) manager().UnRegisterClient(Kind(kind));
    m_kinds.clear();
}

void DriverScenario::startServing() {
    ASSERT_EQ(manager().Init(), 0);
    ASSERT_TRUE(driver().isOpen());
    ASSERT_TRUE(driver().waitIdle()) << "the event loop does not wait for the device";
    // Drops the records of Init's open and subscription, so a scenario counts only its own calls;
    // configure then has to run again.
    driver().reset();
    if (target().configure != nullptr) target().configure();
    log().clear();
}

void DriverScenario::serve(const v4l2_event& event) {
    driver().postEvent(event);
    ASSERT_TRUE(driver().waitIdle()) << "the event loop did not come back to waiting";
}

std::vector<DeviceCall> DriverScenario::deviceCalls() const {
    std::vector<DeviceCall> calls = driver().calls();
    calls.erase(std::remove_if(calls.begin(), calls.end(),
                               [](const DeviceCall& c) {
                                   return c.kind != CallKind::Open && c.kind != CallKind::Ioctl &&
                                          c.kind != CallKind::Close;
                               }),
                calls.end());
    return calls;
}

const std::vector<PathCase>& PathCases() {
    // Built on the first call, so users in other files do not depend on initialization order. The
    // names become test names and must be unique. The 0xFF and 0xFE rows differ only in the lowest
    // flag bit.
    static const std::vector<PathCase> cases = {
            {"CamStatus", CFGHUB_EVENT_ID_REQUEST, CFGREQ2DEV_KIND_CAM_STATUS, 0},
            {"CsiPhyStatus", CFGHUB_EVENT_ID_REQUEST, CFGREQ2DEV_KIND_CSI_PHY_STATUS, 0},
            {"OtherKind", CFGHUB_EVENT_ID_REQUEST, 0x1003, 0},
            {"OtherId", 1, CFGREQ2DEV_KIND_CAM_STATUS, 0},
            {"CamStatusNoAck", CFGHUB_EVENT_ID_REQUEST, CFGREQ2DEV_KIND_CAM_STATUS, kNoAck},
            {"CsiPhyStatusNoAckAllFlags", CFGHUB_EVENT_ID_REQUEST, CFGREQ2DEV_KIND_CSI_PHY_STATUS, 0xFF},
            {"OtherKindNoAck", CFGHUB_EVENT_ID_REQUEST, 0x1003, kNoAck},
            {"OtherIdNoAck", 1, CFGREQ2DEV_KIND_CAM_STATUS, kNoAck},
            {"CsiPhyStatusOtherFlagBitsAcknowledged", CFGHUB_EVENT_ID_REQUEST, CFGREQ2DEV_KIND_CSI_PHY_STATUS, 0xFE},
    };
    return cases;
}

}  // namespace camcfg::test
