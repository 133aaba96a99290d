#include "ThreadRecord.h"

#include <pthread.h>

#include <atomic>

namespace camcfg {

std::atomic<const void*> ThreadRecord::s_loopThread{nullptr};

// In a child of fork() the event-loop thread is gone, unless it is the thread
// that forked; a thread the child starts may get its thread pointer.
void ForgetTheParentsLoop() {
    if (!ThreadRecord::OnEventLoop())
        ThreadRecord::s_loopThread.store(nullptr, std::memory_order_relaxed);
}

ThreadRecord ThreadRecord::s_loopRecord;

namespace {

thread_local ThreadRecord t_record;

[[maybe_unused]] const int g_forkWatch = pthread_atfork(nullptr, nullptr, ForgetTheParentsLoop);

}  // namespace

ThreadRecord& ThreadRecord::OffLoop() {
    return t_record;
}

EventLoopScope::EventLoopScope() {
    ThreadRecord::s_loopRecord = ThreadRecord{};
    ThreadRecord::s_loopThread.store(__builtin_thread_pointer(), std::memory_order_relaxed);
}

EventLoopScope::~EventLoopScope() {
    const void* self = __builtin_thread_pointer();
    ThreadRecord::s_loopThread.compare_exchange_strong(self, nullptr, std::memory_order_relaxed);
}

}  // namespace camcfg
