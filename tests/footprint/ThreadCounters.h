// What the kernel says about one thread of this process
// (/proc/self/task/<tid>/status and schedstat).
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace camcfg::test {

struct ThreadCounters {
    uint64_t contextSwitches = 0;  // voluntary and involuntary
    uint64_t runNanoseconds = 0;   // time on a CPU

    static ThreadCounters Of(pid_t tid);
};

}  // namespace camcfg::test
