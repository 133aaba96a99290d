// Counts the heap allocations one thread makes, and says which library made
// each, by interposing the allocator in the test program.
//
// Only for builds without a sanitizer: those bring their own allocator.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>

namespace camcfg::test {

class AllocationProbe {
public:
    // Starts counting the allocations of thread `tid` (a kernel thread id).
    static void Start(pid_t tid);
    // Stops counting; the allocations since Start(), by the file name of the
    // object that called the allocator ("libutils.so.0", ...).
    static std::map<std::string, size_t> Stop();
};

}  // namespace camcfg::test
