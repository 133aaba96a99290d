#include "ForkRecord.h"

#include <atomic>

namespace camcfg {
namespace {

// Constant-initialised, so that it is valid before and after every static
// constructor and destructor.
std::atomic<uint32_t> g_epoch{0};

}  // namespace

void EnterChildEpoch() {
    g_epoch.fetch_add(1, std::memory_order_relaxed);
}

uint32_t ProcessEpoch() {
    return g_epoch.load(std::memory_order_relaxed);
}

}  // namespace camcfg
