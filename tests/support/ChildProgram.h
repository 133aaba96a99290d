// A test program run as a child process, its standard output collected line
// by line, for behaviour that only shows in a process of its own: how it
// exits, whether it hangs, what a forked child does.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace camcfg::test {

struct ProgramRun {
    bool ended = false;              // closed its output within the limit; otherwise it was killed
    bool exited = false;             // by exit() or a return from main, not by a signal
    int exitCode = -1;               // -1 unless it exited
    int signal = 0;                  // the signal that ended it, 0 unless one did
    std::vector<std::string> lines;  // what it printed, one entry a line
};

// Runs `path argument`, with `env` as its environment (null: ours), and kills
// it once it has not closed its output within `limit`.
ProgramRun RunProgram(const std::string& path, const std::string& argument,
                      std::chrono::milliseconds limit, char* const* env = nullptr);

// Our environment with LeakSanitizer's check at exit switched off, for
// RunProgram's `env`.
class EnvironmentWithoutLeakCheck {
  public:
    EnvironmentWithoutLeakCheck();
    // The pointers name the entries' own characters.
    EnvironmentWithoutLeakCheck(const EnvironmentWithoutLeakCheck&) = delete;
    EnvironmentWithoutLeakCheck& operator=(const EnvironmentWithoutLeakCheck&) = delete;
    char* const* get() { return m_pointers.data(); }

  private:
    std::vector<std::string> m_entries;
    std::vector<char*> m_pointers;
};

// The lines, one under the other, for a failure message.
std::string Printed(const std::vector<std::string>& lines);

}  // namespace camcfg::test
