#include "LoopThread.h"

namespace camcfg {
namespace {

thread_local bool t_isLoopThread = false;

struct StartArgs {
    LoopThread::Body body;
    void* arg;
};

void* Trampoline(void* raw) {
    std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(raw));
    t_isLoopThread = true;
    args->body(args->arg);
    return nullptr;
}

}  // namespace

std::unique_ptr<LoopThread> LoopThread::Start(Body body, void* arg) {
    auto args = std::make_unique<StartArgs>(StartArgs{body, arg});
    auto thread = std::make_unique<LoopThread>();
    if (pthread_create(&thread->m_handle, nullptr, Trampoline, args.get()) != 0) {
        return nullptr;
    }
    // The new thread owns the arguments from here on.
    args.release();
    thread->m_joinable = true;
    return thread;
}

bool LoopThread::IsCurrentLoopThread() {
    return t_isLoopThread;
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
