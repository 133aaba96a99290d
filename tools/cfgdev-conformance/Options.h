// The command line of camcfg-conformance. Parsing is strict: a driver's CI
// runs the tool unattended, so a mistyped option or value stops the run with
// exit status 2 instead of checking with a value nobody asked for.
#pragma once

#include <string>

#include "CfgDevProtocol.h"

namespace camcfg::conformance {

// Exit statuses of the tool.
constexpr int kExitPassed = 0;  // every check passed
constexpr int kExitFailed = 1;  // at least one check failed
constexpr int kExitBadArguments = 2;

// The longest wait for a request: a day, well inside poll(2)'s milliseconds.
constexpr int kMaxTimeoutSeconds = 86400;

struct Options {
    std::string device = kCfgDevNode;
    int timeoutSeconds = 10;
    std::string trigger;  // empty: wait for the driver's own requests
    bool json = false;
};

struct ParsedArguments {
    enum class Action { Run, Help, Error };
    Action action = Action::Run;
    Options options;
    std::string error;  // for Action::Error: what is wrong, one line
};

// argv[0] is the program name; every other argument is an option or the
// value of the one before it ("--timeout 5", "--timeout=5", "-t 5", "-t5").
ParsedArguments ParseArguments(int argc, const char* const argv[]);

// The --help text: every option and every exit status.
std::string UsageText();

}  // namespace camcfg::conformance
