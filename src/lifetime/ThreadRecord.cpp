#include "ThreadRecord.h"

#include <pthread.h>

#include <atomic>

namespace camcfg {
namespace {

// The running event-loop thread; zero while none runs. It sets and clears it
// itself, and a thread that ends is joined before its handle can be reused,
// so no other thread ever finds its own handle here.
std::atomic<pthread_t> g_loopThread{};
// Touched by the event-loop thread alone.
ThreadRecord g_loopRecord;
thread_local ThreadRecord t_record;

// In a child of fork() the event-loop thread is gone, unless it is the thread
// that forked; a thread the child starts may get its handle.
void ForgetTheParentsLoop() {
    if (!ThreadRecord::OnEventLoop()) g_loopThread.store(pthread_t{}, std::memory_order_relaxed);
}

[[maybe_unused]] const int g_forkWatch = pthread_atfork(nullptr, nullptr, ForgetTheParentsLoop);

}  // namespace

bool ThreadRecord::OnEventLoop() {
    const pthread_t loop = g_loopThread.load(std::memory_order_relaxed);
    return loop != pthread_t{} && pthread_equal(loop, pthread_self()) != 0;
}

ThreadRecord& ThreadRecord::Current() {
    return OnEventLoop() ? g_loopRecord : t_record;
}

EventLoopScope::EventLoopScope() {
    g_loopRecord = ThreadRecord{};
    g_loopThread.store(pthread_self(), std::memory_order_relaxed);
}

EventLoopScope::~EventLoopScope() {
    pthread_t self = pthread_self();
    g_loopThread.compare_exchange_strong(self, pthread_t{}, std::memory_order_relaxed);
}

}  // namespace camcfg
