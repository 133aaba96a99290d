#include "ThreadRecord.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <atomic>

#include "ProcessExit.h"

namespace camcfg {

// The event-loop thread sets and clears its thread pointer itself, and a
// thread that ends is joined before its thread pointer can be reused, so no
// other thread ever finds its own here.
std::atomic<const void*> ThreadRecord::s_loopThread{nullptr};
std::atomic<ThreadRecord*> ThreadRecord::s_loopRecord{nullptr};

namespace {

// Two, so that a child forked on the event loop can start a loop of its own
// while the thread that forked still uses the first.
ThreadRecord g_loopRecords[2];
// Only in a child forked on the parent's event loop: that thread, which is no
// event loop here, and the record its running calls are noted in. Written by
// the fork handler alone, before the child has other threads.
const void* g_forkedLoop = nullptr;
ThreadRecord* g_forkedRecord = nullptr;
thread_local ThreadRecord t_record;
// The name of the thread that started the last event loop (prctl's 16 bytes).
char g_starterName[16] = {};

bool IsSelf(const void* thread) {
    return thread == __builtin_thread_pointer();
}

}  // namespace

ThreadRecord& ThreadRecord::OffLoop() {
    if (g_forkedRecord != nullptr && IsSelf(g_forkedLoop)) return *g_forkedRecord;
    return t_record;
}

ThreadRecord& ThreadRecord::ForNextLoop() {
    ThreadRecord& record = g_forkedRecord == &g_loopRecords[0] ? g_loopRecords[1] : g_loopRecords[0];
    // The thread that used it last has ended (or, in a child, is the one
    // that forked on the other record): nobody waits on its condition
    // variable.
    record.reset();
    return record;
}

bool ThreadRecord::LoopRunsACall() {
    const ThreadRecord* loop = s_loopRecord.load(std::memory_order_relaxed);
    return s_loopThread.load(std::memory_order_relaxed) != nullptr && loop != nullptr &&
           loop->innermost.load() != nullptr;
}

void ThreadRecord::NoteTeardownAtExit() {
    if (ProcessExiting()) Current().inExit = true;
}

void ThreadRecord::LoopThreadEnds() {
    const void* self = __builtin_thread_pointer();
    s_loopThread.compare_exchange_strong(self, nullptr, std::memory_order_relaxed);
}

void ThreadRecord::NoteLoopStarter() {
    prctl(PR_GET_NAME, g_starterName);
}

void ThreadRecord::ForgetTheParentsLoop() {
    if (OnEventLoop()) {
        g_forkedLoop = __builtin_thread_pointer();
        g_forkedRecord = s_loopRecord.load(std::memory_order_relaxed);
        // The threads this one creates in the child inherit its name.
        if (g_starterName[0] != '\0') prctl(PR_SET_NAME, g_starterName);
    } else if (!IsSelf(g_forkedLoop)) {
        g_forkedLoop = nullptr;
        g_forkedRecord = nullptr;
    }
    s_loopThread.store(nullptr, std::memory_order_relaxed);
    // No record is the event loop's until the child starts one: the thread
    // that forked on the loop keeps its record, but is no event loop
    // (ofEventLoop).
    s_loopRecord.store(nullptr, std::memory_order_relaxed);
}

EventLoopScope::EventLoopScope(ThreadRecord& record) {
    ThreadRecord::s_loopRecord.store(&record, std::memory_order_relaxed);
    ThreadRecord::s_loopThread.store(__builtin_thread_pointer(), std::memory_order_relaxed);
}

EventLoopScope::~EventLoopScope() {
    const void* self = __builtin_thread_pointer();
    ThreadRecord::s_loopThread.compare_exchange_strong(self, nullptr, std::memory_order_relaxed);
}

}  // namespace camcfg
