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
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "CamCfgDevManager.h"
#include "CameraCfgServer.h"
#include "CfgDevProtocol.h"
#include "FakeDriver.h"
#include "Immortal.h"
#include "Latch.h"
#include "LifecycleTimeline.h"
#include "RequestEvent.h"

namespace {

using camcfg::test::FakeDriver;
using camcfg::test::Immortal;
using camcfg::test::Latch;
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
        if (tag == nullptr) return;
        const bool server = std::strcmp(tag, kServerTag) == 0;
        if (!server && std::strcmp(tag, kManagerTag) != 0) return;
        const std::string step =
                LineStep(priority, (server ? kServerPrefix : "") + std::string(text != nullptr ? text : ""));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The library logs after a call returns: what the driver recorded
            // by now came first.
            printNewCalls();
            print(step);
        }
        if (m_onStep) m_onStep(step);
    }

    // Runs on the logging thread after each step is printed; set before the
    // library logs from more than one thread.
    void onStep(std::function<void(const std::string&)> action) { m_onStep = std::move(action); }

    // A step of the scenario's own, such as a client callback's call.
    void note(const char* text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        printNewCalls();
        print(text);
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
    std::function<void(const std::string&)> m_onStep;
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

CameraCfgServer& Server() {
    return CameraCfgServer::GetInstance();
}

// A client's service object held in a global: built before main, so destroyed
// after the library's singletons, and its destructor still calls the library.
class GlobalService {
public:
    ~GlobalService() {
        if (m_atExit != nullptr) m_atExit();
    }
    void callAtExit(void (*call)()) { m_atExit = call; }

private:
    void (*m_atExit)() = nullptr;
};

GlobalService g_service;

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

// The usual service destructor: it shuts the library down.
int UnInitFromAGlobalDestructor() {
    g_service.callAtExit([] {
        StepPrinter::Get().note("global destructor");
        Server().UnInit();
    });
    return Server().Init() == 0 && FakeDriver().waitIdle() ? 0 : kNotServing;
}

// Every other exported call of the manager, late.
int ManagerCallsFromAGlobalDestructor() {
    g_service.callAtExit([] {
        StepPrinter::Get().note("global destructor");
        CamCfgDevManager& manager = Manager();
        manager.Init();
        manager.RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS, [](uint32_t) {});
        manager.OpenDevice();
        manager.StartEventLoopThread();
        manager.UnRegisterClient(CFGREQ2DEV_KIND_CAM_STATUS);
        manager.UnInit();
    });
    return StartServing() ? 0 : kNotServing;
}

// Runs between the server's teardown and the manager's.
void PostCsiPhyStatusRequestAtExit() {
    StepPrinter::Get().note("request at exit");
    FakeDriver().postRequest(camcfg::test::PatternedRequest(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 2));
    FakeDriver().waitForRequests(CFGDEV_IOC_ACK_REQ, 1);
    FakeDriver().waitIdle();
}

// A client that takes the manager first has the server torn down first at
// exit, while the manager still serves.
int ManagerBuiltBeforeTheServer() {
    Manager();
    std::atexit(PostCsiPhyStatusRequestAtExit);
    Server().RegisterCsiPhyStatusCb([](uint32_t, uint32_t) { StepPrinter::Get().note("CSI PHY status callback"); });
    return Server().Init() == 0 && FakeDriver().waitIdle() ? 0 : kNotServing;
}

// A daemon that blocks SIGTERM once the library is up and reads it from a
// signalfd; the signal, sent to the process, must reach the daemon.
int SigtermToADaemon() {
    if (!StartServing()) return kNotServing;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    const int signals = ::signalfd(-1, &term, SFD_CLOEXEC);
    ::kill(::getpid(), SIGTERM);
    pollfd ready{signals, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(camcfg::test::kWaitBound.count())) != 1) return kCallbackNeverRan;
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof(info)) != sizeof(info) || info.ssi_signo != SIGTERM) {
        return kCallbackNeverRan;
    }
    StepPrinter::Get().note("daemon read SIGTERM");
    ::close(signals);
    return 0;
}

// Opened by the step that the scenario waits for; never destroyed, since
// threads may still use them while the process exits.
Latch& StepLatch(int which) {
    static Immortal<Latch> latches[3];
    return latches[which].get();
}

// The exit teardown comes while another thread's UnInit waits for the event
// loop, whose client callback still runs: the teardown waits for neither, and
// leaves the work to that UnInit instead of tearing down beside it.
int ExitWhileUnInitJoins() {
    StepPrinter::Get().onStep([](const std::string& step) {
        if (step == Info("StopEventLoopThread: enter")) StepLatch(0).open();
        // The exit teardown has left the work to the UnInit: let the callback
        // return.
        if (step == Info("UnInitInner: a teardown under way on another thread finishes without this one at exit"))
            StepLatch(1).open();
    });
    static std::atomic<bool> called{false};
    Manager().RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS, [](uint32_t) {
        if (called.exchange(true)) return;
        // Its own call: this returns at once, and the registry is empty.
        Manager().UnRegisterClient(CFGREQ2DEV_KIND_CAM_STATUS);
        StepPrinter::Get().note("callback waits");
        StepLatch(2).open();
        StepLatch(1).wait();
    });
    if (!StartServing()) return kNotServing;
    FakeDriver().postRequest(camcfg::test::PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 3));
    if (!StepLatch(2).wait()) return kCallbackNeverRan;
    std::thread([] { Manager().UnInit(); }).detach();
    return StepLatch(0).wait() ? 0 : kCallbackNeverRan;
}

// Threads keep calling both singletons while the process exits: every call
// either completes before the teardown or is refused after it.
int ExitWhileThreadsCall() {
    FakeDriver().setRecording(false);
    if (!StartServing()) return kNotServing;
    static std::atomic<int> rounds[3];
    std::thread([] {
        for (;; rounds[0].fetch_add(1)) {
            Manager().RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS, [](uint32_t) {});
            Manager().UnRegisterClient(CFGREQ2DEV_KIND_CAM_STATUS);
        }
    }).detach();
    std::thread([] {
        for (;; rounds[1].fetch_add(1)) {
            Server().Init();
            Server().UnInit();
        }
    }).detach();
    std::thread([] {
        for (;; rounds[2].fetch_add(1)) {
            Server().RegisterDTofstatusCb([](uint32_t) {});
            Server().NotifyDTOFMessage(1);
        }
    }).detach();
    for (const auto& round : rounds) {
        while (round.load() < 20) std::this_thread::yield();
    }
    return 0;
}

// Both server callbacks set and notified after the teardown at exit: nothing
// is stored and nothing called.
int ServerCallsFromAGlobalDestructor() {
    g_service.callAtExit([] {
        StepPrinter::Get().note("global destructor");
        Server().RegisterCsiPhyStatusCb([](uint32_t, uint32_t) { StepPrinter::Get().note("CSI PHY status callback"); });
        Server().notifyMessage(3);
        Server().RegisterDTofstatusCb([](uint32_t) { StepPrinter::Get().note("DTOF callback"); });
        Server().NotifyDTOFMessage(4);
    });
    return Server().Init() == 0 && FakeDriver().waitIdle() ? 0 : kNotServing;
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
        {"uninit-from-global-destructor", UnInitFromAGlobalDestructor},
        {"manager-calls-from-global-destructor", ManagerCallsFromAGlobalDestructor},
        {"manager-built-before-server", ManagerBuiltBeforeTheServer},
        {"sigterm-to-daemon", SigtermToADaemon},
        {"exit-while-uninit-joins", ExitWhileUnInitJoins},
        {"exit-while-threads-call", ExitWhileThreadsCall},
        {"server-calls-from-global-destructor", ServerCallsFromAGlobalDestructor},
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
