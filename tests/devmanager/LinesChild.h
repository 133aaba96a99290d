// What the scenarios of lines_child share. Each scenario installs a log sink
// that does client work inside the library's own lines (a fork, a DTOF status
// call, a registration) and prints what it saw on stdout, one record a line;
// lines_test runs the child under a time limit, so that a line written under
// a library lock, which makes that work hang, fails the case instead of the
// suite.
#pragma once

#include <android/log.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "CamCfgDevManager.h"
#include "CameraCfgServer.h"
#include "Latch.h"

namespace camcfg::test::lines {

// Exit codes besides 0: a bad command line, a manager that could not be
// brought up, a step whose outcome was not the one the scenario expects (it
// printed "step failed: ...").
constexpr int kBadUsage = 2;
constexpr int kNotServing = 3;
constexpr int kStepFailed = 4;

// The status replies the scenarios give their requests.
constexpr uint32_t kCamStatus = 3;
constexpr uint32_t kCsiPhyStatus = 2;

inline CamCfgDevManager& Manager() {
    return CamCfgDevManager::GetInstance();
}

inline CameraCfgServer& Server() {
    return CameraCfgServer::GetInstance();
}

// One write, so that records of several threads never mix.
void Print(const std::string& text);

// "M <text>" for a line of the manager's tag, "S <text>" for one of the
// server's, empty for any other line.
std::string LibraryLine(const __android_logger_data* data, const char* message);

// "main" on the process's main thread, "other" on any other.
const char* ThreadLabel();
bool OnMainThread();

// Returns kStepFailed after printing "step failed: <what>" when !ok, else 0.
int Check(bool ok, const char* what);

// One call of a client callback, which the scenario waits for.
struct Received {
    std::atomic<uint32_t> value{0};
    std::atomic<bool> ran{false};
    Latch latch;

    void take(uint32_t status) {
        value.store(status);
        ran.store(true);
        latch.open();
    }
};

// The driver answers status requests with kCamStatus and kCsiPhyStatus.
void ScriptStatusReplies();
// Init, and the event loop waiting for the device.
bool StartServing();

// The scenarios; each returns the exit code.
// lines_child_fork.cpp
int ForkOnEveryLine();
// lines_child_status.cpp
int ReadStatusInItsTrace();
int SetStatusInItsTrace();
// lines_child_registry.cpp: the case `name`, kBadUsage when there is none.
int RegistrationInALine(const std::string& name);

}  // namespace camcfg::test::lines
