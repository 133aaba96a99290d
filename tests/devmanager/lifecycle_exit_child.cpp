// A client process that brings the manager up against the fake driver and then
// ends while the manager serves, the way the scenario named on the command
// line says. The lifecycle tests run it and read its output: every line the
// manager logs and every call the device sees, one step a line on stdout, in
// the order they happened (formats in LifecycleTimeline.h), down to what the
// manager's destructor does at exit.
//
// Exit codes: 0 as the scenario ends, 2 for a bad command line, 3 when the
// manager could not be brought up, 4 when a callback that should have ended
// the process never ran.
#include <android/log.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "CamCfgDevManager.h"
#include "FakeDriver.h"
#include "Immortal.h"
#include "LifecycleTimeline.h"
#include "RequestEvent.h"

namespace {

using camcfg::test::FakeDriver;
using camcfg::test::Immortal;
using namespace camcfg::test::lifecycle;

constexpr int kBadUsage = 2;
constexpr int kNotServing = 3;
constexpr int kCallbackNeverRan = 4;

// Writes the steps. It and the fake driver are never destroyed: the manager's
// destructor logs, and calls the device, after every ordinary static is gone.
class StepPrinter {
public:
    static StepPrinter& Get() {
        static Immortal<StepPrinter> printer;
        return printer.get();
    }

    void line(int priority, const char* tag, const char* text) {
        if (tag == nullptr || std::strcmp(tag, kManagerTag) != 0) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        // The library logs after a call returns: what the driver recorded by
        // now came first.
        printNewCalls();
        print(LineStep(priority, text != nullptr ? text : ""));
    }

    void flush() {
        std::lock_guard<std::mutex> lock(m_mutex);
        printNewCalls();
    }

private:
    void printNewCalls() {
        for (const camcfg::test::DeviceCall& call : FakeDriver().calls()) {
            if (call.seq <= m_printed) continue;
            print(CallStep(call));
            m_printed = call.seq;
        }
    }

    static void print(std::string step) {
        step += '\n';
        for (size_t done = 0; done < step.size();) {
            const ssize_t written = ::write(STDOUT_FILENO, step.data() + done, step.size() - done);
            if (written <= 0) return;
            done += static_cast<size_t>(written);
        }
    }

    std::mutex m_mutex;
    uint64_t m_printed = 0;
};

void PrintLine(const __android_logger_data* data, const char* message) {
    StepPrinter::Get().line(data->priority, data->tag, message);
}

void FlushCalls() {
    StepPrinter::Get().flush();
}

CamCfgDevManager& Manager() {
    return CamCfgDevManager::GetInstance();
}

bool StartServing() {
    return Manager().Init() == 0 && FakeDriver().waitIdle();
}

int ExitWhileServing() {
    if (!StartServing()) return kNotServing;
    std::exit(0);
}

int ReturnWhileServing() {
    return StartServing() ? 0 : kNotServing;
}

// The destructor tears down whatever the registry holds.
int ReturnWithClientRegistered() {
    Manager().RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS, [](uint32_t) {});
    return StartServing() ? 0 : kNotServing;
}

// The process ends from inside a client callback, so the destructor runs on
// the event-loop thread itself.
int ExitInCallback() {
    Manager().RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS, [](uint32_t) { std::exit(0); });
    if (!StartServing()) return kNotServing;
    FakeDriver().postRequest(camcfg::test::PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 1));
    // Nothing wakes this wait: the callback ends the process first.
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    never.wait_for(lock, camcfg::test::kWaitBound, [] { return false; });
    return kCallbackNeverRan;
}

struct Scenario {
    const char* name;
    int (*run)();
};

constexpr Scenario kScenarios[] = {
        {"exit-while-serving", ExitWhileServing},
        {"return-while-serving", ReturnWhileServing},
        {"return-with-client", ReturnWithClientRegistered},
        {"exit-in-callback", ExitInCallback},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return kBadUsage;
    for (const Scenario& scenario : kScenarios) {
        if (std::strcmp(argv[1], scenario.name) != 0) continue;
        // On a host liblog drops DEBUG lines unless told otherwise.
        __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
        __android_log_set_logger(PrintLine);
        // Registered before the manager exists, so that it runs after the
        // manager's destructor and prints the calls made after its last line.
        std::atexit(FlushCalls);
        FakeDriver().reset();
        return scenario.run();
    }
    return kBadUsage;
}
