#include "ThreadRecord.h"

#include <pthread.h>

#include <atomic>

namespace camcfg {
namespace {

// The running event-loop thread and its record; zero while none runs. It sets
// and clears them itself, and a thread that ends is joined before its handle
// can be reused, so no other thread ever finds its own handle here.
std::atomic<pthread_t> g_loopThread{};
std::atomic<ThreadRecord*> g_loopRecord{nullptr};
// Two, so that a child forked on the event loop can start a loop of its own
// while the thread that forked still uses the first.
ThreadRecord g_loopRecords[2];
// Only in a child forked on the parent's event loop: that thread, which is no
// event loop here, and the record its running calls are noted in. Written by
// the fork handler alone, before the child has other threads.
pthread_t g_forkedLoop{};
ThreadRecord* g_forkedRecord = nullptr;
thread_local ThreadRecord t_record;

bool IsSelf(pthread_t thread) {
    return thread != pthread_t{} && pthread_equal(thread, pthread_self()) != 0;
}

}  // namespace

bool ThreadRecord::OnEventLoop() {
    return IsSelf(g_loopThread.load(std::memory_order_relaxed));
}

namespace {

// Out of line, so that the event loop's own path saves no registers.
[[gnu::noinline]] ThreadRecord& OtherThreadsRecord() {
    if (g_forkedRecord != nullptr && IsSelf(g_forkedLoop)) return *g_forkedRecord;
    return t_record;
}

}  // namespace

ThreadRecord& ThreadRecord::Current() {
    if (OnEventLoop()) return *g_loopRecord.load(std::memory_order_relaxed);
    return OtherThreadsRecord();
}

ThreadRecord& ThreadRecord::ForNextLoop() {
    ThreadRecord& record = g_forkedRecord == &g_loopRecords[0] ? g_loopRecords[1] : g_loopRecords[0];
    record = ThreadRecord{};
    return record;
}

void ThreadRecord::ForgetTheParentsLoop() {
    if (OnEventLoop()) {
        g_forkedLoop = pthread_self();
        g_forkedRecord = g_loopRecord.load(std::memory_order_relaxed);
    } else if (!IsSelf(g_forkedLoop)) {
        g_forkedLoop = pthread_t{};
        g_forkedRecord = nullptr;
    }
    g_loopThread.store(pthread_t{}, std::memory_order_relaxed);
}

EventLoopScope::EventLoopScope(ThreadRecord& record) {
    g_loopRecord.store(&record, std::memory_order_relaxed);
    g_loopThread.store(pthread_self(), std::memory_order_relaxed);
}

EventLoopScope::~EventLoopScope() {
    pthread_t self = pthread_self();
    g_loopThread.compare_exchange_strong(self, pthread_t{}, std::memory_order_relaxed);
}

}  // namespace camcfg
