/*
 * Turns log lines and device calls into step texts and merges them into one list in order of time.
 * A line carries in callsBefore the sequence number of the newest call when it was logged, the
 * value NewestCallSeq gives, and MergeSteps places the calls by that stamp.
 */
#include "LifecycleTimeline.h"

#include <sstream>

#include "FakeDriver.h"

namespace camcfg::test::lifecycle {
namespace {

char PriorityLetter(int priority) {
    switch (priority) {
        case ANDROID_LOG_DEBUG: return 'D';
        case ANDROID_LOG_INFO: return 'I';
        case ANDROID_LOG_WARN: return 'W';
        case ANDROID_LOG_ERROR: return 'E';
        default: return '?';
    }
}

}  // namespace

std::string LineStep(int priority, const std::string& text) {
    std::string step(1, PriorityLetter(priority));
    // A priority without a letter keeps its number: 2 gives "?(2)" before the text.
    if (step[0] == '?') step += "(" + std::to_string(priority) + ")";
    return step + " " + text;
}

std::string CallStep(const DeviceCall& call) {
    const bool failed = call.result < 0;
    if (call.kind == CallKind::Ioctl) return IoctlStep(call.request, call.fd, failed);
    return CallStep(call.kind, call.fd, failed);
}

std::string CallStep(CallKind kind, int fd, bool failed) {
    std::ostringstream step;
    step << kind;
    // realpath() names no descriptor.
    if (kind != CallKind::Resolve) step << " fd=" << fd;
    if (failed) step << " failed";
    return step.str();
}

std::string IoctlStep(unsigned long request, int fd, bool failed) {
    std::ostringstream step;
    step << CallKey{CallKind::Ioctl, request} << " fd=" << fd;
    if (failed) step << " failed";
    return step.str();
}

uint64_t NewestCallSeq() {
    const std::vector<DeviceCall> calls = FakeDriver().calls();
    return calls.empty() ? 0 : calls.back().seq;
}

// Both lists have to be in ascending order. With since 4, calls 5 and 6 and a line stamped 5, the
// result is call 5, the line, call 6.
std::vector<std::string> MergeSteps(const std::vector<StampedLine>& lines,
                                    const std::vector<DeviceCall>& calls, uint64_t since,
                                    int minPriority) {
    std::vector<std::string> steps;
    auto next = calls.begin();
    auto emitCallsUpTo = [&](uint64_t seq) {
        for (; next != calls.end() && next->seq <= seq; ++next) {
            if (next->seq > since) steps.push_back(CallStep(*next));
        }
    };
    for (const StampedLine& line : lines) {
        emitCallsUpTo(line.callsBefore);
        if (line.priority >= minPriority) steps.push_back(LineStep(line.priority, line.text));
    }
    // Adds the calls made after the last line, or all those after since when nothing was logged.
    emitCallsUpTo(UINT64_MAX);
    return steps;
}

}  // namespace camcfg::test::lifecycle
