// What every fixture that drives CamCfgDevManager needs: the manager, the fake
// driver, the log, and a way to leave the manager idle for the next test.
//
// The manager is a process-wide singleton, so a test that registers a client
// or opens the device must undo it, or the next test in the same process
// starts from its leftovers.
#pragma once

#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "CamCfgDevManager.h"
#include "FakeDriver.h"
#include "LogCapture.h"

namespace camcfg::test {

class ManagerTestBase : public ::testing::Test {
protected:
    CamCfgDevManager& manager() { return *m_manager; }
    static DriverControl& driver() { return FakeDriver(); }
    static PlatformFaults& platform() { return FakePlatformFaults(); }
    static LogCapture& log() { return LogCapture::Get(); }

    // Taken once per test: every GetInstance() call writes its own traces,
    // which the caller then clears.
    void takeManager() { m_manager = &CamCfgDevManager::GetInstance(); }

    // Registers with the manager and remembers the kind for leaveManagerIdle().
    void registerClient(_tag_qvcam_cfgreq2dev_kind kind, CamCfgDevManager::ClientCallback callback) {
        m_kinds.insert(kind);
        manager().RegisterClient(kind, std::move(callback));
    }

    // Unregisters every kind the test registered and lets UnInit tear down.
    void leaveManagerIdle() {
        for (const auto kind : m_kinds) m_manager->UnRegisterClient(kind);
        m_manager->UnInit();
        EXPECT_FALSE(driver().isOpen()) << "the manager was not left idle";
    }

private:
    CamCfgDevManager* m_manager = nullptr;
    std::set<_tag_qvcam_cfgreq2dev_kind> m_kinds;
};

}  // namespace camcfg::test
