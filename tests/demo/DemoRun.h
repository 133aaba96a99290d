// One run of the demo (tools/demo.sh's run-camcfgdemo), read back for tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "LogCapture.h"

namespace camcfg::test {

// A line of the log section the demo prints at exit, in logcat's threadtime
// format: "MM-DD HH:MM:SS.mmm  PID  TID P TAG: text".
struct ThreadtimeLine {
    pid_t pid = 0;
    pid_t tid = 0;
    LogLine line;
};

struct DemoRun {
    pid_t pid = -1;
    bool finished = false;  // ended by itself within the bound
    int exitCode = -1;      // when it exited normally; -1 otherwise
    std::string out;
    std::string err;

    // The report's lines "N. ...", in the order printed.
    std::vector<std::string> stepLines() const;
    // The report's other lines before the log section.
    std::vector<std::string> reportLines() const;
    // The lines after the log section's heading, parsed; a line that is not
    // in threadtime format comes back with priority 0 and the raw text.
    std::vector<ThreadtimeLine> logLines() const;
    std::vector<LogLine> logOnly() const;
};

// Runs `command` with no arguments, the environment of this process, and
// stdout and stderr captured. A run that has not ended within `bound` is
// killed and reported as not finished.
DemoRun RunDemo(const char* command, std::chrono::milliseconds bound);

// The heading that starts the demo's log section.
inline constexpr char kLogHeading[] = "The demo process's Android log";

}  // namespace camcfg::test
