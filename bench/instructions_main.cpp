// One subject serving a fixed number of CSI PHY status requests, for counting
// its instructions under callgrind (tools/bench.sh --instructions).
//
//   camcfg_instructions SUBJECT REQUESTS
//
// The subject starts and serves one request; then REQUESTS requests are queued
// at once and the loop drains them, one readiness wait, dequeue, status read
// and acknowledgement each, as in a burst on a device. Every wait sleeps, so
// the count depends on the code and not on the scheduler, and each phase of
// the loop thread and of this one ends at a mark (PhaseMark, LeanDriver.h):
// the burst's counts are apart from start-up and teardown, and two runs that
// differ only in REQUESTS differ by exactly what those requests cost.
#include <android/log.h>

#include <cstdio>
#include <cstdlib>

#include "Subjects.h"

int main(int argc, char** argv) {
    using namespace camcfg::bench;
    Subject subject;
    if (argc != 3 || !SubjectNamed(argv[1], &subject) || std::atol(argv[2]) <= 0) {
        std::fprintf(stderr, "usage: %s SUBJECT REQUESTS\nsubjects:", argv[0]);
        for (const Subject each : kSubjects) std::fprintf(stderr, " %s", NameOf(each));
        std::fprintf(stderr, "\n");
        return 2;
    }
    // The lines are formatted as on a device and then dropped.
    __android_log_set_logger([](const __android_logger_data*, const char*) {});
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    SetSleepingWaits(true);
    {
        auto running = Start(subject);
        ServeAndWait(static_cast<size_t>(std::atol(argv[2])));
    }
    return 0;
}
