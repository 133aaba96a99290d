// The event-loop thread's announcement of a gate (CallGate.h, rule 1), made by
// a test that stands in for the loop, and cleared as the loop clears it however
// the test ends, so that a removal still waiting can return.
#pragma once

#include "CallGate.h"

namespace camcfg::test {

class Announced {
public:
    explicit Announced(const GateEntry* gate) { GateEntry::s_loopHazard.store(gate); }
    ~Announced() { GateEntry::EndLoopHazard(); }
    Announced(const Announced&) = delete;
    Announced& operator=(const Announced&) = delete;
};

}  // namespace camcfg::test
