// The C library functions that libfakecfgdriver.so defines in front of the C
// library. Each hands the calls that concern the device to FakeDevice and
// passes everything else straight on.
//
// Built without _FORTIFY_SOURCE: the fortified headers would define some of
// these names as inline wrappers of their own.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "CfgDevProtocol.h"
#include "FakeDevice.h"
#include "Gate.h"
#include "Libc.h"

using camcfg::fake::FakeDevice;
using camcfg::fake::g_gate;
using camcfg::fake::Outcome;

namespace camcfg::fake {

Gate g_gate;

}  // namespace camcfg::fake

namespace camcfg::test {

DriverControl& FakeDriver() {
    return FakeDevice::Instance();
}

PlatformFaults& FakePlatformFaults() {
    return FakeDevice::Instance();
}

void SetFakeQueueDepth(size_t depth) {
    FakeDevice::Instance().setQueueDepth(depth);
}

void SkipFakeSequence(uint32_t count) {
    FakeDevice::Instance().skipSequence(count);
}

}  // namespace camcfg::test

// Only defined by glibc when fortification is on; declared as glibc does.
extern "C" char* __realpath_chk(const char* path, char* resolved, size_t resolvedLength) __THROW;
extern "C" int __open_2(const char* path, int flags);
extern "C" int __open64_2(const char* path, int flags);
extern "C" [[noreturn]] void __chk_fail(void);

namespace {

int Report(Outcome outcome) {
    if (outcome.value < 0) errno = outcome.error;
    return static_cast<int>(outcome.value);
}

// The comparison is exact: another spelling of the same node, say with a doubled slash, does not
// match, and neither does null.
bool IsNode(const char* path) {
    return path != nullptr && std::strcmp(path, camcfg::kCfgDevNode) == 0;
}

// Until the device exists (no test has touched it yet) nothing but the node's
// own name can be the device's.
bool MayBeDevicePath(const char* path) {
    // Once the device is built, each non-null path goes to FakeDevice::open, which sorts out the
    // foreign ones under its own rules.
    return path != nullptr && (g_gate.deviceBuilt.load(std::memory_order_acquire) || IsNode(path));
}

char* ResolveNode(const char* path, char* resolved) {
    // realpath(path, nullptr) allocates the result, which the caller frees.
    char* buffer = resolved != nullptr ? resolved : static_cast<char*>(::malloc(PATH_MAX));
    if (buffer == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    const Outcome outcome = FakeDevice::Instance().resolve(path, buffer);
    if (outcome.value == 0) return buffer;
    // Only a buffer allocated here is freed; one passed in stays the caller's. errno is set after
    // free so that free cannot overwrite it.
    if (buffer != resolved) ::free(buffer);
    errno = outcome.error;
    return nullptr;
}

// Common path of the four open entry points. An outcome from the device is final, even a failure;
// an empty one means the path is not the device's, and forward then calls the C library function
// that matches the entry point.
template <typename Forward>
int Open(const char* path, int flags, mode_t mode, Forward forward) {
    if (MayBeDevicePath(path)) {
        if (const auto outcome = FakeDevice::Instance().open(path, flags, mode)) return Report(*outcome);
    }
    return forward();
}

// open() reads its third argument only when the flags ask for a mode.
mode_t ModeArg(int flags, va_list args) {
    // O_TMPFILE consists of several bits and shares one with O_DIRECTORY, so only the full pattern
    // counts: a plain O_DIRECTORY open passes no mode, and reading one with va_arg would be
    // undefined.
    const bool needsMode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return needsMode ? va_arg(args, mode_t) : 0;
}

}  // namespace

extern "C" {

CAMCFG_FAKE_API char* realpath(const char* path, char* resolved) __THROW {
    if (!IsNode(path)) return camcfg::fake::libc::realpath(path, resolved);
    return ResolveNode(path, resolved);
}

CAMCFG_FAKE_API char* __realpath_chk(const char* path, char* resolved, size_t resolvedLength) __THROW {
    if (!IsNode(path)) return camcfg::fake::libc::realpath_chk(path, resolved, resolvedLength);
    // resolvedLength is the size of the caller's buffer. realpath may write up to PATH_MAX bytes,
    // so a smaller buffer ends the process here, before anything is written to it.
    if (resolvedLength < PATH_MAX) __chk_fail();
    return ResolveNode(path, resolved);
}

CAMCFG_FAKE_API int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArg(flags, args);
    va_end(args);
    return Open(path, flags, mode, [&] { return camcfg::fake::libc::open(path, flags, mode); });
}

CAMCFG_FAKE_API int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArg(flags, args);
    va_end(args);
    return Open(path, flags, mode, [&] { return camcfg::fake::libc::open64(path, flags, mode); });
}

// This form has no mode parameter, so Open gets 0.
CAMCFG_FAKE_API int __open_2(const char* path, int flags) {
    return Open(path, flags, 0, [&] { return camcfg::fake::libc::open_2(path, flags); });
}

CAMCFG_FAKE_API int __open64_2(const char* path, int flags) {
    return Open(path, flags, 0, [&] { return camcfg::fake::libc::open64_2(path, flags); });
}

CAMCFG_FAKE_API int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    // The gate holds -1 while no descriptor is handed out. Without the sign test a call with fd -1
    // would match it and reach the device instead of failing in the C library.
    if (fd >= 0 && fd == g_gate.deviceFd.load(std::memory_order_acquire)) {
        if (const auto outcome = FakeDevice::Instance().ioctl(fd, request, arg)) return Report(*outcome);
    }
    return camcfg::fake::libc::ioctl(fd, request, arg);
}

CAMCFG_FAKE_API int close(int fd) {
    if (fd >= 0 && fd == g_gate.deviceFd.load(std::memory_order_acquire)) {
        if (const auto outcome = FakeDevice::Instance().close(fd)) return Report(*outcome);
    }
    if (fd >= 0 && fd == g_gate.deviceEpoll.load(std::memory_order_acquire)) {
        // The device forgets the poll set before the real close: once that has happened, the
        // kernel may give the same number to another thread's descriptor, which would then pass
        // for the device's poll set.
        FakeDevice::Instance().forgetPollSet(fd);
    }
    return camcfg::fake::libc::close(fd);
}

CAMCFG_FAKE_API int epoll_ctl(int epfd, int op, int fd, epoll_event* event) __THROW {
    // The match is on the watched descriptor, not on epfd, so the device sees its registration
    // with whichever poll set the caller uses.
    if (fd >= 0 && fd == g_gate.deviceFd.load(std::memory_order_acquire)) {
        if (const auto outcome = FakeDevice::Instance().epollCtl(epfd, op, fd, event)) {
            return Report(*outcome);
        }
    }
    return camcfg::fake::libc::epoll_ctl(epfd, op, fd, event);
}

CAMCFG_FAKE_API int epoll_wait(int epfd, epoll_event* events, int maxEvents, int timeout) {
    if (epfd >= 0 && epfd == g_gate.deviceEpoll.load(std::memory_order_acquire)) {
        // Unlike the other device calls this one returns no optional: the device carries out the
        // whole wait, including for other descriptors in the same set, and nothing falls through
        // to the call below.
        return Report(FakeDevice::Instance().epollWait(epfd, events, maxEvents, timeout));
    }
    return camcfg::fake::libc::epoll_wait(epfd, events, maxEvents, timeout);
}

CAMCFG_FAKE_API int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                   void* (*start)(void*), void* arg) __THROWNL {
    if (const int error = g_gate.threadError.load(std::memory_order_acquire)) {
        FakeDevice::Instance().noteThreadRefused();
        // pthread_create reports failure through its return value, not as -1 with errno, so the
        // armed error is returned directly.
        return error;
    }
    return camcfg::fake::libc::pthread_create(thread, attr, start, arg);
}

}  // extern "C"
