// camcfg-conformance: checks that a camera configuration driver offers what
// libcamcfgserver relies on. Run it against the node while no other client
// (the library included) has it open; it prints one line per check, OK or
// FAIL with the reason, then a summary (or JSON lines with --json), and
// exits 0 when every check passed, 1 on any FAIL, 2 on bad arguments.
// `camcfg-conformance --help` lists the options.
//
// The checks in order: the open (OpenCheck.h), the subscription, an empty dequeue, then
// the requests (RequestChecks.h) and the status ioctls (StatusChecks.h), and
// last the unsubscription. A check that needs what an earlier one could not
// get is left out, so every FAIL line is a fault of its own.
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>

#include "CfgDevProtocol.h"
#include "OpenCheck.h"
#include "Options.h"
#include "Report.h"
#include "RequestChecks.h"
#include "ScopedFd.h"

namespace camcfg::conformance {
namespace {

constexpr const char kEmptyDequeue[] = "empty dequeue fails with ENOENT";

// Returns the sequence number the handle's next event must carry.
uint32_t CheckEmptyDequeue(Report& report, int fd) {
    v4l2_event event{};
    if (ioctl(fd, VIDIOC_DQEVENT, &event) == 0) {
        report.fail(kEmptyDequeue,
                    "an event was pending before any request; run the check while no other client "
                    "uses the node");
        return event.sequence + 1;
    }
    const int error = errno;
    if (error != ENOENT) {
        report.fail(
            kEmptyDequeue,
            "failed with " + ErrnoName(error) +
                "; a non-blocking VIDIOC_DQEVENT with nothing pending must fail with ENOENT",
            error);
    } else {
        report.ok(kEmptyDequeue);
    }
    return 0;
}

int Run(const Options& options) {
    Report report(options.json ? Report::Format::Json : Report::Format::Text);
    report.begin(options.device);

    camcfg::ScopedFd fd(CheckOpen(report, options.device));
    if (fd.get() < 0) return report.finish();
    v4l2_event_subscription sub = camcfg::RequestSubscription();
    if (!report.expect(Call(ioctl(fd.get(), VIDIOC_SUBSCRIBE_EVENT, &sub)),
                       "subscribe type 0x08001000 id 0x1000",
                       "VIDIOC_SUBSCRIBE_EVENT must accept the request event")) {
        return report.finish();
    }
    const uint32_t nextSequence = CheckEmptyDequeue(report, fd.get());
    CheckRequests(report, fd.get(), options, nextSequence);

    sub = camcfg::RequestSubscription();
    report.expect(Call(ioctl(fd.get(), VIDIOC_UNSUBSCRIBE_EVENT, &sub)),
                  "unsubscribe type 0x08001000 id 0x1000",
                  "VIDIOC_UNSUBSCRIBE_EVENT must accept the same record as the subscription");
    return report.finish();
}

}  // namespace
}  // namespace camcfg::conformance

int main(int argc, char** argv) {
    using camcfg::conformance::ParsedArguments;
    const ParsedArguments parsed = camcfg::conformance::ParseArguments(argc, argv);
    switch (parsed.action) {
        case ParsedArguments::Action::Help:
            std::fputs(camcfg::conformance::UsageText().c_str(), stdout);
            return camcfg::conformance::kExitPassed;
        case ParsedArguments::Action::Error:
            std::fprintf(stderr,
                         "camcfg-conformance: %s\n"
                         "Try 'camcfg-conformance --help' for the options and the exit statuses.\n",
                         parsed.error.c_str());
            return camcfg::conformance::kExitBadArguments;
        case ParsedArguments::Action::Run:
            break;
    }
    return camcfg::conformance::Run(parsed.options);
}
