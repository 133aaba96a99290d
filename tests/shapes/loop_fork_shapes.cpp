// A child of fork() never polls with its copy of the parent's event loop: the
// copy of the loop thread in a child forked inside a loop callback leaves Run
// once the callback returns, and a child that wants to be served starts a
// loop of its own (UnInit, then Init). Meanwhile the parent goes on serving.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "CameraCfgServer.h"
#include "CfgDevProtocol.h"
#include "FakeDriver.h"
#include "Immortal.h"
#include "Latch.h"
#include "ProcessShapes.h"
#include "RequestEvent.h"
#include "ShapeProcess.h"
#include "ThreadState.h"

namespace camcfg::shapes {
namespace {

using camcfg::test::FakeDriver;
using Clock = std::chrono::steady_clock;

constexpr int kParentRequests = 10;
constexpr int kChildRequests = 5;
// A child that ends by itself does so within milliseconds; one that spins or
// hangs is killed after this.
constexpr auto kChildEnds = std::chrono::seconds(5);
// What a child that only returns from the callback may use, per second of its
// life (a second at least): its return and its exit, a few milliseconds, more
// under qemu, which translates the exit's code afresh; a spinning one uses all.
constexpr long long kChildCpuUsPerSecond = 50000;

CameraCfgServer& Server() {
    return CameraCfgServer::GetInstance();
}

// What the child forked inside the callback does before it returns.
enum class InChild { Return, ReInit, StartAThread };

std::atomic<InChild> g_inChild{InChild::Return};
std::atomic<bool> g_forked{false};
std::atomic<pid_t> g_child{-1};
Clock::time_point g_forkedAt;
Latch& Forked() {
    static test::Immortal<Latch> latch;
    return latch.get();
}

size_t g_callsAtFork = 0;

// Registered in the child, so it runs before the library's own teardown: what
// the child did to the device and its poll set after the fork. Every such
// call acts on the parent's open file and epoll set.
void ReportChildAtExit() {
    const std::vector<test::DeviceCall> calls = FakeDriver().calls();
    size_t ioctls = 0;
    size_t dequeues = 0;
    size_t pollSet = 0;
    for (size_t i = g_callsAtFork; i < calls.size(); ++i) {
        const test::DeviceCall& call = calls[i];
        ioctls += call.kind == test::CallKind::Ioctl;
        dequeues += call.kind == test::CallKind::Ioctl && call.request == VIDIOC_DQEVENT;
        pollSet += call.kind == test::CallKind::Watch || call.kind == test::CallKind::Rewatch ||
                   call.kind == test::CallKind::Unwatch;
    }
    Note("child device calls after the fork: " + std::to_string(ioctls) + " ioctls (" +
         std::to_string(dequeues) + " dequeues), " + std::to_string(pollSet) + " poll-set changes");
    Print("child: device calls after the fork: " + std::to_string(calls.size() - g_callsAtFork));
}

// The child's own serving, on a thread it started inside the callback.
void ChildServes(int initResult) {
    Print("child: Init in the callback: " + std::to_string(initResult));
    ServeAndReport("child", CFGREQ2DEV_KIND_CSI_PHY_STATUS, kChildRequests);
    std::exit(0);
}

void ForkHere() {
    const pid_t pid = ::fork();
    if (pid != 0) {
        g_forkedAt = Clock::now();
        g_child.store(pid);
        Forked().open();
        return;
    }
    BecomeChild();
    switch (g_inChild.load()) {
        case InChild::Return:
            FakeDriver().setRecording(true);
            g_callsAtFork = FakeDriver().calls().size();
            std::atexit(ReportChildAtExit);
            break;
        case InChild::ReInit: {
            Server().UnInit();
            const int result = Server().Init();
            std::thread([result] { ChildServes(result); }).detach();
            break;
        }
        case InChild::StartAThread:
            std::thread([] {
                Print("child: a thread started in the callback is named " +
                      test::ThreadName(::gettid()));
                std::exit(0);
            }).detach();
            break;
    }
}

// The first call forks; every later one, in either process, is counted.
void CsiCallback(uint32_t /*status*/, uint32_t /*reserved*/) {
    if (!g_forked.exchange(true)) {
        ForkHere();
        return;
    }
    Callbacks().note();
}

void PrintChildEnd(const ChildEnd& end) {
    Print("child: " + std::string(end.ended ? "ended by itself, " : "did not end by itself, ") +
          Described(end));
}

void UnInitAndReport() {
    Server().UnInit();
    Print(std::string("parent: UnInit returned, device ") +
          (FakeDriver().isOpen() ? "open" : "closed"));
}

bool StartServing() {
    if (Server().Init() != 0) return false;
    Server().RegisterCsiPhyStatusCb(CsiCallback);
    return FakeDriver().waitIdle();
}

// The parent's side: the fork inside the callback, its own requests served
// after it, the child's end, and its UnInit while the child may still run.
int ForkInALoopCallback(InChild inChild) {
    g_inChild.store(inChild);
    if (!StartServing()) return kNotServing;
    FakeDriver().postRequest(test::PatternedRequest(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 0x40));
    if (!Forked().wait()) return kNeverCame;
    const pid_t child = g_child.load();
    if (child < 0) {
        Print("parent: fork failed");
        return 1;
    }
    ServeAndReport("parent", CFGREQ2DEV_KIND_CSI_PHY_STATUS, kParentRequests);
    ChildEnd end = WaitForChild(child, g_forkedAt, kChildEnds, false);
    // The child is left running if it did not end: UnInit must not depend on it.
    UnInitAndReport();
    if (!end.ended) {
        // Killed now if the UnInit's join did not kill it already (it dies
        // with the thread that forked it).
        end = WaitForChild(child, g_forkedAt, std::chrono::milliseconds(0));
        end.ended = false;
    }
    PrintChildEnd(end);
    if (inChild == InChild::Return) {
        Note("child CPU: " + std::to_string(end.cpuUs) + " us in " + std::to_string(end.livedMs) +
             " ms");
        Print(std::string("child: CPU within ") + std::to_string(kChildCpuUsPerSecond / 1000) +
              " ms per second: " + (CpuUsPerSecond(end) <= kChildCpuUsPerSecond ? "yes" : "no"));
    }
    return 0;
}

}  // namespace

int ForkInALoopCallbackChildReturns() {
    return ForkInALoopCallback(InChild::Return);
}

int ForkInALoopCallbackChildReInits() {
    return ForkInALoopCallback(InChild::ReInit);
}

int ForkInALoopCallbackChildStartsAThread() {
    return ForkInALoopCallback(InChild::StartAThread);
}

// Forked from the main thread while the parent is served: the child's Init
// only says it is initialised; UnInit then Init gives it a loop of its own.
int ForkFromAnInitialisedProcessChildReInits() {
    g_forked.store(true);
    if (!StartServing()) return kNotServing;
    const Clock::time_point forkedAt = Clock::now();
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        BecomeChild();
        // Counted against the child's own start: qemu-user has a thread of
        // its own in every process.
        const size_t threads = ThreadCount();
        const int first = Server().Init();
        Print("child: Init: " + std::to_string(first) + ", threads started " +
              std::to_string(ThreadCount() - threads));
        Server().UnInit();
        const int again = Server().Init();
        Print("child: Init after UnInit: " + std::to_string(again));
        ServeAndReport("child", CFGREQ2DEV_KIND_CSI_PHY_STATUS, kChildRequests);
        std::exit(0);
    }
    const ChildEnd end = WaitForChild(child, forkedAt, kChildEnds);
    PrintChildEnd(end);
    ServeAndReport("parent", CFGREQ2DEV_KIND_CSI_PHY_STATUS, kParentRequests);
    UnInitAndReport();
    return 0;
}

}  // namespace camcfg::shapes
