// Shared setup of the request-handling tests of CamCfgDevManager: the manager
// brought up against the fake driver (with or without its event loop), client
// callbacks that record what reaches them, and the log lines and records that
// one handled event produces.
#pragma once

#include <android/log.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CamCfgDevManager.h"
#include "CfgDevProtocol.h"
#include "FakeDriver.h"
#include "LogCapture.h"
#include "ManagerTestBase.h"
#include "RequestChecks.h"

namespace camcfg::test {

// A fresh driver and log per test; whatever the test registered through
// registerClient() is unregistered afterwards and the manager is left idle,
// so that the next test in the same process finds it as constructed.
class ManagerTest : public ManagerTestBase {
protected:
    void SetUp() override;
    void TearDown() override;

    static std::vector<LogLine> managerLines() { return log().linesOf(kManagerTag); }

    // Kinds as plain numbers, since tests register kinds the driver never serves.
    void registerClient(int32_t kind, CamCfgDevManager::ClientCallback callback) {
        ManagerTestBase::registerClient(Kind(kind), std::move(callback));
    }
    void unregisterClient(int32_t kind);

    // Init(), which must open the device, then a clean slate: the driver's
    // records and the log are cleared, the descriptor stays open.
    void openDevice();

    int deviceFd() const { return m_deviceFd; }

    // The latch of this test's blocking callbacks.
    Latch latch;
    DeliveryRecorder recorder;

private:
    int m_deviceFd = -1;
};

// The manager serving: device open and the event loop waiting for it.
class ServingTest : public ManagerTest {
protected:
    void SetUp() override;

    // Posts the event and waits until the event loop has done all it will do
    // for it and waits for the device again.
    void serve(const v4l2_event& event);
    void serve(const RequestFields& request) { serve(PatternedEvent(request)); }
};

// The device open but no event loop (its thread could not be created), so
// that a test calls the request-handling methods itself, on its own thread.
class NoLoopTest : public ManagerTest {
protected:
    void SetUp() override;

    // Posts the event and has handleEvent take it, then a clean slate again;
    // m_ev then holds the event for the direct calls that follow. Returns the
    // record of its dequeue.
    DeviceCall handleDirectly(const v4l2_event& event);
};

// A reply of the driver to a status request and what the library makes of it.
struct StatusCase {
    const char* name;
    StatusReply reply;
    int32_t result;      // what the acknowledgement carries back
    int32_t parsed;      // the value the text gives, as the status trace shows it
    bool readFails;      // the status ioctl failed
    friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};
const std::vector<StatusCase>& StatusCases();

}  // namespace camcfg::test
