// fork() while other threads log through the client's log sink, whose lock
// the client's own fork handler takes before fork() and lets go in both
// processes: the usual way to keep a lock whole across fork. The library's
// fork handler runs after the client's (the later registration's prepare
// handler runs first), so a library thread that logged while holding a
// library lock would wait for the sink's lock while the forker, holding it,
// waits for the library's: no fork may hang, and every child ends.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "CamCfgDevManager.h"
#include "CameraCfgServer.h"
#include "ProcessShapes.h"
#include "ShapeProcess.h"

namespace camcfg::shapes {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kForks = 30;
constexpr auto kChildEnds = std::chrono::seconds(5);
constexpr auto kOtherKind = static_cast<_tag_qvcam_cfgreq2dev_kind>(0x1003);

CamCfgDevManager& Manager() {
    return CamCfgDevManager::GetInstance();
}

CameraCfgServer& Server() {
    return CameraCfgServer::GetInstance();
}

// The client's log handling: a lock around every line.
std::mutex g_sinkLock;
std::atomic<size_t> g_lines{0};

void LockedSink(const char*, const char*) {
    const std::lock_guard<std::mutex> lock(g_sinkLock);
    g_lines.fetch_add(1, std::memory_order_relaxed);
}

void LockSink() {
    g_sinkLock.lock();
}

void UnlockSink() {
    g_sinkLock.unlock();
}

// A thread that repeats `op` until it is destroyed.
class Repeater {
  public:
    explicit Repeater(std::function<void()> op)
        : m_thread([this, op = std::move(op)] {
              while (!m_stop.load()) {
                  op();
                  m_rounds.fetch_add(1);
              }
          }) {}
    ~Repeater() {
        m_stop.store(true);
        m_thread.join();
    }
    Repeater(const Repeater&) = delete;
    Repeater& operator=(const Repeater&) = delete;

    size_t rounds() const { return m_rounds.load(); }

  private:
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_rounds{0};
    std::thread m_thread;
};

// Forks kForks times while `op` repeats on another thread; each child makes
// calls that log, then ends. A fork that hangs hangs the whole run.
void ForkWhile(const char* what, std::function<void()> op) {
    Note(std::string("forking while another thread runs ") + what);
    Repeater others(std::move(op));
    // Under way before the first fork.
    while (others.rounds() == 0) std::this_thread::yield();
    int stuck = 0;
    for (int fork = 0; fork < kForks; ++fork) {
        const Clock::time_point forkedAt = Clock::now();
        const pid_t child = ::fork();
        if (child < 0) break;
        if (child == 0) {
            BecomeChild();
            Server().SetDTOStatus(2);
            Manager().RegisterClient(kOtherKind, [](uint32_t) {});
            Manager().UnRegisterClient(kOtherKind);
            ::_exit(0);
        }
        const ChildEnd end = WaitForChild(child, forkedAt, kChildEnds);
        if (!end.ended || !end.exited || end.status != 0) ++stuck;
    }
    Note(std::to_string(others.rounds()) + " rounds of " + what + " meanwhile");
    Print(std::string(what) + ": " + std::to_string(stuck) + " of " + std::to_string(kForks) +
          " children stuck");
}

}  // namespace

int ForkWhileOthersLogThroughALockedSink() {
    // Built before any thread runs: a fork while another thread builds a
    // singleton is no shape of these.
    Server();
    Manager();
    PrintLibraryLines(false);
    SetSinkHook(LockedSink);
    ::pthread_atfork(LockSink, UnlockSink, UnlockSink);
    ForkWhile("SetDTOStatus", [] { Server().SetDTOStatus(1); });
    ForkWhile("registrations", [] {
        Manager().RegisterClient(kOtherKind, [](uint32_t) {});
        Manager().UnRegisterClient(kOtherKind);
        Server().RegisterDTofstatusCb([](uint32_t) {});
    });
    ForkWhile("Init and UnInit", [] {
        Server().Init();
        Server().UnInit();
    });
    Note("lines through the sink: " + std::to_string(g_lines.load()));
    return 0;
}

}  // namespace camcfg::shapes
