/*
 * Reads a thread's counters from its /proc files, one file pass per field, so the values of one
 * result are not a single snapshot.
 */
#include "ThreadCounters.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace camcfg::test {
namespace {

uint64_t ReadField(pid_t tid, const char* file, const char* key) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/%s", static_cast<int>(tid), file);
    std::FILE* in = std::fopen(path, "r");
    // A file that cannot be opened, as for a thread that has ended, gives 0, and so does a missing
    // key.
    if (in == nullptr) return 0;
    uint64_t value = 0;
    char line[256];
    while (std::fgets(line, sizeof(line), in) != nullptr) {
        if (key == nullptr) {
            std::sscanf(line, "%" SCNu64, &value);
            break;
        }
        // The key must begin the line; a search within it would find "voluntary_ctxt_switches:"
        // inside the nonvoluntary line too.
        if (std::strncmp(line, key, std::strlen(key)) == 0) {
            std::sscanf(line + std::strlen(key), "%" SCNu64, &value);
            break;
        }
    }
    std::fclose(in);
    return value;
}

}  // namespace

ThreadCounters ThreadCounters::Of(pid_t tid) {
    ThreadCounters counters;
    counters.contextSwitches = ReadField(tid, "status", "voluntary_ctxt_switches:") +
                               ReadField(tid, "status", "nonvoluntary_ctxt_switches:");
    counters.runNanoseconds = ReadField(tid, "schedstat", nullptr);
    return counters;
}

}  // namespace camcfg::test
