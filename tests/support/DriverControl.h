// The scenario side of a configuration driver that tests run the library
// against.
//
// A test scripts the driver (events to post, status replies, calls that fail)
// and reads back every call the driver saw. Everything here is driver
// behaviour that a real kernel driver can show as well, so that the same tests
// can run against the host fake (FakeDriver()) or a test kernel module. Faults
// that only an interposed C library can produce are in fakedriver/FakeDriver.h.
//
// Waits are bounded by kWaitBound and report whether the condition came true;
// they are how a test learns that the library's thread did something, never a
// sleep.
#pragma once

#include <linux/videodev2.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "DeviceCall.h"
#include "RequestEvent.h"
#include "StatusReply.h"
#include "WaitBound.h"

namespace camcfg::test {

// Calls of the driver that can be made to fail with a chosen errno.
enum class DriverFault {
    Open,         // opening the node
    Subscribe,    // VIDIOC_SUBSCRIBE_EVENT
    Unsubscribe,  // VIDIOC_UNSUBSCRIBE_EVENT
    Dequeue,      // VIDIOC_DQEVENT, even with events pending
    Acknowledge,  // CFGDEV_IOC_ACK_REQ
};

class DriverControl {
public:
    using CallMatcher = std::function<bool(const DeviceCall&)>;

    virtual ~DriverControl() = default;

    // --- scenario --------------------------------------------------------

    // A fresh driver: the node present under its own name, no events pending,
    // every status request answered by DefaultStatusReply(), no faults, no
    // records, recording on. A descriptor the library still holds stays open
    // (a hang-up stays too); only what it has pending is dropped.
    virtual void reset() = 0;

    // Queues an event. The descriptor reports input readiness exactly while
    // events are queued; each successful VIDIOC_DQEVENT takes the oldest.
    // Events posted while no descriptor is open wait for the next open; closing
    // the descriptor drops what it had pending.
    virtual void postEvent(const v4l2_event& event) = 0;
    void postRequest(const RequestFields& request) { postEvent(MakeRequestEvent(request)); }
    virtual size_t pendingEvents() const = 0;

    // The driver goes away under the open descriptor: it reports hang-up from
    // now until it is closed. The next open gets a working descriptor again.
    virtual void hangUp() = 0;

    // How the status request `request` is answered from now on.
    virtual void setStatusReply(unsigned long request, const StatusReply& reply) = 0;

    // The call fails with -1 and `error` until the fault is cleared.
    virtual void failCall(DriverFault fault, int error) = 0;
    virtual void clearFault(DriverFault fault) = 0;

    // The node's presence in /dev. Absent: resolving or opening it fails with
    // ENOENT. Linked: the node is a link to `target` (for example
    // "/dev/cfghub0"), which is what resolving it yields and what opens as the
    // device; false when the target is too long to record.
    virtual void removeNode() = 0;
    virtual bool linkNode(std::string_view target) = 0;
    virtual void restoreNode() = 0;

    // --- observation -----------------------------------------------------

    // True while a descriptor of the device is open.
    virtual bool isOpen() const = 0;

    // Recording costs a copy per call. Off, calls are only counted
    // (requestCount, waitForRequests), with no allocation per call.
    virtual void setRecording(bool on) = 0;

    // Every recorded call since the last reset, in the order served.
    virtual std::vector<DeviceCall> calls() const = 0;

    // How many ioctls with this request number the device served since the
    // last reset, recorded or not.
    virtual size_t requestCount(unsigned long request) const = 0;

    // The first recorded call that matches, waiting for it to happen. The
    // matcher may run under the driver's lock: it must not call the driver.
    virtual std::optional<DeviceCall> waitForCall(const CallMatcher& matcher,
                                                  std::chrono::milliseconds timeout = kWaitBound) = 0;

    // Waits until requestCount(request) reaches `count`.
    virtual bool waitForRequests(unsigned long request, size_t count,
                                 std::chrono::milliseconds timeout = kWaitBound) = 0;

    // Waits until the device is idle: a thread is waiting for the descriptor's
    // readiness, no event is pending and the device has not hung up. Once the
    // library's event loop is idle after an event, it has done all it will do
    // for that event, so a test can assert what did not happen.
    virtual bool waitIdle(std::chrono::milliseconds timeout = kWaitBound) = 0;

    // --- conveniences over calls() ---------------------------------------

    std::vector<DeviceCall> callsOf(CallKind kind) const;
    std::vector<DeviceCall> ioctlsOf(unsigned long request) const;
    // The kinds and request numbers in order, for EXPECT_EQ on a whole exchange.
    std::vector<CallKey> callSequence() const;
    // The first call that is an ioctl with this request number.
    std::optional<DeviceCall> waitForIoctl(unsigned long request,
                                           std::chrono::milliseconds timeout = kWaitBound);
};

}  // namespace camcfg::test
