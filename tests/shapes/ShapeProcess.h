// What the shapes of process_shapes_child share: their output, the log sink,
// the children they fork and the threads their callbacks run on.
//
// Output protocol (process_shapes_test reads it), one line per write:
//   "M <text>", "S <text>"   a line the manager or the server logged (INFO and
//                            above); from a forked child "child M <text>", ...
//   "# <text>"               a note: a measurement, shown when a case fails
//   anything else            the shape's outcome, compared with the case's
//                            expected lines (in any order)
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "Latch.h"

namespace camcfg::shapes {

// The shapes keep their latches (and every other object a thread may wait in)
// in test::Immortal storage: a child of fork() inherits the parent's waiters in
// a condition variable, and destroying it at the child's exit would wait for
// them for good.
using test::Latch;

// Exit codes of a shape besides its own: the library could not be brought up,
// or a step the shape waits for never came.
constexpr int kNotServing = 3;
constexpr int kNeverCame = 4;

void Print(const std::string& text);
void Note(const std::string& text);

// Installs the log sink. Called once, before the shape runs.
void InstallSink();
// Whether the sink prints the library's lines (a shape whose threads log in a
// tight loop does not); it passes them through its hook all the same.
void PrintLibraryLines(bool on);
// Runs around every line the sink gets, with the line's tag and text: a
// client's own log handling (a lock it takes, say).
using SinkHook = void (*)(const char* tag, const char* text);
void SetSinkHook(SinkHook hook);

// In a child that fork() just returned to: its lines carry "child ", it dies
// with the thread that forked it (so that a stuck child never outlives a
// killed run), and its callback records start empty.
void BecomeChild();

// How a forked child ended, and what it used.
struct ChildEnd {
    bool ended = false;  // by itself, within the bound
    bool exited = false;
    int status = -1;  // its exit status, when it exited
    int signal = 0;   // the signal that ended it, if one did
    long long cpuUs = 0;
    long long livedMs = 0;  // from `forked` to its end (or its kill)
};
// Waits up to `bound` for the child; then kills it, if `kill`, and reaps it.
ChildEnd WaitForChild(pid_t child, std::chrono::steady_clock::time_point forked,
                      std::chrono::milliseconds bound, bool kill = true);
// "exit status 0", "killed by signal 9", "still running".
std::string Described(const ChildEnd& end);
// CPU per second of its life, a second at least: a child that ends at once is
// not judged by its few milliseconds.
long long CpuUsPerSecond(const ChildEnd& end);

// The threads a process's callbacks ran on, and how many calls.
class CallbackRecord {
  public:
    void note();
    void clear();
    size_t threads() const;
    int calls() const { return m_calls.load(); }

  private:
    mutable std::mutex m_mutex;
    std::set<pid_t> m_threads;
    std::atomic<int> m_calls{0};
};
CallbackRecord& Callbacks();

// Posts `count` requests of `kind` to this process's fake driver, one at a
// time, each answered (acknowledged, and its callback run) before the next;
// stops at the first that is not. Prints "<who>: requests answered N of
// count, acks A, callbacks C" and "<who>: callbacks ran on T thread(s)",
// counted over these requests.
void ServeAndReport(const std::string& who, int32_t kind, int count);

// The threads of this process, from /proc.
size_t ThreadCount();

}  // namespace camcfg::shapes
