// The host stand-in for the configuration driver.
//
// libfakecfgdriver.so interposes the C library calls through which the library
// reaches its device (realpath, open, ioctl, close) and those through which
// android::Looper and the thread start reach the kernel (epoll_ctl,
// epoll_wait, pthread_create). It serves "/dev/video251" itself and passes
// every other call on to the C library. Link it into a test executable as an
// ordinary shared library (it then precedes the C library in symbol lookup), or
// LD_PRELOAD it into a program.
//
// The device's descriptor is the read end of a pipe, so that the real Looper's
// epoll sees input readiness exactly while events are pending, and hang-up when
// the driver goes away.
#pragma once

#include <cstddef>
#include <cstdint>

#include "DriverControl.h"

#define CAMCFG_FAKE_API __attribute__((visibility("default")))

namespace camcfg::test {

// Failures of the platform around the driver, which only the interposer can
// make happen. Each stays armed until disarmed, except NextPoll, which fires
// once. An error of 0 picks the fault's usual errno.
enum class PlatformFault {
    // realpath() of the node fails (usual errno ENOENT); nothing else changes.
    ResolvePath,
    // open() hands out a descriptor that epoll refuses (a memfd), so that
    // Looper::addFd fails. The driver serves its ioctls as usual.
    UnpollableDescriptor,
    // epoll_ctl(EPOLL_CTL_DEL) of the device descriptor fails (usual errno EIO),
    // so that Looper::removeFd returns -1. The poll set does stop watching it.
    WatchRemoval,
    // The next epoll_wait() on a poll set that watches the device fails (usual
    // errno EFAULT), so that Looper::pollOnce returns POLL_ERROR. A thread
    // already blocked in epoll_wait is not disturbed: arm it before the loop
    // starts, or post an event to bring the loop round.
    NextPoll,
    // pthread_create() fails (usual errno EAGAIN) without starting a thread,
    // for every thread in the process.
    ThreadCreation,
    // While armed, every epoll_wait() on a poll set that watches the device
    // reports EPOLLERR for it, besides whatever else is ready, and does not
    // block: what a V4L2 node's buffer-queue poll reports while it is not
    // streaming. The error value is not used.
    ErrorReadiness,
    // epoll_ctl(EPOLL_CTL_MOD) that watches the device for input again fails
    // (usual errno EIO) and leaves the poll set's registration as it was, so
    // that Looper::addFd returns -1 where the event loop resumes watching a
    // device it paused. Changing the registration to anything without input
    // still works.
    WatchResumption,
};

class PlatformFaults {
public:
    virtual ~PlatformFaults() = default;
    virtual void arm(PlatformFault fault, int error = 0) = 0;
    virtual void disarm(PlatformFault fault) = 0;
    // How often the fault has made a call fail since the last reset.
    virtual size_t timesFired(PlatformFault fault) const = 0;
};

// Both are the one process-wide fake; DriverControl::reset() disarms every
// platform fault as well.
CAMCFG_FAKE_API DriverControl& FakeDriver();
CAMCFG_FAKE_API PlatformFaults& FakePlatformFaults();

// The depth of the device's event queue, as a driver passes it to
// v4l2_event_subscribe(): an event posted to a full queue drops the oldest
// pending one, as the V4L2 event core does. 0, which reset() restores: no
// limit. Like the core, the fake numbers the events of each open descriptor
// (v4l2_event::sequence) from 0, the dropped ones included, and tells each
// dequeued event how many are still queued behind it (pending).
CAMCFG_FAKE_API void SetFakeQueueDepth(size_t depth);

// The next `count` sequence numbers of the open descriptor go to events that
// are never handed out, as after the core dropped that many from a full queue
// before anything was posted behind them.
CAMCFG_FAKE_API void SkipFakeSequence(uint32_t count);

}  // namespace camcfg::test
