// Threads that end inside the library: pthread_exit() inside a callback, and
// pthread_cancel() of a thread in a callback, in a removal and in UnInit().
// Nothing aborts. A thread that ends in a DTOF callback ends alone, its call
// counted out; the event-loop thread that ends in a callback ends the loop,
// which UnInit then Init restart. A cancel of a thread inside a library call
// that waits takes effect once the call has returned, its work done.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "CamCfgDevManager.h"
#include "CameraCfgServer.h"
#include "CountedCopies.h"
#include "FakeDriver.h"
#include "Immortal.h"
#include "Latch.h"
#include "ProcessShapes.h"
#include "RequestEvent.h"
#include "ShapeProcess.h"
#include "ThreadState.h"
#include "WaitBound.h"

namespace camcfg::shapes {
namespace {

using camcfg::test::Counted;
using camcfg::test::FakeDriver;

constexpr int kRequests = 3;

CamCfgDevManager& Manager() {
    return CamCfgDevManager::GetInstance();
}

CameraCfgServer& Server() {
    return CameraCfgServer::GetInstance();
}

// pthread_join's value, as the shape prints it.
std::string JoinValue(void* value, void* exitValue) {
    if (value == PTHREAD_CANCELED) return "PTHREAD_CANCELED";
    if (value == exitValue && exitValue != nullptr) return "its pthread_exit value";
    return value == nullptr ? "null (it returned)" : "something else";
}

// A thread running `body`, joined by join().
class RawThread {
  public:
    explicit RawThread(void (*body)()) : m_body(body) {
        m_started = ::pthread_create(&m_thread, nullptr, Trampoline, this) == 0;
    }
    // pthread_join's value, as JoinValue prints it.
    std::string join(void* exitValue = nullptr) {
        if (!m_started) return "never started";
        void* value = nullptr;
        ::pthread_join(m_thread, &value);
        return JoinValue(value, exitValue);
    }
    pthread_t handle() const { return m_thread; }
    pid_t tid() const {
        while (m_tid.load() == 0) std::this_thread::yield();
        return m_tid.load();
    }

  private:
    static void* Trampoline(void* self) {
        auto* thread = static_cast<RawThread*>(self);
        thread->m_tid.store(::gettid());
        thread->m_body();
        return nullptr;
    }

    void (*m_body)();
    pthread_t m_thread{};
    bool m_started = false;
    std::atomic<pid_t> m_tid{0};
};

// After a DTOF callback's thread ended inside it: a replacement returns, the
// ended callback's callable is destroyed, and the new one is called.
void ReplaceTheEndedCallback(const std::atomic<int>& live) {
    std::atomic<uint32_t> got{0};
    Server().RegisterDTofstatusCb([&got](uint32_t message) { got.store(message); });
    Print(std::string("replacement returned; the ended callback's callable ") +
          (live.load() == 0 ? "destroyed" : "still alive"));
    Server().NotifyDTOFMessage(2);
    Print("the new callback got " + std::to_string(got.load()));
    Server().RegisterDTofstatusCb([](uint32_t) {});
}

void* const kExitValue = reinterpret_cast<void*>(0x5a);

Latch& Running() {
    static test::Immortal<Latch> latch;
    return latch.get();
}

Latch& Release() {
    static test::Immortal<Latch> latch;
    return latch.get();
}

std::atomic<bool> g_returned{false};

// The body of a thread cancelled inside `call`: it notes that the call
// returned, then reaches a cancellation point.
template <void (*call)()>
void ReturnsThenTestsCancel() {
    call();
    g_returned.store(true);
    ::pthread_testcancel();
    Print("the cancelled thread went on past a cancellation point");
}

void Notify() {
    Server().NotifyDTOFMessage(1);
}

void ReplaceDtof() {
    Server().RegisterDTofstatusCb([](uint32_t) {});
}

void UnInitManager() {
    Manager().UnInit();
}

enum class ThreadEnd { Exits, Cancelled };

// The thread that calls NotifyDTOFMessage ends inside the callback: by
// pthread_exit(), or cancelled while it waits there.
int EndInADtofCallback(ThreadEnd end) {
    auto live = std::make_shared<std::atomic<int>>(0);
    Server().RegisterDTofstatusCb([counted = Counted(live), end](uint32_t) {
        if (end == ThreadEnd::Exits) ::pthread_exit(kExitValue);
        Running().open();
        for (;;) ::pause();
    });
    RawThread notifier(Notify);
    if (end == ThreadEnd::Cancelled) {
        if (!Running().wait()) return kNeverCame;
        ::pthread_cancel(notifier.handle());
    }
    Print("pthread_join: " + notifier.join(kExitValue));
    ReplaceTheEndedCallback(*live);
    return 0;
}

// Cancels `thread` once it sleeps inside its call (or says that it never did).
void CancelWhileItWaits(RawThread& thread) {
    const bool waits = test::SleepsWithoutReturning(thread.tid(), g_returned);
    Print(std::string("the call waited: ") + (waits ? "yes" : "no"));
    ::pthread_cancel(thread.handle());
}

}  // namespace

int PthreadExitInADtofCallback() {
    return EndInADtofCallback(ThreadEnd::Exits);
}

int CancelInADtofCallback() {
    return EndInADtofCallback(ThreadEnd::Cancelled);
}

// A replacement of the DTOF callback waits for its running call on another
// thread, and is cancelled meanwhile.
int CancelInARemoval() {
    auto live = std::make_shared<std::atomic<int>>(0);
    Server().RegisterDTofstatusCb([counted = Counted(live)](uint32_t) {
        Running().open();
        Release().wait();
    });
    std::thread notifier(Notify);
    if (!Running().wait()) return kNeverCame;
    RawThread replacer(ReturnsThenTestsCancel<ReplaceDtof>);
    CancelWhileItWaits(replacer);
    Release().open();
    notifier.join();
    Print("pthread_join: " + replacer.join());
    Print(std::string("the removal returned before the cancel took effect: ") +
          (g_returned.load() ? "yes" : "no"));
    Print(std::string("the removed callable ") + (live->load() == 0 ? "destroyed" : "still alive"));
    return 0;
}

// The event loop dies in a CSI PHY status callback; UnInit then Init serve
// again, on a new loop thread.
int PthreadExitInALoopCallback() {
    static std::atomic<pid_t> loop{0};
    Server().RegisterCsiPhyStatusCb([](uint32_t, uint32_t) {
        if (loop.load() == 0) {
            loop.store(::gettid());
            Running().open();
            ::pthread_exit(nullptr);
        }
        Callbacks().note();
    });
    if (Server().Init() != 0 || !FakeDriver().waitIdle()) return kNotServing;
    FakeDriver().postRequest(test::PatternedRequest(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 0x50));
    if (!Running().wait()) return kNeverCame;
    // No signal reaches it once it has ended, joined or not.
    const auto gone = [] { return ::syscall(SYS_tgkill, ::getpid(), loop.load(), 0) != 0; };
    const auto deadline = std::chrono::steady_clock::now() + test::kWaitBound;
    while (!gone() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Print(std::string("the loop thread ended: ") + (gone() ? "yes" : "no"));
    Server().UnInit();
    Print(std::string("UnInit returned, device ") + (FakeDriver().isOpen() ? "open" : "closed"));
    Print("Init again: " + std::to_string(Server().Init()));
    FakeDriver().waitIdle();
    ServeAndReport("after the restart", CFGREQ2DEV_KIND_CSI_PHY_STATUS, kRequests);
    Server().UnInit();
    return 0;
}

// UnInit waits for the loop, which runs a callback that waits, and the thread
// in UnInit is cancelled meanwhile.
int CancelInUnInit() {
    if (Manager().Init() != 0 || !FakeDriver().waitIdle()) return kNotServing;
    Manager().RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS, [](uint32_t) {
        // Out of the registry, so that UnInit tears down.
        Manager().UnRegisterClient(CFGREQ2DEV_KIND_CAM_STATUS);
        Running().open();
        Release().wait();
    });
    FakeDriver().postRequest(test::PatternedRequest(CFGREQ2DEV_KIND_CAM_STATUS, 0x60));
    if (!Running().wait()) return kNeverCame;
    RawThread stopper(ReturnsThenTestsCancel<UnInitManager>);
    CancelWhileItWaits(stopper);
    Release().open();
    Print("pthread_join: " + stopper.join());
    Print(std::string("UnInit returned before the cancel took effect: ") +
          (g_returned.load() ? "yes" : "no"));
    Print(std::string("device ") + (FakeDriver().isOpen() ? "open" : "closed"));
    return 0;
}

}  // namespace camcfg::shapes
