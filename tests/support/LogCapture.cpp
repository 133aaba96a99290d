/*
 * Takes over liblog's output and keeps the lines in memory for tests to read, wait for and print.
 * A line travels from liblog through CaptureLine to add(), which appends it under the mutex and
 * wakes the waiters. Readers get copies made under the same mutex, so a snapshot does not change
 * while a test compares it.
 */
#include "LogCapture.h"

#include <android/log.h>

#include <algorithm>
#include <ostream>

#include "Immortal.h"

namespace camcfg::test {
namespace {

// liblog takes a plain function pointer with no context argument, so the line finds its capture
// through Get().
void CaptureLine(const __android_logger_data* data, const char* message) {
    LogCapture::Get().add(data->priority, data->tag, message);
}

char PriorityLetter(int priority) {
    switch (priority) {
        case ANDROID_LOG_VERBOSE: return 'V';
        case ANDROID_LOG_DEBUG: return 'D';
        case ANDROID_LOG_INFO: return 'I';
        case ANDROID_LOG_WARN: return 'W';
        case ANDROID_LOG_ERROR: return 'E';
        case ANDROID_LOG_FATAL: return 'F';
        default: return '?';
    }
}

// Lines the library writes before a test first asks for them (from the
// singleton's constructor, say) are captured too.
const bool g_installedAtStart = (LogCapture::Get(), true);

}  // namespace

std::ostream& operator<<(std::ostream& os, const LogLine& line) {
    os << PriorityLetter(line.priority);
    // A priority without a letter keeps its number: 0 prints as ?(0)/tag.
    if (PriorityLetter(line.priority) == '?') os << "(" << line.priority << ")";
    return os << "/" << line.tag << ": \"" << line.text << "\"";
}

LogCapture& LogCapture::Get() {
    // Never destroyed: the library logs from its destructor at process exit.
    static Immortal<LogCapture> capture;
    return capture.get();
}

LogCapture::LogCapture() {
    m_lines.reserve(4096);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    // Installed last: from here on, a line logged by this thread would re-enter Get() while its
    // static is still being built.
    __android_log_set_logger(CaptureLine);
}

void LogCapture::add(int priority, const char* tag, const char* text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A null pointer becomes an empty string, since std::string cannot be built from null.
    m_lines.push_back({priority, tag != nullptr ? tag : "", text != nullptr ? text : ""});
    m_added.notify_all();
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<LogLine> LogCapture::linesOf(std::string_view tag) const {
    std::vector<LogLine> ofTag;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::copy_if(m_lines.begin(), m_lines.end(), std::back_inserter(ofTag),
                 [tag](const LogLine& line) { return line.tag == tag; });
    return ofTag;
}

bool LogCapture::waitFor(const LogLine& line, std::chrono::milliseconds timeout) {
    return waitFor([&line](const LogLine& candidate) { return candidate == line; }, timeout);
}

bool LogCapture::waitFor(const LineMatcher& matcher, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Lives across wakeups, so after 10 rejected lines the next wakeup resumes at index 10. The
    // matcher runs with the mutex held and must not log or call this capture.
    size_t checked = 0;
    return m_added.wait_for(lock, timeout, [&] {
        if (checked > m_lines.size()) checked = 0;  // cleared in between
        for (; checked < m_lines.size(); ++checked) {
            if (matcher(m_lines[checked])) return true;
        }
        return false;
    });
}

::testing::AssertionResult ContainsInOrder(const std::vector<LogLine>& lines,
                                           const std::vector<LogLine>& expected) {
    auto from = lines.begin();
    for (size_t i = 0; i < expected.size(); ++i) {
        from = std::find(from, lines.end(), expected[i]);
        if (from == lines.end()) {
            auto failure = ::testing::AssertionFailure() << "expected line " << i << ", " << expected[i];
            if (i > 0) failure << ", after " << expected[i - 1];
            failure << ", is missing from:";
            for (const LogLine& line : lines) failure << "\n  " << line;
            return failure;
        }
        ++from;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace camcfg::test
