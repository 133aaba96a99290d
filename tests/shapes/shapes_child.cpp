// One run of a process shape in which a client's ordinary calls once made the
// library hang or spin: stopping the loop while callbacks wait for each other,
// exit() from a callback, fork() while locks are held. lifecycle_shapes_test
// runs it under a time limit and reads what it prints.
//
//   lifecycle_shapes_child <shape>
//
// Each shape prints its outcome on stdout, one line each: the manager's and
// the server's lines that the test checks ("M <text>", "S <text>"), and the
// shape's own ("cycle ok", "forks 100 stuck 0", ...). Exit codes: 0 as the
// shape ends, 2 for a bad command line, 3 when the manager could not be
// brought up, 4 when a step the shape waits for never came.
#include <android/log.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CamCfgDevManager.h"
#include "CameraCfgServer.h"
#include "CountedCopies.h"
#include "FakeDriver.h"
#include "Immortal.h"
#include "Latch.h"
#include "RequestEvent.h"
#include "ThreadState.h"

namespace {

using camcfg::test::FakeDriver;
using camcfg::test::Immortal;
using camcfg::test::Latch;

constexpr int kBadUsage = 2;
constexpr int kNotServing = 3;
constexpr int kNeverCame = 4;

constexpr auto kOtherKind = static_cast<_tag_qvcam_cfgreq2dev_kind>(0x1003);

CamCfgDevManager& Manager() {
    return CamCfgDevManager::GetInstance();
}

CameraCfgServer& Server() {
    return CameraCfgServer::GetInstance();
}

void Print(const std::string& text) {
    const std::string line = text + "\n";
    // One write per line, so lines from several threads never mix.
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

// What the log sink does besides printing. Set before the library logs from
// other threads; read by every logging thread.
std::atomic<bool> g_print{true};
// Opened when the manager writes this line.
std::atomic<const char*> g_watchedLine{nullptr};
std::atomic<Latch*> g_watchLatch{nullptr};
// The thread whose line the sink holds up (a slow log sink, or a preempted
// thread), the line, and for how long.
std::atomic<pid_t> g_slowThread{0};
std::atomic<const char*> g_slowLine{nullptr};
constexpr auto kSlowHold = std::chrono::milliseconds(600);
Latch& SlowEntered() {
    static Immortal<Latch> latch;
    return latch.get();
}

void Sink(const __android_logger_data* data, const char* message) {
    if (data->tag == nullptr || message == nullptr) return;
    const bool manager = std::strcmp(data->tag, "CamCfgDevManager") == 0;
    if (!manager && std::strcmp(data->tag, "CamCfgServer") != 0) return;
    if (g_print.load() && data->priority >= ANDROID_LOG_INFO)
        Print((manager ? "M " : "S ") + std::string(message));
    const char* watched = g_watchedLine.load();
    if (manager && watched != nullptr && std::strcmp(message, watched) == 0)
        g_watchLatch.load()->open();
    const char* slow = g_slowLine.load();
    if (manager && g_slowThread.load() == ::gettid() && slow != nullptr &&
        std::strcmp(message, slow) == 0) {
        SlowEntered().open();
        std::this_thread::sleep_for(kSlowHold);
    }
}

// The calling thread's next `line` is held up in the sink.
void HoldUpLine(const char* line) {
    g_slowLine.store(line);
    g_slowThread.store(::gettid());
}

void OpenOnLine(const char* line, Latch& latch) {
    g_watchLatch.store(&latch);
    g_watchedLine.store(line);
}

bool StartServing() {
    return Manager().Init() == 0 && FakeDriver().waitIdle();
}

void Post(int32_t kind, uint8_t seed) {
    FakeDriver().postRequest(camcfg::test::PatternedRequest(kind, seed));
}

// The latches of one round of a shape; never freed, since a thread of a shape
// that hangs may still hold them.
struct Steps {
    Latch dtofRunning;
    Latch unregistered;
    Latch stopping;
    Latch replacing;
    Latch callbackRunning;
};

Steps& NewSteps() {
    static Immortal<Steps> rounds[64];
    static std::atomic<int> next{0};
    return rounds[next.fetch_add(1) % 64].get();
}

// A one-shot client unregisters itself, then sets the DTOF callback, which
// waits for the DTOF callback running on another thread; that one calls a
// manager registration. Meanwhile the loop is stopped (UnInit, or the
// teardown at exit). Returns the thread that runs the DTOF notification.
std::thread ChainWhileStopping(Steps& steps) {
    Server().RegisterDTofstatusCb([&steps](uint32_t) {
        steps.dtofRunning.open();
        steps.stopping.wait();
        Manager().RegisterClient(kOtherKind, [](uint32_t) {});
    });
    Manager().RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS, [&steps](uint32_t) {
        Manager().UnRegisterClient(CFGREQ2DEV_KIND_CAM_STATUS);
        steps.unregistered.open();
        steps.stopping.wait();
        Server().RegisterDTofstatusCb([](uint32_t) {});
    });
    std::thread notifier([] { Server().NotifyDTOFMessage(1); });
    steps.dtofRunning.wait();
    Post(CFGREQ2DEV_KIND_CAM_STATUS, 1);
    steps.unregistered.wait();
    OpenOnLine("StopEventLoopThread: enter", steps.stopping);
    return notifier;
}

int UnInitWhileCallbacksWait() {
    constexpr int kCycles = 5;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        if (!StartServing()) return kNotServing;
        Steps& steps = NewSteps();
        std::thread notifier = ChainWhileStopping(steps);
        Manager().UnInit();
        notifier.join();
        Print(FakeDriver().isOpen() ? "cycle: device left open" : "cycle: device closed");
        Manager().UnRegisterClient(kOtherKind);
    }
    return 0;
}

int ExitWhileCallbacksWait() {
    // Built first, so torn down last: the manager's teardown is the one that
    // comes while the callbacks wait.
    Server();
    if (!StartServing()) return kNotServing;
    ChainWhileStopping(NewSteps()).detach();
    return 0;
}

// At exit a client callback hands work to a worker thread and waits for it;
// the worker unregisters another client.
int ExitWhileACallbackWaitsForAWorker() {
    Manager().RegisterClient(kOtherKind, [](uint32_t) {});
    static Immortal<Latch> handedOver;
    static Immortal<Latch> workDone;
    Steps& steps = NewSteps();
    std::thread([] {
        handedOver.get().wait();
        Manager().UnRegisterClient(kOtherKind);
        workDone.get().open();
    }).detach();
    Manager().RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS, [&steps](uint32_t) {
        steps.callbackRunning.open();
        steps.stopping.wait();
        handedOver.get().open();
        workDone.get().wait();
    });
    if (!StartServing()) return kNotServing;
    Post(CFGREQ2DEV_KIND_CAM_STATUS, 2);
    if (!steps.callbackRunning.wait()) return kNeverCame;
    OpenOnLine("StopEventLoopThread: enter", steps.stopping);
    return 0;
}

// A DTOF callback ends the process while a loop callback replaces that very
// DTOF callable.
int ExitInADtofCallbackWhileItIsReplaced() {
    Steps& steps = NewSteps();
    Server().RegisterDTofstatusCb([&steps](uint32_t) {
        steps.dtofRunning.open();
        steps.replacing.wait();
        std::exit(0);
    });
    Manager().RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS, [&steps](uint32_t) {
        steps.dtofRunning.wait();
        steps.replacing.open();
        Server().RegisterDTofstatusCb([](uint32_t) {});
    });
    if (!StartServing()) return kNotServing;
    std::thread([] { Server().NotifyDTOFMessage(1); }).detach();
    Post(CFGREQ2DEV_KIND_CAM_STATUS, 3);
    std::this_thread::sleep_for(camcfg::test::kWaitBound);
    return kNeverCame;
}

// --- fork ----------------------------------------------------------------------

constexpr int kForks = 100;
// A child stuck this long is stuck; after this many, the shape stops forking.
constexpr auto kChildLimit = std::chrono::seconds(2);
constexpr int kStuckEnough = 5;

// Waits for the child, killing it when it outlives the limit. True when it
// exited with `expected`.
bool Reap(pid_t child, int expected) {
    const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == expected;
}

// Forks until kForks children ran or kStuckEnough were stuck; each child runs
// `inChild` and exits with its result. Prints the count.
template <typename Fn>
void ForkMany(const char* what, Fn inChild, int count = kForks) {
    int forks = 0;
    int stuck = 0;
    for (; forks < count && stuck < kStuckEnough; ++forks) {
        const pid_t child = ::fork();
        if (child < 0) break;
        if (child == 0) {
            g_print.store(false);
            ::_exit(inChild());
        }
        if (!Reap(child, 0)) ++stuck;
    }
    Print(std::string(what) + ": " + std::to_string(stuck) + " of " + std::to_string(forks) +
          " children stuck");
}

// A thread that repeats `op` until the shape ends.
class Repeater {
  public:
    template <typename Fn>
    explicit Repeater(Fn op)
        : m_thread([this, op] {
              while (!m_stop.load()) op();
          }) {}
    ~Repeater() {
        m_stop.store(true);
        m_thread.join();
    }

  private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The child of a fork inside a loop callback, while another thread of the
// parent is inside UnRegisterClient (its enter line held up in the log sink):
// it registers, or ends with exit().
int ForkInACallback(bool exits) {
    if (!StartServing()) return kNotServing;
    std::thread remover([] {
        HoldUpLine("UnRegisterClient: enter");
        Manager().UnRegisterClient(kOtherKind);
    });
    Steps& steps = NewSteps();
    Manager().RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS, [&steps, exits](uint32_t) {
        SlowEntered().wait();
        // A child's exit is slow under the sanitizers (their own teardown):
        // fewer of them.
        const int forks = exits ? kForks / 5 : kForks;
        ForkMany(
            exits ? "exit" : "register",
            [exits] {
                if (exits) std::exit(0);
                Manager().RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS, [](uint32_t) {});
                Manager().UnRegisterClient(CFGREQ2DEV_KIND_CAM_STATUS);
                Server().RegisterDTofstatusCb([](uint32_t) {});
                Server().NotifyDTOFMessage(1);
                return 0;
            },
            forks);
        steps.callbackRunning.open();
    });
    Post(CFGREQ2DEV_KIND_CAM_STATUS, 4);
    // The forks take a while under the sanitizers.
    bool ran = false;
    for (int bound = 0; bound < 10 && !ran; ++bound) ran = steps.callbackRunning.wait();
    remover.join();
    return ran ? 0 : kNeverCame;
}

int ForkInACallbackThenRegister() {
    return ForkInACallback(false);
}

int ForkInACallbackThenExit() {
    return ForkInACallback(true);
}

// Forks while other threads are inside the library's calls; each child then
// makes the call that takes the same lock.
int ForkWhileOthersCall() {
    // Built before any thread runs: a fork while another thread builds a
    // singleton is not a shape of these.
    Server();
    if (!StartServing()) return kNotServing;
    {
        Repeater unregister([] { Manager().UnRegisterClient(kOtherKind); });
        ForkMany("UnRegisterClient", [] {
            Manager().UnRegisterClient(kOtherKind);
            return 0;
        });
    }
    {
        Repeater setStatus([] { Server().SetDTOStatus(1); });
        ForkMany("SetDTOStatus", [] {
            Server().SetDTOStatus(2);
            return Server().GetDTOStatus() == 2 ? 0 : 1;
        });
    }
    {
        Server().RegisterDTofstatusCb([](uint32_t) {});
        Repeater notify([] { Server().NotifyDTOFMessage(1); });
        ForkMany("NotifyDTOFMessage", [] {
            Server().RegisterDTofstatusCb([](uint32_t) {});
            return 0;
        });
    }
    {
        // Already initialised: each Init only takes its lock and refuses.
        Repeater init([] { Manager().Init(); });
        ForkMany("Init", [] { return Manager().Init(); });
    }
    {
        Manager().RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS, [](uint32_t) {});
        Repeater post([] {
            Post(CFGREQ2DEV_KIND_CAM_STATUS, 5);
            FakeDriver().waitIdle();
        });
        // The lookup holds its lock briefly: more forks.
        ForkMany(
            "serving",
            [] {
                Manager().RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS, [](uint32_t) {});
                return 0;
            },
            6 * kForks);
    }
    return 0;
}

// A child forked while a parent thread waits in a removal of the callable
// that the forking thread runs: once that call returns in the child, the
// child destroys the callable. Prints how many children kept it.
int ForkWhileARemovalWaits() {
    using camcfg::test::Counted;
    constexpr int kRounds = 25;
    const pid_t parent = ::getpid();
    int kept = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto live = std::make_shared<std::atomic<int>>(0);
        Steps& steps = NewSteps();
        std::atomic<pid_t> child{-1};
        Server().RegisterDTofstatusCb([&steps, &child, counted = Counted(live)](uint32_t) {
            steps.dtofRunning.open();
            steps.replacing.wait();
            const pid_t pid = ::fork();
            if (pid == 0) g_print.store(false);
            child.store(pid);
        });
        std::thread notifier([&] {
            Server().NotifyDTOFMessage(1);
            if (::getpid() == parent) return;
            // Takes out whatever the slot still holds; what it no longer holds
            // must be gone by now.
            Server().RegisterDTofstatusCb([](uint32_t) {});
            ::_exit(live->load() == 0 ? 0 : 1);
        });
        steps.dtofRunning.wait();
        std::atomic<pid_t> replacerTid{0};
        std::atomic<bool> replaced{false};
        std::thread replacer([&] {
            replacerTid.store(::gettid());
            Server().RegisterDTofstatusCb([](uint32_t) {});
            replaced.store(true);
        });
        while (replacerTid.load() == 0) std::this_thread::yield();
        const bool waits = camcfg::test::SleepsWithoutReturning(replacerTid.load(), replaced);
        steps.replacing.open();
        notifier.join();
        replacer.join();
        if (!waits) return kNeverCame;
        if (child.load() <= 0 || !Reap(child.load(), 0)) ++kept;
    }
    Print("removal: " + std::to_string(kept) + " of " + std::to_string(kRounds) +
          " children did not destroy the callable");
    return 0;
}

// --- contention ----------------------------------------------------------------

// The event-loop thread's CPU time so far, in ns, from /proc.
long long LoopCpuNs() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    long long ns = -1;
    while (dirent* entry = ::readdir(tasks)) {
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(dir + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "camcfg-loop") continue;
        std::ifstream schedstat(dir + "/schedstat");
        schedstat >> ns;
        break;
    }
    ::closedir(tasks);
    return ns;
}

// A loop callback calls Init while another client thread's Init holds the
// lifecycle a while (its log line is slow): the loop sleeps until it may go on.
int InitWhileTheLifecycleIsHeld() {
    if (!StartServing()) return kNotServing;
    Steps& steps = NewSteps();
    std::atomic<long long> cpuNs{-1};
    std::atomic<long long> heldNs{0};
    Manager().RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS, [&](uint32_t) {
        SlowEntered().wait();
        const long long before = LoopCpuNs();
        const auto start = std::chrono::steady_clock::now();
        Manager().Init();
        heldNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count());
        cpuNs.store(LoopCpuNs() - before);
        steps.callbackRunning.open();
    });
    std::thread holder([] {
        HoldUpLine("Init: CamCfgDevManager has already init!");
        Manager().Init();
    });
    Post(CFGREQ2DEV_KIND_CAM_STATUS, 6);
    const bool ran = steps.callbackRunning.wait();
    holder.join();
    if (!ran) return kNeverCame;
    // Per second the Init waited: what the loop used while it waited.
    const long long perSecondUs = heldNs.load() > 0 ? cpuNs.load() * 1000000 / heldNs.load() : -1;
    Print("waited ms: " + std::to_string(heldNs.load() / 1000000));
    Print("loop cpu us per second waited: " + std::to_string(perSecondUs));
    return 0;
}

// Many threads run a DTOF callback that takes a millisecond while two threads
// replace it in a loop. Each replacement waits for the calls of the callable
// it replaced: it sleeps for that wait once, not once for every call of any
// replaced callable that returns meanwhile. Prints how often the replacers
// slept (voluntary context switches: their waits, and the locks they waited
// for) and how many replacements they made.
int ReplaceWhileManyDtofCallsRun() {
    constexpr int kNotifiers = 32;
    constexpr int kReplacers = 2;
    constexpr int kReplacements = 200;
    g_print.store(false);
    const auto slow = [](uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    Server().RegisterDTofstatusCb(slow);
    std::atomic<bool> stop{false};
    std::atomic<int> notifying{0};
    std::vector<std::thread> notifiers;
    for (int i = 0; i < kNotifiers; ++i) {
        notifiers.emplace_back([&] {
            notifying.fetch_add(1);
            while (!stop.load()) Server().NotifyDTOFMessage(1);
        });
    }
    while (notifying.load() != kNotifiers) std::this_thread::yield();
    std::atomic<long> sleeps{0};
    std::vector<std::thread> replacers;
    for (int i = 0; i < kReplacers; ++i) {
        replacers.emplace_back([&] {
            rusage before{};
            ::getrusage(RUSAGE_THREAD, &before);
            for (int n = 0; n < kReplacements; ++n) Server().RegisterDTofstatusCb(slow);
            rusage after{};
            ::getrusage(RUSAGE_THREAD, &after);
            sleeps.fetch_add(after.ru_nvcsw - before.ru_nvcsw);
        });
    }
    for (std::thread& replacer : replacers) replacer.join();
    stop.store(true);
    for (std::thread& notifier : notifiers) notifier.join();
    Print("replacements: " + std::to_string(kReplacers * kReplacements));
    Print("replacer sleeps: " + std::to_string(sleeps.load()));
    return 0;
}

struct Shape {
    const char* name;
    int (*run)();
};

constexpr Shape kShapes[] = {
    {"uninit-while-callbacks-wait", UnInitWhileCallbacksWait},
    {"exit-while-callbacks-wait", ExitWhileCallbacksWait},
    {"exit-while-a-callback-waits-for-a-worker", ExitWhileACallbackWaitsForAWorker},
    {"exit-in-a-dtof-callback-while-it-is-replaced", ExitInADtofCallbackWhileItIsReplaced},
    {"fork-in-a-callback-then-register", ForkInACallbackThenRegister},
    {"fork-in-a-callback-then-exit", ForkInACallbackThenExit},
    {"fork-while-others-call", ForkWhileOthersCall},
    {"fork-while-a-removal-waits", ForkWhileARemovalWaits},
    {"init-while-the-lifecycle-is-held", InitWhileTheLifecycleIsHeld},
    {"replace-while-many-dtof-calls-run", ReplaceWhileManyDtofCallsRun},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return kBadUsage;
    for (const Shape& shape : kShapes) {
        if (std::strcmp(argv[1], shape.name) != 0) continue;
        __android_log_set_logger(Sink);
        FakeDriver().reset();
        FakeDriver().setRecording(false);
        return shape.run();
    }
    return kBadUsage;
}
