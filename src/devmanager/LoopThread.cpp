#include "LoopThread.h"

#include <signal.h>

#include <initializer_list>

#include "ForkRecord.h"
#include "ThreadRecord.h"

namespace camcfg {
namespace {

struct StartArgs {
    LoopThread::Body body;
    void* arg;
    ThreadRecord* record;
};

void* Trampoline(void* raw) {
    std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(raw));
    const EventLoopScope loop(*args->record);
    pthread_setname_np(pthread_self(), LoopThread::kName);
    args->body(args->arg);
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

std::unique_ptr<LoopThread> LoopThread::Start(Body body, void* arg, ThreadRecord& record) {
    auto args = std::make_unique<StartArgs>(StartArgs{body, arg, &record});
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
