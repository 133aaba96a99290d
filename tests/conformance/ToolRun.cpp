/*
 * Spawns the program at CAMCFG_CONFORMANCE_PATH with the given arguments and this process's
 * environment, reads its stdout and then its stderr to the end through two pipes, and collects its
 * exit status. The write ends have to be closed here before the reading starts, or end of file
 * would never come.
 */
#include "ToolRun.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace camcfg::conformance {
namespace {

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

}  // namespace

ToolRun RunTool(const std::vector<const char*>& arguments) {
    ToolRun run;
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(CAMCFG_CONFORMANCE_PATH)};
    for (const char* argument : arguments) argv.push_back(const_cast<char*>(argument));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, CAMCFG_CONFORMANCE_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // Both outputs are far below a pipe's capacity: reading one after the
    // other cannot block the tool.
    run.out = ReadAll(out[0]);
    run.err = ReadAll(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    // When the spawn failed there is no child to wait for, and a child ended by a signal fails
    // WIFEXITED. Both leave exitStatus at -1.
    if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.exitStatus = WEXITSTATUS(status);
    return run;
}

}  // namespace camcfg::conformance
