// The fuzzer's client callables and the changes it makes to their
// registrations, with the two checks that every call makes:
//
//  - no callable runs after its removal returned: each callable carries a
//    "removed" mark, set right after the call that removed it (a replacement,
//    an unregistration, an empty registration) returned. A call that starts
//    after that, or is still running then, is a finding; except a removal made
//    from inside the removed callable's own call, which cannot wait for
//    itself.
//  - every call is recorded (callable id, value) for the model to compare
//    with the requests the driver saw answered.
//
// Ids are handed out in the order callables are made, from 0 at every input;
// the model (FuzzModel.h) predicts them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzInput.h"

namespace camcfg::fuzz {

struct CallRecord {
    int id;
    uint32_t value;
};

// The library's registrations start anew: every earlier callable removed, then
// one callable (action None) for each target, ids 0 (0x1002), 1 (CSI PHY) and
// 2 (DTOF).
void StartClients();

// Changes the registration of `target` on the calling thread.
void Change(Target target, Verb verb, Action action);

// Calls recorded since the last take: those of the 0x1002 client and the CSI
// PHY status callback (the event loop's), and those of the DTOF callback.
std::vector<CallRecord> TakeLoopCalls();
std::vector<CallRecord> TakeDtofCalls();

// The action of callable `id`; None for an id not made.
Action ActionOf(int id);

// Today's library does not wait for a running call when the removal is made
// from inside another client callback; with this set, such a removal is taken
// as documented rather than as a finding.
void TolerateRemovalInCallback(bool tolerate);

}  // namespace camcfg::fuzz
