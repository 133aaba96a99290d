// The device's ioctls, served as the configuration driver and the V4L2 event
// core serve them.
#include <cerrno>
#include <cstring>

#include "CfgDevProtocol.h"
#include "FakeDevice.h"

namespace camcfg::fake {
namespace {

bool IsDeviceRequest(unsigned long request) {
    switch (request) {
        case VIDIOC_SUBSCRIBE_EVENT:
        case VIDIOC_UNSUBSCRIBE_EVENT:
        case VIDIOC_DQEVENT:
        case CFGDEV_IOC_GET_CAM_STATUS:
        case CFGDEV_IOC_GET_CSI_PHY_STATUS:
        case CFGDEV_IOC_ACK_REQ:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<Outcome> FakeDevice::ioctl(int fd, unsigned long request, void* arg) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (fd != m_deviceFd) return std::nullopt;
    test::DeviceCall call = newCall(test::CallKind::Ioctl, fd);
    call.request = request;
    call.argAddress = reinterpret_cast<uintptr_t>(arg);
    // The V4L2 core answers every ioctl of a node that went away with ENODEV,
    // before it looks at the request or its argument.
    const bool hungUp = m_pipe.hungUp();
    if (!IsDeviceRequest(request)) return finish(call, {-1, hungUp ? ENODEV : ENOTTY});
    // The kernel would fail to copy the argument in or out.
    if (arg == nullptr) return finish(call, {-1, hungUp ? ENODEV : EFAULT});

    // Recorded on every path, so that what the caller passed can be checked
    // whether the node was still there or not.
    call.argSize = _IOC_SIZE(request);
    static_assert(_IOC_SIZE(VIDIOC_DQEVENT) <= test::kRecordedArgMax, "largest device argument");
    std::memcpy(call.argIn.data(), arg, call.argSize);
    const Outcome outcome = hungUp ? Outcome{-1, ENODEV} : serve(request, arg);
    std::memcpy(call.argOut.data(), arg, call.argSize);
    return finish(call, outcome);
}

Outcome FakeDevice::serve(unsigned long request, void* arg) {
    switch (request) {
        case VIDIOC_DQEVENT:
            return dequeue(arg);
        case CFGDEV_IOC_GET_CAM_STATUS:
        case CFGDEV_IOC_GET_CSI_PHY_STATUS:
            return answerStatus(request, arg);
        case CFGDEV_IOC_ACK_REQ:
            return plainRequest(test::DriverFault::Acknowledge);
        case VIDIOC_SUBSCRIBE_EVENT:
            return plainRequest(test::DriverFault::Subscribe);
        case VIDIOC_UNSUBSCRIBE_EVENT:
            return plainRequest(test::DriverFault::Unsubscribe);
        default:
            return {-1, ENOTTY};
    }
}

Outcome FakeDevice::dequeue(void* arg) {
    if (const int error = driverError(test::DriverFault::Dequeue)) return {-1, error};
    // What the V4L2 core answers a non-blocking file handle with nothing queued.
    if (m_events.empty()) return {-1, ENOENT};
    std::memcpy(arg, &m_events.front(), sizeof(v4l2_event));
    m_events.pop();
    static_cast<v4l2_event*>(arg)->pending = static_cast<uint32_t>(m_events.size());
    if (m_events.empty()) m_pipe.setReadable(false);
    return {0, 0};
}

Outcome FakeDevice::answerStatus(unsigned long request, void* arg) {
    test::StatusReply reply = test::DefaultStatusReply();
    for (const auto& [number, scripted] : m_replies) {
        if (number == request) reply = scripted;
    }
    auto* status = static_cast<CfgStatusReply*>(arg);
    std::memcpy(status->text, reply.text.data(), sizeof(status->text));
    if (reply.result < 0) return {-1, reply.error};
    return {reply.result, 0};
}

Outcome FakeDevice::plainRequest(test::DriverFault fault) {
    if (const int error = driverError(fault)) return {-1, error};
    return {0, 0};
}

}  // namespace camcfg::fake
