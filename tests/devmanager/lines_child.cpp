// A client process whose log sink does client work inside the library's
// lines; the scenario is named on the command line:
//
//   lines_child fork-on-every-line
//   lines_child read-status-in-its-trace
//   lines_child set-status-in-its-trace
//   lines_child <registration case>      (lines_child_registry.cpp)
//
// See LinesChild.h for what it prints and its exit codes.
#include <unistd.h>

#include <cstring>

#include "CfgDevProtocol.h"
#include "FakeDriver.h"
#include "LinesChild.h"
#include "StatusReply.h"

namespace camcfg::test::lines {

void Print(const std::string& text) {
    const std::string line = text + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

std::string LibraryLine(const __android_logger_data* data, const char* message) {
    if (data->tag == nullptr || message == nullptr) return {};
    if (std::strcmp(data->tag, "CamCfgDevManager") == 0) return std::string("M ") + message;
    if (std::strcmp(data->tag, "CamCfgServer") == 0) return std::string("S ") + message;
    return {};
}

bool OnMainThread() {
    return ::gettid() == ::getpid();
}

const char* ThreadLabel() {
    return OnMainThread() ? "main" : "other";
}

int Check(bool ok, const char* what) {
    if (ok) return 0;
    Print(std::string("step failed: ") + what);
    return kStepFailed;
}

void ScriptStatusReplies() {
    FakeDriver().setStatusReply(CFGDEV_IOC_GET_CAM_STATUS,
                                StatusReply::Of(std::to_string(kCamStatus)));
    FakeDriver().setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS,
                                StatusReply::Of(std::to_string(kCsiPhyStatus)));
}

bool StartServing() {
    return Manager().Init() == 0 && FakeDriver().waitIdle();
}

}  // namespace camcfg::test::lines

int main(int argc, char** argv) {
    using namespace camcfg::test::lines;
    if (argc != 2) return kBadUsage;
    // Every line reaches the sink, DEBUG included (on a host liblog drops
    // those by default).
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    camcfg::test::FakeDriver().reset();
    camcfg::test::FakeDriver().setRecording(false);
    ScriptStatusReplies();
    const std::string scenario = argv[1];
    if (scenario == "fork-on-every-line") return ForkOnEveryLine();
    if (scenario == "read-status-in-its-trace") return ReadStatusInItsTrace();
    if (scenario == "set-status-in-its-trace") return SetStatusInItsTrace();
    return RegistrationInALine(scenario);
}
