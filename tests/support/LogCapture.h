// Captures everything the process writes to the Android log, for tests to
// compare with the lines the library must write.
//
// The capture installs itself as liblog's logger when the test program starts
// (and on first use of Get()), and lowers liblog's minimum priority to VERBOSE:
// on a host, liblog otherwise drops DEBUG and VERBOSE lines. liblog hands the
// logger the tag and the formatted message alone, without priority or tag
// prefix and with any trailing newline kept; __android_log_print cuts the
// message to 1023 bytes, and a null tag arrives as the program's name.
// The platform libraries log too (the Looper under the tag "Looper"), so
// compare the lines of one tag.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "WaitBound.h"

namespace camcfg::test {

struct LogLine {
    int priority = 0;  // ANDROID_LOG_DEBUG, ANDROID_LOG_INFO, ...
    std::string tag;
    std::string text;

    friend bool operator==(const LogLine& a, const LogLine& b) {
        return a.priority == b.priority && a.tag == b.tag && a.text == b.text;
    }
    friend bool operator!=(const LogLine& a, const LogLine& b) { return !(a == b); }
};

// As gtest prints it in a failure: I/CamCfgDevManager: "Init: enter".
std::ostream& operator<<(std::ostream& os, const LogLine& line);

class LogCapture {
public:
    using LineMatcher = std::function<bool(const LogLine&)>;

    // The one capture of the process, installed on first use.
    static LogCapture& Get();

    LogCapture();

    void clear();
    // Every line since the last clear(), in the order written.
    std::vector<LogLine> lines() const;
    std::vector<LogLine> linesOf(std::string_view tag) const;

    // Whether the line was written since the last clear(), waiting for it.
    bool waitFor(const LogLine& line, std::chrono::milliseconds timeout = kWaitBound);
    bool waitFor(const LineMatcher& matcher, std::chrono::milliseconds timeout = kWaitBound);

    // Called by liblog for every line; public for the logger function only.
    void add(int priority, const char* tag, const char* text);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_added;
    std::vector<LogLine> m_lines;
};

// Whether `expected` appears in `lines` in this order, other lines allowed in
// between. On failure, says which expected line was not found after the ones
// before it.
::testing::AssertionResult ContainsInOrder(const std::vector<LogLine>& lines,
                                           const std::vector<LogLine>& expected);

}  // namespace camcfg::test
