// Shared setup of the lifecycle tests of CamCfgDevManager: a fixture that
// leaves the manager idle for the next test, a recorder that puts the
// manager's log and the device's calls on one line of time, the step lists
// that opening and tearing down must produce, and a runner for programs that
// end the process while the manager serves.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CamCfgDevManager.h"
#include "ChildProgram.h"
#include "ErrnoSymbol.h"
#include "FakeDriver.h"
#include "LifecycleTimeline.h"
#include "LogCapture.h"
#include "ManagerTestBase.h"

namespace camcfg::test::lifecycle {

// Installed as liblog's logger for the whole program: every line still goes to
// LogCapture, and the manager's lines are stamped for MergeSteps.
class TimelineRecorder {
public:
    static TimelineRecorder& Get();

    TimelineRecorder();
    void clear();
    void add(int priority, const char* tag, const char* text);
    // Lines and device calls since clear(), in the order they happened.
    std::vector<std::string> steps(int minPriority) const;

private:
    mutable std::mutex m_mutex;
    std::vector<StampedLine> m_lines;
    uint64_t m_since = 0;
};

// The subscription every open and every teardown must pass: type 0x08001000,
// id 0x1000, flags and reserved words zero, all 32 bytes.
::testing::AssertionResult IsRequestSubscription(const DeviceCall& call);

// --- what the manager's steps look like ------------------------------------

// Init up to the device being open and registered with the Looper.
std::vector<std::string> OpenSteps(int fd);
// The rest of a successful Init: the thread started.
std::vector<std::string> StartSteps();
// StopEventLoopThread, with what the ending loop writes while it is joined.
std::vector<std::string> StopSteps(const std::vector<std::string>& loopEnd);
// What a loop that waits in the poll writes when the stop wakes it.
std::vector<std::string> WokenLoopEnd();
// Unregistering and closing the descriptor, the failures as given: the errno
// each step fails with, 0 when it succeeds.
struct CloseFailures {
    int removeFd = 0;
    int unsubscribe = 0;
};
// The line that follows a failure line: "<method>: errno=<number> (<name>)".
std::string ErrnoStep(const std::string& method, int number, const std::string& name);
std::vector<std::string> CloseSteps(int fd, CloseFailures failures = {});
// UnInit with an empty registry: its traces around `inner`.
std::vector<std::string> UnInitSteps(const std::vector<std::string>& inner);

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts);

// --- the fixture -------------------------------------------------------------

// A fresh driver and empty records per test; whatever the test registered is
// unregistered afterwards and the manager is torn down, so the next test in
// the same process finds it idle.
class LifecycleTest : public ManagerTestBase {
protected:
    void SetUp() override;
    void TearDown() override;


    // Clears the driver's records (and its faults and pending events), the
    // log and the timeline.
    static void freshRecords();
    // The manager's lines and the device's calls since freshRecords().
    static std::vector<std::string> steps(int minPriority = ANDROID_LOG_DEBUG) {
        return TimelineRecorder::Get().steps(minPriority);
    }
    // Only INFO and ERROR: the DEBUG lines of the loop come at its own pace.
    static std::vector<std::string> callerSteps() { return steps(ANDROID_LOG_INFO); }

    static bool waitForLine(int priority, const std::string& text) {
        return log().waitFor(LogLine{priority, kManagerTag, text});
    }
    // How often the manager wrote the line since freshRecords().
    static size_t countLine(int priority, const std::string& text);

    // Init(), which must open the device and start the loop, then waits until
    // the loop waits for the device and clears the records. The descriptor is
    // in deviceFd().
    void startServing();
    int deviceFd() const { return m_deviceFd; }
    // The descriptor that the last Open record handed out.
    static int openedFd();

    // Posts a request and waits until it has been acknowledged and the loop
    // waits again.
    void serveOneRequest();


private:
    int m_deviceFd = -1;
};

// Run() called directly, as a client may, on a thread of its own; its result.
// A Run that polls after all would wait for good: past the wait bound it
// fails the test, sets the stop request and wakes the Looper of the calling
// thread (the one an Init from that thread gave the manager) until Run
// returns.
int32_t RunOnAThread(CamCfgDevManager& manager);

// --- programs that end while the manager serves ------------------------------

using ChildRun = ProgramRun;

// Runs lifecycle_exit_child with the scenario and collects its steps, a line each.
ChildRun RunExitChild(const std::string& scenario);

}  // namespace camcfg::test::lifecycle
