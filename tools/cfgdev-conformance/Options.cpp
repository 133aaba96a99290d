/*
 * Turns the command line into a `ParsedArguments` and supplies the help text. The parser walks the
 * arguments once, splits each into an option and perhaps a value, looks the option up in a table,
 * and lets one function check and store the value. Problems travel back as a reason string, where
 * empty means success, and the first one ends the parse. Nothing is printed here, and the file
 * system is not touched; the caller acts on the resulting action.
 */
#include "Options.h"

#include <cstddef>
#include <string_view>

namespace camcfg::conformance {
namespace {

enum class Name { Device, Timeout, Trigger, Json, Help };

struct OptionSpec {
    Name name;
    char shortName;
    const char* longName;
    bool takesValue;
};

// The table decides spelling and whether a value is taken. A new option also needs an enumerator,
// a case in `Apply` and a line in the usage text.
constexpr OptionSpec kOptions[] = {
    {Name::Device, 'd', "device", true},   {Name::Timeout, 't', "timeout", true},
    {Name::Trigger, 'r', "trigger", true}, {Name::Json, 'j', "json", false},
    {Name::Help, 'h', "help", false},
};

// Matches the whole name, so abbreviations such as "--time" are unknown. The pointer refers to the
// static table and stays valid.
const OptionSpec* FindLong(std::string_view name) {
    for (const OptionSpec& known : kOptions) {
        if (name == known.longName) return &known;
    }
    return nullptr;
}

const OptionSpec* FindShort(char name) {
    for (const OptionSpec& known : kOptions) {
        if (name == known.shortName) return &known;
    }
    return nullptr;
}

// Digits only: no sign, no blanks, no unit. Returns an empty string when the
// text is a number of seconds in range, otherwise the reason.
std::string ParseSeconds(std::string_view text, int& seconds) {
    const std::string range = "give 0 to " + std::to_string(kMaxTimeoutSeconds) + " seconds";
    if (text.empty()) return "--timeout: the value is empty; " + range;
    // Splits off negative numbers only to give a clearer message: "-5" is called negative, while
    // "-" and "-5s" fall through to the whole-number error.
    if (text[0] == '-' && text.size() > 1 &&
        text.find_first_not_of("0123456789", 1) == std::string_view::npos) {
        return "--timeout: '" + std::string(text) + "' is negative; " + range;
    }
    if (text.find_first_not_of("0123456789") != std::string_view::npos) {
        return "--timeout: '" + std::string(text) + "' is not a whole number of seconds; " + range;
    }
    long long value = 0;
    for (const char digit : text) {
        value = value * 10 + (digit - '0');
        // Checking after each digit keeps `value` from overflowing however long the text is: it
        // can reach at most 864009 before the return. Leading zeros are accepted, so "007" is 7.
        if (value > kMaxTimeoutSeconds)
            return "--timeout: '" + std::string(text) + "' is out of range; " + range;
    }
    // Written only on success, so a rejected text leaves the caller's value as it was.
    seconds = static_cast<int>(value);
    return {};
}

// Applies one option; returns the reason when its value is not acceptable.
std::string Apply(const OptionSpec& known, std::string_view value, ParsedArguments& parsed) {
    // Values land directly in `parsed`, so when an option is repeated the last one wins.
    Options& options = parsed.options;
    switch (known.name) {
        case Name::Device:
            if (value.empty()) return "--device: the path is empty";
            options.device = std::string(value);
            return {};
        case Name::Timeout:
            return ParseSeconds(value, options.timeoutSeconds);
        case Name::Trigger:
            if (value.empty()) return "--trigger: the file name is empty";
            options.trigger = std::string(value);
            return {};
        case Name::Json:
            options.json = true;
            return {};
        case Name::Help:
            // Parsing goes on after this, so "--help --bogus" ends as an error, not as help.
            parsed.action = ParsedArguments::Action::Help;
            return {};
    }
    return {};
}

// Starts from a fresh result, so options accepted before the mistake are not passed on.
ParsedArguments Error(std::string reason) {
    ParsedArguments parsed;
    parsed.action = ParsedArguments::Action::Error;
    parsed.error = std::move(reason);
    return parsed;
}

}  // namespace

ParsedArguments ParseArguments(int argc, const char* const argv[]) {
    ParsedArguments parsed;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const OptionSpec* known = nullptr;
        // These views point into `argv`; `Apply` copies what it keeps.
        std::string_view shown;  // the option as the user spelt it
        std::string_view value;
        bool hasValue = false;
        if (argument.size() > 2 && argument.substr(0, 2) == "--") {
            // The first '=' splits the argument, so "--device=/a=b" has the value "/a=b". Without
            // one, `substr` takes the whole argument as the name.
            const size_t equals = argument.find('=');
            shown = argument.substr(0, equals);
            known = FindLong(shown.substr(2));
            if (equals != std::string_view::npos) {
                value = argument.substr(equals + 1);
                // Kept apart from the value's content: "--device=" has an empty value, which
                // `Apply` rejects, and must not consume the next argument instead.
                hasValue = true;
            }
        } else if (argument.size() >= 2 && argument[0] == '-' && argument[1] != '-') {
            // The rest of a short option is its value, never more options: "-t5" means 5, "-jh"
            // fails because -j takes no value, and "-t=5" fails on the text "=5".
            shown = argument.substr(0, 2);
            known = FindShort(argument[1]);
            if (argument.size() > 2) {
                value = argument.substr(2);
                hasValue = true;
            }
        } else if (argument == "--") {
            // "--" ends the options, and as the tool takes no other arguments, anything after it
            // is an error.
            if (i + 1 < argc)
                return Error("unexpected argument '" + std::string(argv[i + 1]) + "'");
            break;
        } else {
            return Error("unexpected argument '" + std::string(argument) + "'");
        }
        if (known == nullptr) return Error("unknown option '" + std::string(shown) + "'");
        if (!known->takesValue && hasValue) {
            return Error("option '" + std::string(shown) + "' takes no value");
        }
        if (known->takesValue && !hasValue) {
            if (i + 1 >= argc) return Error("option '" + std::string(shown) + "' needs a value");
            // Takes the next argument whatever it looks like, so "--timeout -5" reaches the
            // negative-number message and "-d -j" names a device "-j". The increment keeps the
            // loop from reading it again as an option.
            value = argv[++i];
        }
        std::string reason = Apply(*known, value, parsed);
        if (!reason.empty()) return Error(std::move(reason));
    }
    return parsed;
}

// The device path and the upper limit come from the constants, but "default 10" is plain text and
// has to be kept equal to the initializer of `Options::timeoutSeconds`.
std::string UsageText() {
    return "Usage: camcfg-conformance [OPTION]...\n"
           "Checks that the camera configuration driver behind a V4L2 node offers what\n"
           "libcamcfgserver relies on. Run it while no other client (the library included)\n"
           "has the node open. It prints one line per check, OK or FAIL with what the\n"
           "library expects, then a summary.\n"
           "\n"
           "Options:\n"
           "  -d, --device PATH      the node to check (default " +
           std::string(kCfgDevNode) +
           ")\n"
           "  -t, --timeout SECONDS  how long to wait for the driver to post a request,\n"
           "                         0 to " +
           std::to_string(kMaxTimeoutSeconds) +
           " (default 10)\n"
           "  -r, --trigger FILE     post the requests by writing two request events\n"
           "                         (struct v4l2_event, 136 bytes each; kind 0x1004, then\n"
           "                         0x1002) into FILE in one write, as the cfgdev-test\n"
           "                         module's debugfs file \"event\" takes them; without it\n"
           "                         the driver must post at least one request itself\n"
           "  -j, --json             one JSON object per line instead of the text lines:\n"
           "                         {\"device\":PATH} first, then one per check\n"
           "                         {\"check\":NAME,\"result\":\"ok\"|\"fail\",\"detail\":TEXT,\n"
           "                         \"errno\":N,\"errno_name\":SYMBOL} (detail and errno only\n"
           "                         when there are any), last\n"
           "                         {\"checks\":N,\"passed\":N,\"failed\":N}\n"
           "  -h, --help             print this text and exit\n"
           "\n"
           "Exit status:\n"
           "  0  every check passed, or --help\n"
           "  1  at least one check failed\n"
           "  2  bad arguments: the reason is on standard error, nothing was checked\n";
}

}  // namespace camcfg::conformance
