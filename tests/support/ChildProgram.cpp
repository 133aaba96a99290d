/*
 * Runs a program with one argument, captures its stdout through a pipe and reports how it ended.
 * RunProgram spawns the child, reads until the pipe closes or the time limit passes, kills it in
 * the latter case, then reaps it and splits the output into lines. ChildProcess owns the pid in
 * between. The environment class builds a null-terminated array of the kind RunProgram takes as
 * `env`.
 */
#include "ChildProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "UniqueFd.h"

extern char** environ;

namespace camcfg::test {
namespace {

// A spawned child that is killed and reaped if the test leaves before it did.
class ChildProcess {
  public:
    explicit ChildProcess(pid_t pid) : m_pid(pid) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        // reap() sets m_pid to -1, so a child already reaped is skipped here; kill() with -1 would
        // signal every process this one may signal.
        if (m_pid > 0) {
            kill();
            reap();
        }
    }

    void kill() { ::kill(m_pid, SIGKILL); }
    // The wait status.
    int reap() {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        return status;
    }

  private:
    pid_t m_pid;
};

// Everything the child writes to `fd` until it closes it, or until `limit`.
bool ReadUntilEnd(int fd, std::chrono::milliseconds limit, std::string& out) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Recomputed on each pass, so partial output or an interrupted poll does not extend the
        // limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        // Zero means end of file: every copy of the write end is closed.
        if (got == 0) return true;
        if (got > 0) {
            out.append(buffer, static_cast<size_t>(got));
        } else if (errno != EINTR && errno != EAGAIN) {
            return false;
        }
    }
}

}  // namespace

ProgramRun RunProgram(const std::string& path, const std::string& argument,
                      std::chrono::milliseconds limit, char* const* env) {
    ProgramRun run;
    int ends[2];
    // Close-on-exec keeps both original ends out of the child; the copy dup2 makes on its stdout
    // lacks the flag and survives.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return run;
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    std::string program = path;
    std::string word = argument;
    char* argv[] = {program.data(), word.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv,
                                      env != nullptr ? env : environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held its write end, the read would never reach end of file.
    writeEnd.reset();
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn " << path << ": " << std::strerror(spawned);
        return run;
    }
    ChildProcess child(pid);

    std::string out;
    run.ended = ReadUntilEnd(readEnd.get(), limit, out);
    // Without the kill, waitpid could block on a child that is still running.
    if (!run.ended) child.kill();
    const int status = child.reap();
    run.exited = WIFEXITED(status);
    run.exitCode = run.exited ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    std::istringstream in(out);
    // An unterminated last line is kept: "a\n\nb" gives "a", "" and "b".
    for (std::string line; std::getline(in, line);) run.lines.push_back(line);
    return run;
}

EnvironmentWithoutLeakCheck::EnvironmentWithoutLeakCheck() {
    bool asan = false;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (text.rfind("ASAN_OPTIONS=", 0) == 0) {
            // Appended last to override an earlier setting: "ASAN_OPTIONS=x=1" becomes
            // "ASAN_OPTIONS=x=1:detect_leaks=0".
            text += ":detect_leaks=0";
            asan = true;
        }
        m_entries.push_back(text);
    }
    if (!asan) m_entries.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    // Pointers are taken only once m_entries is complete, since its growth could move the strings.
    for (std::string& entry : m_entries) m_pointers.push_back(entry.data());
    m_pointers.push_back(nullptr);
}

std::string Printed(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "\n  " + line;
    return text;
}

}  // namespace camcfg::test
