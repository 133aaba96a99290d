/*
 * Gathers the lines liblog hands over into one mutex-guarded vector and serves them back by index.
 * After install(), a logged line reaches add() through KeepLine, is stamped and appended, and
 * wakes the threads blocked in waitFor(). Lines are only ever appended, so a size() taken before
 * an action stays valid as the `first` given to since() or waitFor() after it.
 */
#include "SessionLog.h"

#include <android/log.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "Immortal.h"

namespace camcfg::demo {
namespace {

void KeepLine(const __android_logger_data* data, const char* message) {
    SessionLog::Get().add(data->priority, data->tag, message);
}

// logcat's letter for each android_LogPriority, VERBOSE (2) to FATAL (7).
char PriorityLetter(int priority) {
    constexpr char kLetters[] = "??VDIWEF";
    // The priority is the index, so 5 (WARN) gives 'W'; without the upper bound, 8 would pick the
    // string's terminating NUL.
    return priority >= ANDROID_LOG_VERBOSE && priority <= ANDROID_LOG_FATAL ? kLetters[priority] : '?';
}

}  // namespace

SessionLog& SessionLog::Get() {
    static test::Immortal<SessionLog> log;
    return log.get();
}

void SessionLog::install() {
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(KeepLine);
}

void SessionLog::add(int priority, const char* tag, const char* text) {
    // Filled in before the lock is taken, so only the append is serialized; lines from two threads
    // may be stored in an order that differs slightly from their timestamps.
    SessionLogLine line;
    clock_gettime(CLOCK_REALTIME, &line.when);
    line.pid = getpid();
    line.tid = gettid();
    line.priority = priority;
    line.tag = tag != nullptr ? tag : "";
    line.text = text != nullptr ? text : "";
    while (!line.text.empty() && line.text.back() == '\n') line.text.pop_back();

    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(std::move(line));
    m_added.notify_all();
}

size_t SessionLog::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines.size();
}

std::vector<SessionLogLine> SessionLog::since(size_t first) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (first >= m_lines.size()) return {};
    return {std::next(m_lines.begin(), static_cast<std::ptrdiff_t>(first)), m_lines.end()};
}

bool SessionLog::waitFor(size_t first, std::string_view tag, std::string_view text,
                         std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate runs under the lock before the first sleep, so a match already stored returns
    // true at once; a timeout without one returns false.
    return m_added.wait_for(lock, timeout, [&] {
        return first < m_lines.size() &&
               std::any_of(std::next(m_lines.begin(), static_cast<std::ptrdiff_t>(first)), m_lines.end(),
                           [&](const SessionLogLine& line) { return line.tag == tag && line.text == text; });
    });
}

void SessionLog::print(std::FILE* out) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const SessionLogLine& line : m_lines) {
        tm local{};
        localtime_r(&line.when.tv_sec, &local);
        char stamp[32];
        std::strftime(stamp, sizeof(stamp), "%m-%d %H:%M:%S", &local);
        std::fprintf(out, "%s.%03ld %5d %5d %c %-8s: %s\n", stamp, line.when.tv_nsec / 1000000L,
                     static_cast<int>(line.pid), static_cast<int>(line.tid), PriorityLetter(line.priority),
                     line.tag.c_str(), line.text.c_str());
    }
}

}  // namespace camcfg::demo
