// camcfg-conformance: checks that a camera configuration driver offers what
// libcamcfgserver relies on. Run it against the node while no other client
// (the library included) has it open; it prints one line per check, OK or
// FAIL with the reason, then a summary, and exits 1 on any FAIL.
//
//   camcfg-conformance [--device PATH] [--timeout SECONDS] [--trigger FILE]
//
// One check needs a request from the driver: the tool waits for it up to the
// timeout. --trigger names a file to write a request event into (a
// struct v4l2_event, 136 bytes), as the cfgdev-test module's debugfs file
// /sys/kernel/debug/cfgdev-test/event takes it.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CfgDevProtocol.h"
#include "ScopedFd.h"

namespace {

struct Options {
    const char* device = camcfg::kCfgDevNode;
    int timeoutSeconds = 10;
    const char* trigger = nullptr;
};

// The symbols a driver developer greps the driver for; the C libraries of the
// targets do not all offer strerrorname_np().
std::string ErrnoSymbol(int error) {
    switch (error) {
        case EPERM: return "EPERM";
        case ENOENT: return "ENOENT";
        case EINTR: return "EINTR";
        case EIO: return "EIO";
        case ENXIO: return "ENXIO";
        case EAGAIN: return "EAGAIN";
        case ENOMEM: return "ENOMEM";
        case EACCES: return "EACCES";
        case EFAULT: return "EFAULT";
        case EBUSY: return "EBUSY";
        case ENODEV: return "ENODEV";
        case EINVAL: return "EINVAL";
        case ENOSPC: return "ENOSPC";
        case ENOTTY: return "ENOTTY";
        case ENOSYS: return "ENOSYS";
        default: return "errno " + std::to_string(error);
    }
}

class Report {
public:
    void ok(const std::string& check, const std::string& detail = {}) {
        ++m_passed;
        std::printf("OK   %s%s%s\n", check.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    }
    void fail(const std::string& check, const std::string& reason) {
        ++m_failed;
        std::printf("FAIL %s: %s\n", check.c_str(), reason.c_str());
    }
    // The check passes when `ret` is 0 or more; otherwise the reason names errno.
    bool expect(long ret, const std::string& check, const std::string& expected) {
        if (ret >= 0) {
            ok(check);
            return true;
        }
        fail(check, "failed with " + ErrnoName(errno) + "; " + expected);
        return false;
    }
    int finish() const {
        std::printf("%d checks: %d passed, %d failed\n", m_passed + m_failed, m_passed, m_failed);
        return m_failed == 0 ? 0 : 1;
    }
    static std::string ErrnoName(int error) {
        return ErrnoSymbol(error) + " (" + std::strerror(error) + ")";
    }

private:
    int m_passed = 0;
    int m_failed = 0;
};

std::string Hex(unsigned long value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%lx", value);
    return text;
}

bool ParseOptions(int argc, char** argv, Options& options) {
    static const option kLong[] = {{"device", required_argument, nullptr, 'd'},
                                   {"timeout", required_argument, nullptr, 't'},
                                   {"trigger", required_argument, nullptr, 'r'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "d:t:r:h", kLong, nullptr)) != -1;) {
        switch (c) {
            case 'd': options.device = optarg; break;
            case 't': options.timeoutSeconds = std::atoi(optarg); break;
            case 'r': options.trigger = optarg; break;
            default:
                std::fprintf(stderr, "usage: %s [--device PATH] [--timeout SECONDS] [--trigger FILE]\n", argv[0]);
                return false;
        }
    }
    return options.timeoutSeconds >= 0;
}

// Writes one CSI PHY status request into the trigger file.
bool Trigger(const char* file) {
    camcfg::ScopedFd fd(open(file, O_WRONLY | O_CLOEXEC));
    v4l2_event event{};
    event.type = CFGHUB_EVENT_TYPE;
    event.id = CFGHUB_EVENT_ID_REQUEST;
    CfgReq2Dev request{};
    request.kind = CFGREQ2DEV_KIND_CSI_PHY_STATUS;
    std::memcpy(event.u.data, &request, sizeof(request));
    return fd.get() >= 0 && write(fd.get(), &event, sizeof(event)) == static_cast<ssize_t>(sizeof(event));
}

// The reply's text: NUL-terminated within its 128 bytes, optional blanks and
// sign, then decimal digits only.
bool IsDecimalText(const char (&text)[sizeof(CfgStatusReply::text)], std::string& reason) {
    const void* nul = std::memchr(text, '\0', sizeof(text));
    if (nul == nullptr) {
        reason = "the 128-byte text has no terminating NUL";
        return false;
    }
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    if (*p == '+' || *p == '-') ++p;
    if (*p == '\0') {
        reason = "the text \"" + std::string(text) + "\" holds no digits";
        return false;
    }
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            reason = "the text \"" + std::string(text) + "\" is not a decimal number";
            return false;
        }
    }
    return true;
}

void CheckStatus(Report& report, int fd, unsigned int request, const char* name) {
    const std::string check = std::string(name) + " status ioctl";
    CfgStatusReply reply{};
    const int ret = ioctl(fd, request, &reply);
    if (ret < 0) {
        report.fail(check, "failed with " + Report::ErrnoName(errno) +
                                   "; the library expects 0 or more and the status as decimal text");
        return;
    }
    std::string reason;
    if (!IsDecimalText(reply.text, reason)) {
        report.fail(check, "returned " + std::to_string(ret) + " but " + reason +
                                   "; the library parses the text at offset 8 as a NUL-terminated decimal number");
        return;
    }
    report.ok(check, "returned " + std::to_string(ret) + ", text \"" + reply.text + "\"");
}

// Waits for a request and tells what kind of readiness it was signalled with.
bool CheckReadiness(Report& report, int fd, const Options& options) {
    const char* check = "request signalled with input readiness";
    if (options.trigger != nullptr && !Trigger(options.trigger)) {
        report.fail(check, std::string("cannot write a request into ") + options.trigger + ": " +
                                   Report::ErrnoName(errno));
        return false;
    }
    pollfd pfd{fd, POLLIN | POLLPRI, 0};
    const int ready = poll(&pfd, 1, options.timeoutSeconds * 1000);
    if (ready < 0) {
        report.fail(check, "poll failed with " + Report::ErrnoName(errno));
        return false;
    }
    if (ready == 0) {
        report.fail(check, "no request within " + std::to_string(options.timeoutSeconds) +
                                   " s; make the driver post one (or use --trigger), or raise --timeout");
        return false;
    }
    if ((pfd.revents & POLLIN) == 0) {
        report.fail(check, (pfd.revents & POLLPRI) != 0
                                   ? "events are signalled with priority readiness only; the library waits "
                                     "for input readiness (EPOLLIN), so it would never see a request: "
                                     "report EPOLLIN | EPOLLRDNORM from the driver's poll while events are "
                                     "pending, not only EPOLLPRI (as v4l2_ctrl_poll does)"
                                   : "the node reported neither input nor priority readiness (revents " +
                                             Hex(static_cast<unsigned short>(pfd.revents)) + ")");
        return true;  // the request is pending all the same
    }
    report.ok(check);
    return true;
}

void CheckRequest(Report& report, int fd) {
    v4l2_event event{};
    if (!report.expect(ioctl(fd, VIDIOC_DQEVENT, &event), "pending request dequeued",
                       "a pending request must dequeue with VIDIOC_DQEVENT")) {
        return;
    }
    if (event.type != CFGHUB_EVENT_TYPE || event.id != CFGHUB_EVENT_ID_REQUEST) {
        report.fail("request event type and id", "got type " + Hex(event.type) + " id " + Hex(event.id) +
                                                          "; requests must be type 0x08001000, id 4096 (0x1000)");
    } else {
        report.ok("request event type and id");
    }
    CheckStatus(report, fd, CFGDEV_IOC_GET_CAM_STATUS, "CFGDEV_IOC_GET_CAM_STATUS (0xC08841E2)");
    CheckStatus(report, fd, CFGDEV_IOC_GET_CSI_PHY_STATUS, "CFGDEV_IOC_GET_CSI_PHY_STATUS (0xC08841E3)");
    CfgReq2Dev request;
    std::memcpy(&request, event.u.data, sizeof(request));
    request.result = 0;
    std::memcpy(event.u.data, &request, sizeof(request));
    report.expect(ioctl(fd, CFGDEV_IOC_ACK_REQ, &event), "acknowledgement CFGDEV_IOC_ACK_REQ (0x408841E0)",
                  "the driver must accept the dequeued record back with its result filled in");
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) return 2;
    std::printf("camcfg-conformance: %s\n", options.device);
    Report report;

    camcfg::ScopedFd fd(open(options.device, O_RDWR | O_NONBLOCK));
    if (!report.expect(fd.get(), "open read-write, non-blocking",
                       "the library opens the node with O_RDWR | O_NONBLOCK")) {
        return report.finish();
    }
    v4l2_event_subscription sub = camcfg::RequestSubscription();
    if (!report.expect(ioctl(fd.get(), VIDIOC_SUBSCRIBE_EVENT, &sub),
                       "subscribe type 0x08001000 id 0x1000",
                       "VIDIOC_SUBSCRIBE_EVENT must accept the request event")) {
        return report.finish();
    }

    v4l2_event event{};
    const int ret = ioctl(fd.get(), VIDIOC_DQEVENT, &event);
    if (ret == 0) {
        report.fail("empty dequeue fails with ENOENT",
                    "an event was pending before any request; run the check while no other client uses the node");
    } else if (errno != ENOENT) {
        report.fail("empty dequeue fails with ENOENT", "failed with " + Report::ErrnoName(errno) +
                                                                "; a non-blocking VIDIOC_DQEVENT with nothing "
                                                                "pending must fail with ENOENT");
    } else {
        report.ok("empty dequeue fails with ENOENT");
    }

    if (CheckReadiness(report, fd.get(), options)) CheckRequest(report, fd.get());

    sub = camcfg::RequestSubscription();
    report.expect(ioctl(fd.get(), VIDIOC_UNSUBSCRIBE_EVENT, &sub), "unsubscribe type 0x08001000 id 0x1000",
                  "VIDIOC_UNSUBSCRIBE_EVENT must accept the same record as the subscription");
    return report.finish();
}
