/*
 * Runs one round of requests against an open device node and reports what the library would trip
 * over. CheckRequests drives it: it waits for readiness, moves the pending events into a vector,
 * judges those copies, reads the statuses, gives the records back and then looks at the queue once
 * more. The order matters because a dequeued event is gone from the handle, so later checks work
 * on the stored records, and what is pending after the acknowledgements counts as new. The round
 * ends early when the wait fails or nothing can be dequeued; other failures are reported and the
 * round goes on.
 */
#include "RequestChecks.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "CfgDevProtocol.h"
#include "ScopedFd.h"
#include "StatusChecks.h"

namespace camcfg::conformance {
namespace {

// More pending than this is a driver posting without end; the tool stops
// dequeuing there.
constexpr size_t kMaxRequests = 256;

// Pass and failure lines of a check share its name, so the two outcomes can be matched. The
// numbers in these names are plain text: the code compares against the constants of
// CfgDevProtocol.h, and a change there has to be repeated here.
constexpr const char kReadiness[] = "request signalled with input readiness";
constexpr const char kNoErrorBesideInput[] = "no POLLERR or POLLHUP beside POLLIN";
constexpr const char kDequeued[] = "pending request dequeued";
constexpr const char kTypeAndId[] = "request event type and id";
constexpr const char kKind[] = "request kind 0x1002 or 0x1004";
constexpr const char kSequence[] = "event sequence increments by one";
constexpr const char kReadinessCleared[] = "readiness cleared once the queue is empty";
constexpr const char kAcknowledged[] = "acknowledgement CFGDEV_IOC_ACK_REQ (0x408841E0)";
constexpr const char kNotPostedAgain[] = "acknowledged request not posted again";

// 24 bytes hold the longest result: "0x", 16 digits for a 64-bit value and the NUL make 19.
std::string Hex(unsigned long value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%lx", value);
    return text;
}

// "POLLIN | POLLPRI | POLLERR (revents 0xb)"
std::string PollBits(short revents) {
    // The table's order is the order of the names in the text. A bit missing from it still shows
    // in the hex value that PollBits appends.
    static const struct {
        short bit;
        const char* name;
    } kBits[] = {{POLLIN, "POLLIN"},    {POLLRDNORM, "POLLRDNORM"}, {POLLPRI, "POLLPRI"},
                 {POLLOUT, "POLLOUT"},  {POLLERR, "POLLERR"},       {POLLHUP, "POLLHUP"},
                 {POLLNVAL, "POLLNVAL"}};
    std::string names;
    for (const auto& bit : kBits) {
        if ((revents & bit.bit) == 0) continue;
        if (!names.empty()) names += " | ";
        names += bit.name;
    }
    // Reached for revents 0, and also when no set bit is in the table.
    if (names.empty()) names = "no readiness";
    // Without the cast to unsigned short, a value with its top bit set would be sign-extended and
    // print as 0xffffffffffff8000 instead of 0x8000 where long has 64 bits.
    return names + " (revents " + Hex(static_cast<unsigned short>(revents)) + ")";
}

// The payload is a byte array inside the event, so it is copied out rather than read through a
// cast pointer. The result is a separate object: a change to it reaches the event only when it is
// copied back, as Acknowledge does.
CfgReq2Dev RequestOf(const v4l2_event& event) {
    CfgReq2Dev request;
    std::memcpy(&request, event.u.data, sizeof(request));
    return request;
}

bool IsRequestEvent(const v4l2_event& event) {
    return event.type == CFGHUB_EVENT_TYPE && event.id == CFGHUB_EVENT_ID_REQUEST;
}

// Takes the raw number instead of the enum, because the driver may post a value that no enumerator
// names.
bool IsServedKind(uint32_t kind) {
    return kind == CFGREQ2DEV_KIND_CAM_STATUS || kind == CFGREQ2DEV_KIND_CSI_PHY_STATUS;
}

// "event 2 of 2 (sequence 1)"
std::string Which(const std::vector<v4l2_event>& events, size_t index) {
    return "event " + std::to_string(index + 1) + " of " + std::to_string(events.size()) +
           " (sequence " + std::to_string(events[index].sequence) + ")";
}

// Writes two requests, a CSI PHY status one and a camera status one, in one
// write: a driver posting them back to back, before the first is served.
// Returns 0, or the errno of the failed call.
int Trigger(const std::string& file) {
    v4l2_event events[2] = {};
    const _tag_qvcam_cfgreq2dev_kind kinds[2] = {CFGREQ2DEV_KIND_CSI_PHY_STATUS,
                                                 CFGREQ2DEV_KIND_CAM_STATUS};
    for (size_t i = 0; i < 2; ++i) {
        events[i].type = CFGHUB_EVENT_TYPE;
        events[i].id = CFGHUB_EVENT_ID_REQUEST;
        CfgReq2Dev request{};
        request.kind = kinds[i];
        std::memcpy(events[i].u.data, &request, sizeof(request));
    }
    camcfg::ScopedFd fd(open(file.c_str(), O_WRONLY | O_CLOEXEC));
    // The errno is copied into the return value before fd goes out of scope, so its destructor
    // cannot change what the caller sees.
    if (fd.get() < 0) return errno;
    const ssize_t written = write(fd.get(), events, sizeof(events));
    if (written < 0) return errno;
    // A short write sets no errno, so EIO stands in for it: if the file takes one of the two
    // events, the caller still gets a failure.
    return written == static_cast<ssize_t>(sizeof(events)) ? 0 : EIO;
}

// What the node reports with nothing pending, and when a request came.
struct Readiness {
    short idle;
    short signalled;
};

// Waits for a request and tells what kind of readiness it was signalled
// with; nothing when no request came.
std::optional<Readiness> WaitForRequest(Report& report, int fd, const Options& options) {
    // Sampled with timeout 0 before the trigger writes anything; afterwards the idle state could
    // no longer be seen. POLLPRI is asked for as well, so that a driver signalling only priority
    // can be told from one that signals nothing.
    pollfd idle{fd, POLLIN | POLLPRI, 0};
    // A failed sample counts as no bits at all, so CheckNoErrorBesideInput then judges the second
    // poll alone.
    if (poll(&idle, 1, 0) < 0) idle.revents = 0;
    if (!options.trigger.empty()) {
        if (const int error = Trigger(options.trigger)) {
            report.fail(
                kReadiness,
                "cannot write the requests into " + options.trigger + ": " + ErrnoName(error),
                error);
            return std::nullopt;
        }
    }
    pollfd pfd{fd, POLLIN | POLLPRI, 0};
    // poll takes milliseconds: 5 seconds become 5000. A timeout of 0 would only sample, and a
    // negative one would wait without limit.
    const int ready = poll(&pfd, 1, options.timeoutSeconds * 1000);
    if (ready < 0) {
        const int error = errno;
        report.fail(kReadiness, "poll failed with " + ErrnoName(error), error);
        return std::nullopt;
    }
    if (ready == 0) {
        report.fail(kReadiness,
                    "no request within " + std::to_string(options.timeoutSeconds) +
                        " s; make the driver post one (or use --trigger), or raise --timeout");
        return std::nullopt;
    }
    // POLLIN is enough, whatever stands beside it: POLLIN | POLLERR passes here and is left to
    // CheckNoErrorBesideInput. POLLERR alone ends in the last branch.
    if ((pfd.revents & POLLIN) != 0) {
        report.ok(kReadiness);
    } else if ((pfd.revents & POLLPRI) != 0) {
        report.fail(
            kReadiness,
            "events are signalled with priority readiness only; the library waits for input "
            "readiness (EPOLLIN), so it would never see a request: report EPOLLIN | EPOLLRDNORM "
            "from the driver's poll while events are pending, not only EPOLLPRI (as "
            "v4l2_ctrl_poll does)");
    } else {
        report.fail(kReadiness, "the node reported neither input nor priority readiness: " +
                                    PollBits(pfd.revents));
    }
    return Readiness{idle.revents, pfd.revents};  // whatever was reported, a request may be pending
}

// poll(2) reports an error or a hang-up whether asked for or not; the
// library's loop takes either as the end of the device, idle or not.
void CheckNoErrorBesideInput(Report& report, const Readiness& readiness) {
    constexpr short kEnd = POLLERR | POLLHUP | POLLNVAL;
    std::string seen;
    // The idle state goes first, so a bit that is set in both samples is reported once, as present
    // even before a request came.
    if ((readiness.idle & kEnd) != 0) {
        seen = "with nothing pending, poll reported " + PollBits(readiness.idle);
    } else if ((readiness.signalled & kEnd) != 0) {
        seen = "poll reported " + PollBits(readiness.signalled);
    } else {
        report.ok(kNoErrorBesideInput);
        return;
    }
    report.fail(
        kNoErrorBesideInput,
        seen +
            " on a node that serves requests; the library ends its event loop on an error "
            "or a hang-up and serves nothing more until UnInit and Init: report EPOLLERR or "
            "EPOLLHUP only when the device is gone (do not merge a buffer queue's poll, such as "
            "vb2_fop_poll's EPOLLERR while not streaming, into this node's)");
}

// drained stays false when dequeuing stopped at kMaxRequests or on another errno. Events may then
// still be pending, and CheckRequests skips the check that readiness was cleared.
struct Dequeued {
    std::vector<v4l2_event> events;
    bool drained = false;  // the last dequeue failed with ENOENT: nothing is pending
};

// Dequeues until the queue is empty, as the library does one readiness at a time.
std::optional<Dequeued> DequeueAll(Report& report, int fd) {
    Dequeued dequeued;
    int error = 0;
    while (dequeued.events.size() < kMaxRequests) {
        v4l2_event event{};
        // fd has to be open with O_NONBLOCK: on a blocking handle the V4L2 event core waits for
        // the next event instead of failing with ENOENT.
        if (ioctl(fd, VIDIOC_DQEVENT, &event) < 0) {
            error = errno;
            break;
        }
        dequeued.events.push_back(event);
    }
    const size_t n = dequeued.events.size();
    // With no event stored, the first call must have failed, so error is set. It may be ENOENT:
    // readiness was signalled but nothing was there to dequeue.
    if (n == 0) {
        report.fail(kDequeued,
                    "failed with " + ErrnoName(error) +
                        "; a pending request must dequeue with VIDIOC_DQEVENT",
                    error);
        return std::nullopt;
    }
    const std::string count = std::to_string(n) + (n == 1 ? " request" : " requests");
    // Tested before error, which is still 0 when the limit ended the loop; the next branch would
    // take that 0 for a failed call.
    if (n == kMaxRequests) {
        report.fail(kDequeued,
                    "still more pending after " + count +
                        "; run the check while the driver posts requests only when asked");
    } else if (error != ENOENT) {
        report.fail(kDequeued,
                    "dequeued " + count + ", then VIDIOC_DQEVENT failed with " + ErrnoName(error) +
                        "; with nothing pending it must fail with ENOENT",
                    error);
    } else {
        dequeued.drained = true;
        report.ok(kDequeued, count + ", then ENOENT");
    }
    // The events go back to the caller even after a failure above, so their contents are still
    // checked and acknowledged.
    return dequeued;
}

void CheckTypeAndId(Report& report, const std::vector<v4l2_event>& events) {
    for (size_t i = 0; i < events.size(); ++i) {
        // The first wrong event ends the check, so it gives one line however many are wrong.
        if (IsRequestEvent(events[i])) continue;
        report.fail(kTypeAndId,
                    Which(events, i) + ": got type " + Hex(events[i].type) + " id " +
                        Hex(events[i].id) +
                        "; requests must be type 0x08001000, id 4096 (0x1000), and the library "
                        "answers any other event with result -22");
        return;
    }
    report.ok(kTypeAndId);
}

void CheckKinds(Report& report, const std::vector<v4l2_event>& events) {
    // Stays false when no event has the request type and id. The check then prints neither a pass
    // nor a failure, since the payload of another event says nothing about kinds.
    bool any = false;
    for (size_t i = 0; i < events.size(); ++i) {
        if (!IsRequestEvent(events[i])) continue;  // the type and id check names it
        any = true;
        const auto kind = static_cast<uint32_t>(RequestOf(events[i]).kind);
        if (IsServedKind(kind)) continue;
        report.fail(kKind,
                    Which(events, i) + " has kind " + Hex(kind) +
                        " (payload bytes 32 to 35); the library serves 0x1002 "
                        "(CFGREQ2DEV_KIND_CAM_STATUS) and 0x1004 (CFGREQ2DEV_KIND_CSI_PHY_STATUS) "
                        "and answers any other kind with result -22, without a status");
        return;
    }
    if (any) report.ok(kKind);
}

// The V4L2 event core numbers the events of a file handle from 0, one by one
// across its subscriptions; a gap is events it dropped.
void CheckSequence(Report& report, const std::vector<v4l2_event>& events, uint32_t nextSequence) {
    static const std::string kLost =
        "; the V4L2 event core drops the oldest event once a subscription's queue (the elems of "
        "v4l2_event_subscribe()) is full, and the driver then waits for acknowledgements that "
        "never "
        "come: subscribe with a queue as deep as the requests the driver posts before they are "
        "served";
    for (size_t i = 0; i < events.size(); ++i) {
        // The first event is measured against the caller's number and each later one against its
        // predecessor. With nextSequence 0 and sequences 0, 1, 4, the third is expected to be 2.
        // The sum is unsigned, so 0xffffffff is followed by 0.
        const uint32_t expected = i == 0 ? nextSequence : events[i - 1].sequence + 1;
        const uint32_t sequence = events[i].sequence;
        if (sequence == expected) continue;
        const std::string where =
            i == 0 ? " is the first of this handle, where " + std::to_string(expected)
                   : " follows sequence " + std::to_string(events[i - 1].sequence) + ", where " +
                         std::to_string(expected);
        // The unsigned difference tells a jump ahead from a step back. 4 where 2 was due gives 2,
        // so two events were lost. A repeated 3 where 4 was due gives 0xffffffff, which is in the
        // upper half and means the number did not grow.
        if (sequence - expected < 0x80000000u) {
            report.fail(kSequence, Which(events, i) + where + " was due: " +
                                       std::to_string(sequence - expected) + " lost" + kLost);
        } else {
            report.fail(kSequence, Which(events, i) + where +
                                       " was due: sequence numbers must grow by one per event");
        }
        return;
    }
    // front() and back() need at least one event; DequeueAll returns no value rather than an empty
    // list.
    report.ok(kSequence, events.size() == 1 ? "sequence " + std::to_string(events[0].sequence)
                                            : "sequence " + std::to_string(events.front().sequence) +
                                                  " to " + std::to_string(events.back().sequence));
}

// The library dequeues once per readiness: readiness left set with nothing
// pending wakes it for a dequeue that fails, again and again.
void CheckReadinessCleared(Report& report, int fd) {
    // Meaningful only after a dequeue failed with ENOENT, and it relies on the driver posting
    // nothing in between. POLLPRI left set does not fail the check, because the library waits for
    // input readiness.
    pollfd pfd{fd, POLLIN | POLLPRI, 0};
    const int ready = poll(&pfd, 1, 0);
    if (ready < 0) {
        const int error = errno;
        report.fail(kReadinessCleared, "poll failed with " + ErrnoName(error), error);
    } else if ((pfd.revents & POLLIN) != 0) {
        report.fail(
            kReadinessCleared,
            "poll still reports " + PollBits(pfd.revents) +
                " after every pending event was dequeued (VIDIOC_DQEVENT fails with ENOENT); the "
                "library would wake for a dequeue that fails, again and again: report EPOLLIN only "
                "while v4l2_event_pending() is not 0");
    } else {
        report.ok(kReadinessCleared);
    }
}

// Gives every request back as the library does: result 0 for a served kind
// (the tool's status read), -22 for anything else, none when noAck is set.
// Returns the records the driver accepted.
std::vector<v4l2_event> Acknowledge(Report& report, int fd, std::vector<v4l2_event> events) {
    std::vector<v4l2_event> accepted;
    // events is the function's own copy, so filling in results leaves the caller's dequeued
    // records as the driver posted them.
    for (v4l2_event& event : events) {
        CfgReq2Dev request = RequestOf(event);
        // Skipped requests stay out of the returned list, so CheckNotPostedAgain does not look for
        // them.
        if ((request.flags & CFGREQ_FLAG_NO_ACK) != 0) continue;
        request.result = IsRequestEvent(event) && IsServedKind(static_cast<uint32_t>(request.kind))
                             ? 0
                             : CFGREQ_RESULT_REJECTED;
        // Only the payload is rewritten; type, id and sequence go back just as they were dequeued.
        std::memcpy(event.u.data, &request, sizeof(request));
        if (ioctl(fd, CFGDEV_IOC_ACK_REQ, &event) < 0) {
            const int error = errno;
            report.fail(
                kAcknowledged,
                "failed with " + ErrnoName(error) + " for kind " +
                    Hex(static_cast<uint32_t>(request.kind)) +
                    "; the driver must accept the dequeued record back with its result filled in",
                error);
            // The first refusal ends the loop, but records accepted before it are still returned:
            // if the third of three is refused, the other two are still checked for being posted
            // again.
            return accepted;
        }
        accepted.push_back(event);
    }
    // A refusal has returned already, so an empty list here means that every request was skipped
    // for its flag.
    if (accepted.empty()) {
        report.ok(kAcknowledged,
                  "not tried: every request asked for no acknowledgement (noAck, flags bit 0)");
    } else {
        report.ok(kAcknowledged, "gave back " + std::to_string(accepted.size()) +
                                     (accepted.size() == 1 ? " request" : " requests"));
    }
    return accepted;
}

// The same request: everything but the result the library filled in.
bool SameRequest(const v4l2_event& a, const v4l2_event& b) {
    CfgReq2Dev ra = RequestOf(a);
    CfgReq2Dev rb = RequestOf(b);
    // The given record carries the result filled in by Acknowledge, while a repost carries the
    // driver's own, so both are levelled before the bytes are compared. The sequence is left out
    // too, because a repost gets a new number. The two requests of Trigger stay distinct through
    // their kinds.
    ra.result = rb.result = 0;
    return a.type == b.type && a.id == b.id && std::memcmp(&ra, &rb, sizeof(ra)) == 0;
}

// A driver that does not take the acknowledgement as the completion waits
// and posts the request again; the library would serve it again and again.
// Seen here when the driver posts it again before the acknowledgement returns
// or right after.
void CheckNotPostedAgain(Report& report, int fd, const std::vector<v4l2_event>& acknowledged) {
    size_t fresh = 0;
    // The limit keeps a driver that posts without end from holding the tool here.
    while (fresh < kMaxRequests) {
        v4l2_event event{};
        if (ioctl(fd, VIDIOC_DQEVENT, &event) < 0) {
            const int error = errno;
            if (error != ENOENT) {
                report.fail(kNotPostedAgain,
                            "VIDIOC_DQEVENT failed with " + ErrnoName(error) +
                                "; with nothing pending it must fail with ENOENT",
                            error);
                return;
            }
            break;
        }
        // Each new event is compared with every record given back, since a driver may repeat an
        // earlier one and not just the last.
        for (const v4l2_event& given : acknowledged) {
            if (!SameRequest(event, given)) continue;
            report.fail(
                kNotPostedAgain,
                "CFGDEV_IOC_ACK_REQ returned 0, then the driver posted the same request again "
                "(kind " +
                    Hex(static_cast<uint32_t>(RequestOf(event).kind)) + ", sequence " +
                    std::to_string(event.sequence) +
                    "); the acknowledgement must complete the request: the library gives each "
                    "request back once and never repeats it");
            return;
        }
        // Events counted here are taken off the queue but not acknowledged.
        ++fresh;
    }
    if (fresh == 0) {
        report.ok(kNotPostedAgain);
    } else {
        report.ok(kNotPostedAgain,
                  std::to_string(fresh) + " new request(s) pending, none given back before");
    }
}

}  // namespace

// Each step builds on the one before: records exist only after the drain, and a repost can be
// recognised only from records the driver has accepted.
void CheckRequests(Report& report, int fd, const Options& options, uint32_t nextSequence) {
    const std::optional<Readiness> readiness = WaitForRequest(report, fd, options);
    if (!readiness) return;
    CheckNoErrorBesideInput(report, *readiness);
    const std::optional<Dequeued> dequeued = DequeueAll(report, fd);
    if (!dequeued) return;
    CheckTypeAndId(report, dequeued->events);
    CheckKinds(report, dequeued->events);
    CheckSequence(report, dequeued->events, nextSequence);
    if (dequeued->drained) CheckReadinessCleared(report, fd);
    // Read between dequeue and acknowledgement, because Acknowledge reports result 0 for served
    // kinds on the strength of a status read.
    CheckStatusIoctls(report, fd);
    const std::vector<v4l2_event> accepted = Acknowledge(report, fd, dequeued->events);
    if (!accepted.empty()) CheckNotPostedAgain(report, fd, accepted);
}

}  // namespace camcfg::conformance
