/*
 * Runs a program with its stdout and stderr on pipes and reads the captured text back as lines,
 * steps and log records. RunDemo spawns the child, Drain fills the two strings until end of file
 * or the deadline, and the child is then reaped, after a SIGKILL if the time ran out. The
 * accessors of DemoRun split the stored output anew on each call, with kLogHeading as the border
 * between report and log.
 */
#include "DemoRun.h"

#include <android/log.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <regex>
#include <sstream>

#include "UniqueFd.h"

extern char** environ;

namespace camcfg::test {
namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool IsStepLine(const std::string& line) {
    static const std::regex step(R"(^[0-9]+\. .*)");
    return std::regex_match(line, step);
}

int PriorityOf(char letter) {
    switch (letter) {
        case 'V': return ANDROID_LOG_VERBOSE;
        case 'D': return ANDROID_LOG_DEBUG;
        case 'I': return ANDROID_LOG_INFO;
        case 'W': return ANDROID_LOG_WARN;
        case 'E': return ANDROID_LOG_ERROR;
        case 'F': return ANDROID_LOG_FATAL;
        default: return 0;
    }
}

// "01-02 03:04:05.678  100  101 I Tag     : a: b" gives pid 100, tid 101, ANDROID_LOG_INFO, the
// tag "Tag" without its padding and the text "a: b", since the tag ends at the first colon.
ThreadtimeLine ParseThreadtime(const std::string& text) {
    // logcat pads the tag to 8 columns.
    static const std::regex threadtime(
            R"(^[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} +([0-9]+) +([0-9]+) ([VDIWEF]) ([^ :]+) *: (.*)$)");
    std::smatch match;
    if (!std::regex_match(text, match, threadtime)) return {0, 0, {0, "", text}};
    return {static_cast<pid_t>(std::stol(match[1])), static_cast<pid_t>(std::stol(match[2])),
            {PriorityOf(match[3].str()[0]), match[4], match[5]}};
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
    bool open() {
        int fds[2];
        // Close-on-exec keeps these descriptors out of the child; the copies that dup2 makes on
        // its stdout and stderr lose the flag and stay open there.
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        read.reset(fds[0]);
        write.reset(fds[1]);
        return true;
    }
};

// Reads both pipes until both reach end of file or the bound is over.
bool Drain(Pipe& out, Pipe& err, DemoRun& run, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::array<pollfd, 2> fds{{{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // A failed poll, such as one interrupted by a signal, is repeated with whatever time is
        // left until the deadline.
        if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else {
                // End of file or a read error. poll ignores a negative descriptor, so the other
                // pipe can go on alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

}  // namespace

std::vector<std::string> DemoRun::stepLines() const {
    std::vector<std::string> steps;
    for (const std::string& line : reportLines()) {
        if (IsStepLine(line)) steps.push_back(line);
    }
    return steps;
}

// Stops at the log heading and keeps step lines and blank lines too; stepLines picks its own from
// this result.
std::vector<std::string> DemoRun::reportLines() const {
    std::vector<std::string> report;
    for (const std::string& line : Lines(out)) {
        if (line.rfind(kLogHeading, 0) == 0) break;
        report.push_back(line);
    }
    return report;
}

std::vector<ThreadtimeLine> DemoRun::logLines() const {
    std::vector<ThreadtimeLine> log;
    bool inLog = false;
    for (const std::string& line : Lines(out)) {
        if (inLog) log.push_back(ParseThreadtime(line));
        // Set after the push, so the heading itself is not parsed.
        inLog = inLog || line.rfind(kLogHeading, 0) == 0;
    }
    return log;
}

std::vector<LogLine> DemoRun::logOnly() const {
    std::vector<LogLine> lines;
    for (const ThreadtimeLine& line : logLines()) lines.push_back(line.line);
    return lines;
}

DemoRun RunDemo(const char* command, std::chrono::milliseconds bound) {
    DemoRun run;
    Pipe out;
    Pipe err;
    if (!out.open() || !err.open()) return run;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
    char* const argv[] = {const_cast<char*>(command), nullptr};
    const int spawned = posix_spawn(&run.pid, command, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child holds its own copies now. While a write end stays open here, its pipe can't reach
    // end of file and Drain would run into its bound.
    out.write.reset();
    err.write.reset();
    if (spawned != 0) {
        run.pid = -1;
        run.err = "posix_spawn failed: " + std::to_string(spawned);
        return run;
    }

    run.finished = Drain(out, err, run, bound);
    if (!run.finished) kill(run.pid, SIGKILL);
    int status = 0;
    // Reaps the child whether it ended or was killed; a wait interrupted by a signal starts again.
    while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (run.finished && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

}  // namespace camcfg::test
