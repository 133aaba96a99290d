#include "ForkRecord.h"

#include <pthread.h>

#include <atomic>

namespace camcfg {
namespace {

// Constant-initialised, so that it is valid before and after every static
// constructor and destructor.
std::atomic<uint32_t> g_epoch{0};

void EnterChildEpoch() {
    g_epoch.fetch_add(1, std::memory_order_relaxed);
}

// Registered as the library is loaded, before any of its threads exist. The C
// library drops the handler again when the library is unloaded.
[[maybe_unused]] const int g_forkWatch = pthread_atfork(nullptr, nullptr, EnterChildEpoch);

}  // namespace

uint32_t ProcessEpoch() {
    return g_epoch.load(std::memory_order_relaxed);
}

}  // namespace camcfg
