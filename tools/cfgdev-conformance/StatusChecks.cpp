/*
 * Reads both statuses in turn and checks that each reply is text a decimal parser would take
 * whole, with a separate report line for each, so that a failure of the first does not hide the
 * second.
 */
#include "StatusChecks.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "CfgDevProtocol.h"

namespace camcfg::conformance {
namespace {

// The reply's text: NUL-terminated within its 128 bytes, optional blanks and
// sign, then decimal digits only.
bool IsDecimalText(const char (&text)[sizeof(CfgStatusReply::text)], std::string& reason) {
    // Has to come first: the scans below and the std::string copies in the reasons stop only at a
    // NUL.
    const void* nul = std::memchr(text, '\0', sizeof(text));
    if (nul == nullptr) {
        reason = "the 128-byte text has no terminating NUL";
        return false;
    }
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    // One sign at most: in "--5" the second '-' reaches the digit loop and fails.
    if (*p == '+' || *p == '-') ++p;
    // Catches "" and "-", which the loop below would pass without running once.
    if (*p == '\0') {
        reason = "the text \"" + std::string(text) + "\" holds no digits";
        return false;
    }
    // Nothing may follow the digits, so "12\n" is refused.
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
    // Value-initialised, so a driver that returns 0 without filling the reply is not judged on
    // leftover stack bytes.
    CfgStatusReply reply{};
    const int ret = ioctl(fd, request, &reply);
    if (ret < 0) {
        const int error = errno;
        report.fail(check,
                    "failed with " + ErrnoName(error) +
                        "; the library expects 0 or more and the status as decimal text",
                    error);
        return;
    }
    std::string reason;
    if (!IsDecimalText(reply.text, reason)) {
        report.fail(check, "returned " + std::to_string(ret) + " but " + reason +
                               "; the library parses the text at offset 8 as a NUL-terminated "
                               "decimal number");
        return;
    }
    report.ok(check, "returned " + std::to_string(ret) + ", text \"" + reply.text + "\"");
}

}  // namespace

void CheckStatusIoctls(Report& report, int fd) {
    CheckStatus(report, fd, CFGDEV_IOC_GET_CAM_STATUS, "CFGDEV_IOC_GET_CAM_STATUS (0xC08841E2)");
    CheckStatus(report, fd, CFGDEV_IOC_GET_CSI_PHY_STATUS,
                "CFGDEV_IOC_GET_CSI_PHY_STATUS (0xC08841E3)");
}

}  // namespace camcfg::conformance
