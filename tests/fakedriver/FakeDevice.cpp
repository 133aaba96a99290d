// The node and the descriptor: resolving, opening and closing the device.
#include "FakeDevice.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "CfgDevProtocol.h"
#include "Gate.h"
#include "Immortal.h"

namespace camcfg::fake {
namespace {

// Cuts the text to N - 1 characters; the fill beforehand leaves the terminator in place whatever
// the length.
template <size_t N>
void CopyText(std::array<char, N>& to, const char* text) {
    to.fill('\0');
    std::memcpy(to.data(), text, ::strnlen(text, N - 1));
}

}  // namespace

FakeDevice& FakeDevice::Instance() {
    static test::Immortal<FakeDevice> device;
    return device.get();
}

FakeDevice::FakeDevice() {
    m_replies.reserve(8);
    // Stored after the members are built, with release order, so that a thread reading true with
    // acquire order also sees them constructed.
    g_gate.deviceBuilt.store(true, std::memory_order_release);
}

test::DeviceCall FakeDevice::newCall(test::CallKind kind, int fd) const {
    test::DeviceCall call;
    call.kind = kind;
    call.fd = fd;
    call.thread = ::gettid();
    return call;
}

// The log stores a copy, so callers must fill in the call before they come here; later changes
// would not reach the record. Waiters are woken for failed calls too, since those are recorded
// alike.
Outcome FakeDevice::finish(test::DeviceCall& call, Outcome outcome) {
    call.result = outcome.value;
    call.error = outcome.error;
    m_log.add(call);
    m_changed.notify_all();
    return outcome;
}

bool FakeDevice::isDevicePath(const char* path) const {
    // The node's own path keeps matching while a link is set. Without the check for an empty
    // target, an empty path would match when there is no link.
    return std::strcmp(path, kCfgDevNode) == 0 ||
           (m_linkTarget[0] != '\0' && std::strcmp(path, m_linkTarget.data()) == 0);
}

Outcome FakeDevice::resolve(const char* path, char* resolved) {
    std::lock_guard<std::mutex> lock(m_mutex);
    test::DeviceCall call = newCall(test::CallKind::Resolve, -1);
    CopyText(call.path, path);
    // An armed fault wins over a missing node, so its error is reported even after removeNode().
    if (const int error = platformError(test::PlatformFault::ResolvePath)) {
        fired(test::PlatformFault::ResolvePath);
        return finish(call, {-1, error});
    }
    if (!m_nodePresent) return finish(call, {-1, ENOENT});
    const char* target = m_linkTarget[0] != '\0' ? m_linkTarget.data() : kCfgDevNode;
    std::strcpy(resolved, target);
    CopyText(call.resolved, target);
    return finish(call, {0, 0});
}

std::optional<Outcome> FakeDevice::open(const char* path, int flags, mode_t mode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Decided before a record is begun, so opening some other path leaves no trace in the log.
    if (!isDevicePath(path)) return std::nullopt;
    test::DeviceCall call = newCall(test::CallKind::Open, -1);
    CopyText(call.path, path);
    call.flags = flags;
    call.mode = mode;
    if (!m_nodePresent) return finish(call, {-1, ENOENT});
    if (const int error = driverError(test::DriverFault::Open)) return finish(call, {-1, error});
    // The library holds one descriptor at a time; a second open is a bug there.
    if (m_deviceFd >= 0) return finish(call, {-1, EBUSY});
    const Outcome outcome = openDescriptor(flags);
    // The descriptor is known only now; after a failed open this stays -1.
    call.fd = static_cast<int>(outcome.value);
    return finish(call, outcome);
}

Outcome FakeDevice::openDescriptor(int flags) {
    const bool closeOnExec = (flags & O_CLOEXEC) != 0;
    int fd;
    // Only whether the fault is armed matters here; its error number is not returned by the open.
    if (platformError(test::PlatformFault::UnpollableDescriptor)) {
        // A regular file: epoll_ctl refuses it with EPERM.
        fd = ::memfd_create("cfgdev-unpollable", closeOnExec ? MFD_CLOEXEC : 0);
        if (fd >= 0) fired(test::PlatformFault::UnpollableDescriptor);
    } else {
        fd = m_pipe.open(closeOnExec);
        // Events posted while the device was closed are still queued, so a new pipe has to start
        // out readable if there are any.
        m_pipe.setReadable(!m_events.empty());
    }
    if (fd < 0) return {-1, errno};
    m_deviceFd = fd;
    g_gate.deviceFd.store(fd, std::memory_order_release);
    return {fd, 0};
}

std::optional<Outcome> FakeDevice::close(int fd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (fd != m_deviceFd) return std::nullopt;
    test::DeviceCall call = newCall(test::CallKind::Close, fd);
    const int result = libc::close(fd);
    // Saved before forgetDescriptor(), whose own calls could overwrite errno.
    const int error = result < 0 ? errno : 0;
    // Runs even when the close reported an error, so the device counts as closed either way and
    // can be opened again.
    forgetDescriptor();
    return finish(call, {result, error});
}

void FakeDevice::forgetDescriptor() {
    // Closing a V4L2 file handle drops the events queued on it; the next one
    // numbers its events from 0.
    m_events.clear();
    m_sequence = 0;
    m_pipe.forget();
    m_deviceFd = -1;
    g_gate.deviceFd.store(-1, std::memory_order_release);
    // The kernel took the descriptor out of every poll set when it closed.
    setDeviceEpoll(-1);
}

}  // namespace camcfg::fake
