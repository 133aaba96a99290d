// libcamcfgdemodriver.so: the driver's side of the demo, preloaded into the
// demo client together with the fake driver (libfakecfgdriver.so).
//
// At load it takes over the process's Android log and starts the session
// thread. Once the client has brought the library up, the thread plays the
// steps of SessionSteps.cpp one at a time, waiting after each until the
// library's event loop is idle again, and prints what each step showed. Then it
// stops the client the way a service is stopped, with SIGTERM. At process exit,
// after the library's own destructors have logged, the whole log is printed.
//
// Every wait is bounded, and every wait gives up as soon as the process starts
// to exit, so the session can never keep the demo from ending.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "CameraCfgServer.h"
#include "FakeDriver.h"
#include "Immortal.h"
#include "SessionLog.h"
#include "SessionSteps.h"
#include "WaitBound.h"

namespace camcfg::demo {
namespace {

using test::FakeDriver;

// How long one wait blocks before the session checks whether to give up.
constexpr std::chrono::milliseconds kSlice{50};

// Blocks SIGTERM and SIGINT on the creating thread while it lives, so that a
// thread started meanwhile never takes the signals meant for the client.
class StopSignalsBlocked {
public:
    StopSignalsBlocked() {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stop, &m_previous);
    }
    ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
    sigset_t m_previous;
};

class Session {
public:
    static Session& Get() {
        // Never destroyed: the exit handlers use it after the static destructors.
        static test::Immortal<Session> session;
        return session.get();
    }

    void start() {
        StopSignalsBlocked blocked;
        m_thread = std::thread([this] { run(); });
    }

    // Gives up whatever the session is waiting for and waits for it to end.
    // Called from the exit handlers on the exiting thread.
    void stop() {
        m_giveUp.store(true);
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void run();
    bool playStep(size_t number, const std::vector<SessionStep>& steps);

    // Asks `ready(kSlice)` until it says yes, the bound is over or the process exits.
    template <typename Ready>
    bool waitUntil(Ready ready) {
        const auto deadline = std::chrono::steady_clock::now() + test::kWaitBound;
        while (!m_giveUp.load()) {
            if (ready(kSlice)) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
        }
        return false;
    }

    std::atomic<bool> m_giveUp{false};
    std::thread m_thread;
};

void Print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

void StopSession() {
    Session::Get().stop();
}

void EndOfProcess() {
    StopSession();
    Print("\nThe demo process's Android log, as `adb logcat -v threadtime` shows it on a device:\n");
    SessionLog::Get().print(stdout);
    std::fflush(stdout);
}

uint64_t LastCallSeq() {
    const std::vector<test::DeviceCall> calls = FakeDriver().calls();
    return calls.empty() ? 0 : calls.back().seq;
}

std::vector<test::DeviceCall> IoctlsAfter(uint64_t seq) {
    std::vector<test::DeviceCall> ioctls;
    for (const test::DeviceCall& call : FakeDriver().calls()) {
        if (call.seq > seq && call.kind == test::CallKind::Ioctl) ioctls.push_back(call);
    }
    return ioctls;
}

std::vector<std::string> ClientLinesSince(size_t first) {
    std::vector<std::string> texts;
    for (const SessionLogLine& line : SessionLog::Get().since(first)) {
        if (line.tag == "CamCfgDemo") texts.push_back(line.text);
    }
    return texts;
}

void Session::run() {
    SessionLog& log = SessionLog::Get();
    const bool subscribed = waitUntil([](std::chrono::milliseconds slice) {
        return FakeDriver().waitForIoctl(VIDIOC_SUBSCRIBE_EVENT, slice).has_value();
    });
    // The client is up once the server's Init() has registered its callable
    // with the manager; a request posted before that would find no client.
    const bool clientUp = subscribed && waitUntil([&log](std::chrono::milliseconds slice) {
        return log.waitFor(0, "CamCfgServer", "Init: leav", slice);
    });
    if (!clientUp) {
        Print(m_giveUp.load() ? "CamCfgDemo ended before it had brought libcamcfgserver up; no steps played.\n"
                              : "CamCfgDemo did not bring libcamcfgserver up on /dev/video251 in time; "
                                "no steps played.\n");
    } else {
        // Registered after the library's singletons, so it runs before their
        // destructors: a client that exits early must not leave the session
        // calling into a destroyed server.
        std::atexit(StopSession);
        const std::vector<SessionStep> steps = DemoSteps();
        Print("CamCfgDemo is up; the simulated driver behind /dev/video251 plays " + std::to_string(steps.size()) +
              " steps, one at a time.\n" + ReportHeader(steps));
        for (size_t number = 1; number <= steps.size() && !m_giveUp.load(); ++number) {
            if (!playStep(number, steps)) {
                Print("The session stops here.\n");
                break;
            }
        }
    }
    // A client that is exiting already needs no signal.
    if (m_giveUp.load()) return;
    Print("Session over: SIGTERM to CamCfgDemo (pid " + std::to_string(getpid()) + "), which uninitialises the library.\n");
    kill(getpid(), SIGTERM);
}

bool Session::playStep(size_t number, const std::vector<SessionStep>& steps) {
    const SessionStep& step = steps[number - 1];
    const uint64_t before = LastCallSeq();
    const size_t firstLine = SessionLog::Get().size();
    StepRecord record;
    CameraCfgServer& server = CameraCfgServer::GetInstance();
    switch (step.action) {
        case StepAction::PostEvent:
            if (step.statusRequest != 0) FakeDriver().setStatusReply(step.statusRequest, step.reply);
            FakeDriver().postRequest(step.request);
            break;
        case StepAction::SetDtofStatus:
            server.SetDTOStatus(step.value);
            record.dtofStatusRead = server.GetDTOStatus();
            break;
        case StepAction::NotifyDtofMessage:
            server.NotifyDTOFMessage(step.value);
            break;
    }
    record.completed = waitUntil([](std::chrono::milliseconds slice) { return FakeDriver().waitIdle(slice); });
    record.ioctls = IoctlsAfter(before);
    record.clientLines = ClientLinesSince(firstLine);
    Print(ReportLine(number, steps, record));
    return record.completed;
}

// Runs when the preloaded library is loaded, before the client's main().
__attribute__((constructor)) void StartDemoSession() {
    SessionLog::Get().install();
    // Registered before anything of the client or the library, so it runs last.
    std::atexit(EndOfProcess);
    Session::Get().start();
}

}  // namespace
}  // namespace camcfg::demo
