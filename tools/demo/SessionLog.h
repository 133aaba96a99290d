// Everything the demo process writes to the Android log, kept for the end.
//
// On a device these lines would go to logd and be read with logcat; on the host
// liblog would print them to stderr, interleaved with the session's report. The
// session therefore installs itself as liblog's logger, keeps every line with
// the time, process and thread that wrote it, and prints them at exit the way
// `logcat -v threadtime` shows them.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace camcfg::demo {

struct SessionLogLine {
    timespec when{};
    pid_t pid = 0;
    pid_t tid = 0;
    int priority = 0;
    std::string tag;
    std::string text;  // without a trailing newline
};

class SessionLog {
public:
    // The one log of the process; never destroyed, since the library logs from
    // its static destructors.
    static SessionLog& Get();

    // Becomes liblog's logger and lets DEBUG and VERBOSE lines through.
    void install();

    // Called by liblog for every line; public for the logger function only.
    void add(int priority, const char* tag, const char* text);

    size_t size() const;
    // The lines from index `first` on, in the order written.
    std::vector<SessionLogLine> since(size_t first) const;
    // Waits until a line with this tag and text has been written at or after
    // index `first`.
    bool waitFor(size_t first, std::string_view tag, std::string_view text,
                 std::chrono::milliseconds timeout);

    // Every line, as "MM-DD HH:MM:SS.mmm  PID  TID P TAG: text".
    void print(std::FILE* out) const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_added;
    std::vector<SessionLogLine> m_lines;
};

}  // namespace camcfg::demo
