/*
 * Turns recorded device calls into text for test output. The printers build on each other: a call
 * prints its key, a key prints its kind or, for an ioctl, the request's name, with a hex number
 * when the request is not in the table.
 */
#include "DeviceCall.h"

#include <ios>
#include <ostream>

#include "CfgDevProtocol.h"

namespace camcfg::test {
namespace {

// Null means the request has no name here; the caller must test for it before streaming.
const char* RequestName(unsigned long request) {
    switch (request) {
        case VIDIOC_SUBSCRIBE_EVENT: return "VIDIOC_SUBSCRIBE_EVENT";
        case VIDIOC_UNSUBSCRIBE_EVENT: return "VIDIOC_UNSUBSCRIBE_EVENT";
        case VIDIOC_DQEVENT: return "VIDIOC_DQEVENT";
        case CFGDEV_IOC_GET_CAM_STATUS: return "CFGDEV_IOC_GET_CAM_STATUS";
        case CFGDEV_IOC_GET_CSI_PHY_STATUS: return "CFGDEV_IOC_GET_CSI_PHY_STATUS";
        case CFGDEV_IOC_ACK_REQ: return "CFGDEV_IOC_ACK_REQ";
        default: return nullptr;
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, CallKind kind) {
    switch (kind) {
        case CallKind::Resolve: return os << "Resolve";
        case CallKind::Open: return os << "Open";
        case CallKind::Ioctl: return os << "Ioctl";
        case CallKind::Close: return os << "Close";
        case CallKind::Watch: return os << "Watch";
        case CallKind::Rewatch: return os << "Rewatch";
        case CallKind::Unwatch: return os << "Unwatch";
    }
    // Reached only by a value outside the enumerators, printed as its number.
    return os << "CallKind(" << static_cast<int>(kind) << ")";
}

std::ostream& operator<<(std::ostream& os, const CallKey& key) {
    if (key.kind != CallKind::Ioctl) return os << key.kind;
    if (const char* name = RequestName(key.request)) return os << name;
    // The base is set back to decimal because hex sticks to the stream and would change the fd and
    // result printed after the key.
    return os << "Ioctl(0x" << std::hex << key.request << std::dec << ")";
}

// A dequeue could read "#3 VIDIOC_DQEVENT fd=7 -> 0 errno=0"; the errno part is printed on success
// too.
std::ostream& operator<<(std::ostream& os, const DeviceCall& call) {
    os << "#" << call.seq << " " << KeyOf(call) << " fd=" << call.fd;
    if (call.kind == CallKind::Resolve || call.kind == CallKind::Open) os << " path=\"" << call.pathText() << "\"";
    if (call.kind == CallKind::Open) os << " flags=0x" << std::hex << call.flags << std::dec;
    return os << " -> " << call.result << " errno=" << call.error;
}

}  // namespace camcfg::test
