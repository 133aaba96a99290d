// camcfg-conformance's command line: what each argument list parses to, and
// what the built tool prints and exits with for it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Options.h"
#include "ToolRun.h"

namespace camcfg::conformance {
namespace {

using Action = ParsedArguments::Action;

// Puts the program name in front, so the parser gets the argc and argv shape of main: {"-t5"}
// arrives as a count of 2. The vector is taken by value, so the insert leaves the caller's list as
// it was and the same list can go to RunTool afterwards. No null pointer follows the last argument
// here, so the count alone marks the end.
ParsedArguments Parse(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "camcfg-conformance");
    return ParseArguments(static_cast<int>(arguments.size()), arguments.data());
}

// Quotes each argument, so that an empty one or a leading space stays visible in a failure:
// {"--timeout", " 5"} gives '--timeout' ' 5'. An empty list gives an empty string.
std::string Joined(const std::vector<const char*>& arguments) {
    std::string text;
    for (const char* argument : arguments)
        text += std::string(text.empty() ? "" : " ") + "'" + argument + "'";
    return text;
}

// The rows fill these fields by position, so a new field has to be added to the rows at the same
// place. Each row states the whole expected result, including the defaults for options it does not
// pass.
struct ValidCase {
    std::vector<const char*> arguments;
    Action action;
    std::string device;
    int timeoutSeconds;
    std::string trigger;
    bool json;
};

// The rows fix the rules that are easy to lose in a parser change: both ends of the timeout range
// are accepted, "007" is read as decimal 7, the later of two timeouts wins, and
// "--device=/dev/a=b" is split at the first '=' only. A lone "--" leaves everything at its
// default.
TEST(ConformanceArgumentsTest, ParseArguments_WhenValid_GivesTheOptions) {
    const std::string node = kCfgDevNode;
    const ValidCase cases[] = {
        {{}, Action::Run, node, 10, "", false},
        {{"--timeout", "0"}, Action::Run, node, 0, "", false},
        {{"--timeout=86400"}, Action::Run, node, 86400, "", false},
        {{"-t5"}, Action::Run, node, 5, "", false},
        {{"-t", "007"}, Action::Run, node, 7, "", false},
        {{"--timeout", "1", "--timeout", "2"}, Action::Run, node, 2, "", false},
        {{"--device", "/dev/video3"}, Action::Run, "/dev/video3", 10, "", false},
        {{"--device=/dev/a=b"}, Action::Run, "/dev/a=b", 10, "", false},
        {{"-d", "/dev/x", "-r", "/sys/kernel/debug/cfgdev-test/event", "-j"},
         Action::Run,
         "/dev/x",
         10,
         "/sys/kernel/debug/cfgdev-test/event",
         true},
        {{"--trigger=/tmp/event", "--json"}, Action::Run, node, 10, "/tmp/event", true},
        {{"--"}, Action::Run, node, 10, "", false},
        {{"--help"}, Action::Help, node, 10, "", false},
        {{"-h"}, Action::Help, node, 10, "", false},
    };
    for (const ValidCase& c : cases) {
        // The expectations below are shared by all rows, so without this a failure would not tell
        // which argument list caused it.
        SCOPED_TRACE(Joined(c.arguments));
        const ParsedArguments parsed = Parse(c.arguments);
        // Prints the parser's own reason when a list that should be valid is refused.
        EXPECT_EQ(parsed.action, c.action) << parsed.error;
        EXPECT_EQ(parsed.options.device, c.device);
        EXPECT_EQ(parsed.options.timeoutSeconds, c.timeoutSeconds);
        EXPECT_EQ(parsed.options.trigger, c.trigger);
        EXPECT_EQ(parsed.options.json, c.json);
    }
}

// --- the built tool ------------------------------------------------------

std::string BadArguments(const std::string& reason) {
    // The complete stderr text for a refused command line. It is compared for equality, so an
    // extra or missing line fails the test too.
    return "camcfg-conformance: " + reason +
           "\nTry 'camcfg-conformance --help' for the options and the exit statuses.\n";
}

// The reason is the bare text, without program name or hint: it is compared as it stands with the
// parser's error, and wrapped by BadArguments for the tool's output.
struct BadCase {
    std::vector<const char*> arguments;
    std::string reason;
};

// Near misses get different reasons: "-" is no number, while "-1" is a negative one. 4294967296 is
// 2^32, which would wrap to an acceptable 0 in 32 bits, and the longest value does not fit 64 bits
// either. "--time" shows that abbreviations are refused, "-jh" that short flags cannot be bundled,
// and the last row that a help option does not hide a later error.
TEST(ConformanceArgumentsTest, Tool_WhenArgumentsAreBad_ExitsTwoWithTheReasonOnStderr) {
    // Shared ending of the timeout reasons. 86401 below is the first value past the limit; 86400
    // is accepted in the table of valid cases.
    const std::string range = "give 0 to 86400 seconds";
    const BadCase cases[] = {
        {{"--timeout", "abc"}, "--timeout: 'abc' is not a whole number of seconds; " + range},
        {{"--timeout", "5s"}, "--timeout: '5s' is not a whole number of seconds; " + range},
        {{"--timeout", "1.5"}, "--timeout: '1.5' is not a whole number of seconds; " + range},
        {{"--timeout", " 5"}, "--timeout: ' 5' is not a whole number of seconds; " + range},
        {{"--timeout", "+5"}, "--timeout: '+5' is not a whole number of seconds; " + range},
        {{"--timeout", "-"}, "--timeout: '-' is not a whole number of seconds; " + range},
        {{"--timeout", "-1"}, "--timeout: '-1' is negative; " + range},
        {{"-t-5"}, "--timeout: '-5' is negative; " + range},
        {{"--timeout", "86401"}, "--timeout: '86401' is out of range; " + range},
        {{"--timeout", "4294967296"}, "--timeout: '4294967296' is out of range; " + range},
        {{"--timeout", "99999999999999999999999"},
         "--timeout: '99999999999999999999999' is out of range; " + range},
        {{"--timeout="}, "--timeout: the value is empty; " + range},
        {{"--timeout"}, "option '--timeout' needs a value"},
        {{"-t"}, "option '-t' needs a value"},
        {{"--device"}, "option '--device' needs a value"},
        {{"--json", "--trigger"}, "option '--trigger' needs a value"},
        {{"--device", ""}, "--device: the path is empty"},
        {{"--trigger="}, "--trigger: the file name is empty"},
        {{"--json=yes"}, "option '--json' takes no value"},
        {{"--help=1"}, "option '--help' takes no value"},
        {{"-jh"}, "option '-j' takes no value"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--time", "5"}, "unknown option '--time'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--=5"}, "unknown option '--'"},
        {{"video251"}, "unexpected argument 'video251'"},
        {{"-"}, "unexpected argument '-'"},
        {{"--", "--json"}, "unexpected argument '--json'"},
        {{"--help", "--timeout", "abc"},
         "--timeout: 'abc' is not a whole number of seconds; " + range},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(Joined(c.arguments));
        const ParsedArguments parsed = Parse(c.arguments);
        EXPECT_EQ(parsed.action, Action::Error);
        EXPECT_EQ(parsed.error, c.reason);
        // The same list goes through the built tool, which ties its exit status and printed text
        // to the parser result just checked.
        const ToolRun run = RunTool(c.arguments);
        EXPECT_EQ(run.exitStatus, kExitBadArguments);
        EXPECT_EQ(run.err, BadArguments(c.reason));
        EXPECT_EQ(run.out, "") << "nothing is checked";
    }
}

TEST(ConformanceArgumentsTest, Tool_Help_ListsEveryOptionAndExitStatus) {
    for (const char* help : {"--help", "-h"}) {
        const ToolRun run = RunTool({help});
        EXPECT_EQ(run.exitStatus, 0) << help;
        EXPECT_EQ(run.err, "") << help;
        EXPECT_EQ(run.out, UsageText()) << help;
    }
    // The loop above showed that the tool prints exactly this text, so searching it here covers
    // the tool's output as well.
    const std::string usage = UsageText();
    // The exit statuses are searched with the line break and indentation before them, so a digit
    // elsewhere in the text cannot match.
    for (const char* item : {"-d, --device PATH", "-t, --timeout SECONDS", "-r, --trigger FILE",
                             "-j, --json", "-h, --help", "\n  0  every check passed",
                             "\n  1  at least one check failed", "\n  2  bad arguments"}) {
        EXPECT_NE(usage.find(item), std::string::npos) << item;
    }
}

// Getting a failed check instead of the bad-arguments status shows that the command line was
// accepted and the tool went on to open the device. The path does not exist, so the open is the
// one check counted.
TEST(ConformanceArgumentsTest, Tool_WhenArgumentsAreGood_Checks) {
    const char* node = "/nonexistent/video251";
    ToolRun run = RunTool({"--device", node, "--timeout", "0"});
    EXPECT_EQ(run.exitStatus, kExitFailed);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(
        run.out,
        "camcfg-conformance: /nonexistent/video251\n"
        "FAIL open read-write, non-blocking: failed with ENOENT (No such file or directory); "
        "there is no node at this path: the driver was not probed or did not register its video "
        "device (its probe in dmesg, its video_register_device() call), or no ueventd rule makes "
        "the node, or the path is wrong\n"
        "1 checks: 0 passed, 1 failed\n");

    // The same failure through the short options and as JSON, one object per line. The detail
    // repeats the text report's wording, and the error is also given as number and name.
    run = RunTool({"-j", "-d", node});
    EXPECT_EQ(run.exitStatus, kExitFailed);
    EXPECT_EQ(
        run.out,
        "{\"device\":\"/nonexistent/video251\"}\n"
        "{\"check\":\"open read-write, non-blocking\",\"result\":\"fail\",\"detail\":\"failed with "
        "ENOENT (No such file or directory); there is no node at this path: the driver was not "
        "probed or did not register its video device (its probe in dmesg, its "
        "video_register_device() call), or no ueventd rule makes the node, or the path is "
        "wrong\",\"errno\":2,\"errno_name\":\"ENOENT\"}\n"
        "{\"checks\":1,\"passed\":0,\"failed\":1}\n");
}

}  // namespace
}  // namespace camcfg::conformance
