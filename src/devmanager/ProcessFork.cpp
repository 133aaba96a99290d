#include "ProcessFork.h"

#include <pthread.h>

#include <atomic>

namespace camcfg {
namespace {

// Constant-initialised, so that it is valid before and after every static
// constructor and destructor.
std::atomic<bool> g_forkedChild{false};

void NoteForkedChild() {
    g_forkedChild.store(true, std::memory_order_relaxed);
}

// Registered as the library is loaded, before any of its threads or callbacks
// exist. The C library drops the handler again when the library is unloaded.
[[maybe_unused]] const int g_forkWatch = pthread_atfork(nullptr, nullptr, NoteForkedChild);

}  // namespace

bool InForkedChild() {
    return g_forkedChild.load(std::memory_order_relaxed);
}

}  // namespace camcfg
