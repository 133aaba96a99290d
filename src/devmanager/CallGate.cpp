#include "CallGate.h"

#include "ProcessFork.h"

namespace camcfg {
namespace {

// Callbacks can nest (a CSI PHY status callback that notifies a DTOF message),
// so this counts rather than flags.
thread_local int t_callbackDepth = 0;

}  // namespace

bool InClientCallback() {
    return t_callbackDepth > 0;
}

ClientCallbackScope::ClientCallbackScope() {
    ++t_callbackDepth;
}

ClientCallbackScope::~ClientCallbackScope() {
    --t_callbackDepth;
}

bool MayWaitForCalls() {
    return !InClientCallback() && !InForkedChild();
}

}  // namespace camcfg
