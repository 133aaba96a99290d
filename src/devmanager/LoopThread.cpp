#include "LoopThread.h"

#include <signal.h>

#include <initializer_list>

#include "ForkRecord.h"
#include "ThreadRecord.h"

namespace camcfg {
namespace {

struct StartArgs {
    LoopThread::Body body;
    LoopThread::Body ended;
    void* arg;
    ThreadRecord* record;
};

// What runs if the event-loop thread ends while its body runs. Its address is
// the value of a thread-specific key, whose destructor the C library runs as
// a thread ends (pthread_exit, after any unwinding), but not when the thread
// calls exit(), as a thread_local's destructor would. One event-loop thread
// runs a body at a time.
struct EndWatch {
    LoopThread::Body ended = nullptr;
    void* arg = nullptr;
    // The process the thread began in: a child's copy of it is no thread of
    // the child's loop.
    uint32_t epoch = 0;
};
EndWatch g_endWatch;

void WatchedThreadEnded(void* watch) {
    const EndWatch& ending = *static_cast<const EndWatch*>(watch);
    if (!Inherited(ending.epoch)) ending.ended(ending.arg);
}

// Made as the library is loaded, deleted as it is unloaded (or at exit), after
// the teardown that joins the loop thread.
class EndKey {
  public:
    EndKey() noexcept : m_made(pthread_key_create(&m_key, WatchedThreadEnded) == 0) {}
    ~EndKey() {
        if (m_made) pthread_key_delete(m_key);
    }
    EndKey(const EndKey&) = delete;
    EndKey& operator=(const EndKey&) = delete;

    void arm() const {
        if (m_made) pthread_setspecific(m_key, &g_endWatch);
    }
    void disarm() const {
        if (m_made) pthread_setspecific(m_key, nullptr);
    }

  private:
    pthread_key_t m_key{};
    bool m_made;
};
const EndKey g_endKey;

void* Trampoline(void* raw) {
    std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(raw));
#if !defined(__BIONIC__)
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
#endif
    g_endWatch = EndWatch{args->ended, args->arg, ProcessEpoch()};
    g_endKey.arm();
    {
        const EventLoopScope loop(*args->record);
        pthread_setname_np(pthread_self(), LoopThread::kName);
        args->body(args->arg);
    }
    g_endKey.disarm();
    return nullptr;
}

// Every signal but those the thread raises itself by faulting: those must
// reach the crash handler, and a blocked one kills the process regardless.
// The C library leaves out the signals it reserves for itself.
sigset_t AsynchronousSignals() {
    sigset_t set;
    sigfillset(&set);
    for (const int sync : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&set, sync);
    return set;
}

// Blocks the asynchronous signals on the calling thread while it lives, so
// that a thread created meanwhile inherits them blocked.
class ScopedSignalBlock {
  public:
    ScopedSignalBlock() {
        const sigset_t block = AsynchronousSignals();
        pthread_sigmask(SIG_BLOCK, &block, &m_previous);
    }
    ~ScopedSignalBlock() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    ScopedSignalBlock(const ScopedSignalBlock&) = delete;
    ScopedSignalBlock& operator=(const ScopedSignalBlock&) = delete;

  private:
    sigset_t m_previous;
};

}  // namespace

std::unique_ptr<LoopThread> LoopThread::Start(Body body, Body ended, void* arg,
                                              ThreadRecord& record) {
    auto args = std::make_unique<StartArgs>(StartArgs{body, ended, arg, &record});
    auto thread = std::make_unique<LoopThread>();
    {
        ScopedSignalBlock blocked;
        if (pthread_create(&thread->m_handle, nullptr, Trampoline, args.get()) != 0) {
            return nullptr;
        }
    }
    // The new thread owns the arguments from here on.
    static_cast<void>(args.release());
    thread->m_joinable = true;
    thread->m_startedIn = ProcessEpoch();
    return thread;
}

bool LoopThread::inherited() const {
    return Inherited(m_startedIn);
}

LoopThread::~LoopThread() {
    if (m_joinable) join();
}

void LoopThread::join() {
    pthread_join(m_handle, nullptr);
    m_joinable = false;
}

void LoopThread::detach() {
    pthread_detach(m_handle);
    m_joinable = false;
}

}  // namespace camcfg
