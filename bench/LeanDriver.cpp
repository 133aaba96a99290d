#include "LeanDriver.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>

#include "CfgDevProtocol.h"

namespace camcfg::bench {
namespace {

constexpr size_t kRingSize = 16384;  // a power of two, above the largest burst

// Resolved on first use: calls may come before any constructor has run.
template <typename Fn>
Fn Next(std::atomic<void*>& slot, const char* name) {
    void* address = slot.load(std::memory_order_acquire);
    if (address == nullptr) {
        address = dlsym(RTLD_NEXT, name);
        if (address == nullptr) abort();
        slot.store(address, std::memory_order_release);
    }
    return reinterpret_cast<Fn>(address);
}

std::atomic<void*> g_realpath{nullptr};
std::atomic<void*> g_open{nullptr};
std::atomic<void*> g_ioctl{nullptr};
std::atomic<void*> g_close{nullptr};
std::atomic<void*> g_epollWait{nullptr};

std::atomic<int> g_deviceFd{-1};
std::atomic<int> g_inPoll{0};
std::atomic<uint64_t> g_acks{0};
std::atomic<int32_t> g_lastResult{0};
// ExpectAcks: the count WaitForAcks waits for, and the eventfd the
// acknowledgement that reaches it signals.
std::atomic<uint64_t> g_ackTarget{0};
std::atomic<int> g_ackSignal{-1};

// Written by the posting thread, read by the dequeuing one.
v4l2_event g_ring[kRingSize];
std::atomic<size_t> g_head{0};  // next slot to fill
std::atomic<size_t> g_tail{0};  // next slot to dequeue
// Numbered as the V4L2 core numbers a file handle's events: 0 for the first
// after the open, one more for each. Only the posting thread writes it.
uint32_t g_sequence = 0;

constexpr char kStatusText[] = "7";

bool IsNode(const char* path) {
    return path != nullptr && strcmp(path, kCfgDevNode) == 0;
}

int Dequeue(int fd, void* arg) {
    uint64_t one;
    // The semaphore count is the number of events pending.
    if (read(fd, &one, sizeof(one)) != sizeof(one)) {
        errno = ENOENT;
        return -1;
    }
    const size_t tail = g_tail.load(std::memory_order_relaxed);
    memcpy(arg, &g_ring[tail % kRingSize], sizeof(v4l2_event));
    g_tail.store(tail + 1, std::memory_order_release);
    return 0;
}

// A real node costs one system call per ioctl. The dequeue has its own (the
// semaphore read); the status read and the acknowledgement pass the same
// request and argument to the kernel on the eventfd, which refuses it (ENOTTY)
// after the whole ioctl entry: the caller pays what it pays on a device but
// the driver's copy of 136 bytes.
void EnterKernel(int fd, unsigned long request, void* arg) {
    (void)Next<int (*)(int, unsigned long, ...)>(g_ioctl, "ioctl")(fd, request, arg);
}

void NoteAck(const void* arg) {
    g_lastResult.store(reinterpret_cast<const CfgReq2Dev*>(static_cast<const v4l2_event*>(arg)->u.data)->result,
                       std::memory_order_relaxed);
    const uint64_t acks = g_acks.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (acks == g_ackTarget.load(std::memory_order_acquire)) {
        PhaseMark();
        const uint64_t one = 1;
        (void)!write(g_ackSignal.load(std::memory_order_acquire), &one, sizeof(one));
    }
}

int Serve(int fd, unsigned long request, void* arg) {
    switch (request) {
        case VIDIOC_DQEVENT:
            return Dequeue(fd, arg);
        case CFGDEV_IOC_GET_CAM_STATUS:
        case CFGDEV_IOC_GET_CSI_PHY_STATUS:
            EnterKernel(fd, request, arg);
            memcpy(static_cast<CfgStatusReply*>(arg)->text, kStatusText, sizeof(kStatusText));
            return 0;
        case CFGDEV_IOC_ACK_REQ:
            EnterKernel(fd, request, arg);
            NoteAck(arg);
            return 0;
        case VIDIOC_SUBSCRIBE_EVENT:
        case VIDIOC_UNSUBSCRIBE_EVENT:
            return 0;
        default:
            errno = ENOTTY;
            return -1;
    }
}

}  // namespace

void Post(const v4l2_event& event, size_t count) {
    const size_t head = g_head.load(std::memory_order_relaxed);
    for (size_t i = 0; i < count; ++i) {
        v4l2_event& slot = g_ring[(head + i) % kRingSize];
        slot = event;
        slot.sequence = g_sequence++;
    }
    g_head.store(head + count, std::memory_order_release);
    const uint64_t added = count;
    (void)!write(g_deviceFd.load(std::memory_order_acquire), &added, sizeof(added));
}

uint64_t Acks() {
    return g_acks.load(std::memory_order_acquire);
}

void ExpectAcks(uint64_t target) {
    static const int signal = eventfd(0, EFD_CLOEXEC);
    g_ackSignal.store(signal, std::memory_order_release);
    g_ackTarget.store(target, std::memory_order_release);
}

void WaitForAcks(uint64_t target) {
    // A signal left over from an earlier wait only costs one more look.
    const int signal = g_ackSignal.load(std::memory_order_acquire);
    uint64_t signalled;
    while (Acks() < target) (void)!read(signal, &signalled, sizeof(signalled));
}

// Kept as a call: the mark is its entry.
[[gnu::noinline]] void PhaseMark() {
    asm volatile("");
}

int32_t LastAckResult() {
    return g_lastResult.load(std::memory_order_relaxed);
}

int ThreadsInPoll() {
    return g_inPoll.load(std::memory_order_acquire);
}

}  // namespace camcfg::bench

using namespace camcfg::bench;

extern "C" {

CAMCFG_BENCH_API char* realpath(const char* path, char* resolved) __THROW {
    if (!IsNode(path) || resolved == nullptr) {
        return Next<char* (*)(const char*, char*)>(g_realpath, "realpath")(path, resolved);
    }
    strcpy(resolved, camcfg::kCfgDevNode);
    return resolved;
}

CAMCFG_BENCH_API int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & O_CREAT) != 0 ? va_arg(args, mode_t) : 0;
    va_end(args);
    if (!IsNode(path)) return Next<int (*)(const char*, int, ...)>(g_open, "open")(path, flags, mode);
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_SEMAPHORE | EFD_CLOEXEC);
    g_head.store(0);
    g_tail.store(0);
    g_sequence = 0;
    g_deviceFd.store(fd, std::memory_order_release);
    return fd;
}

CAMCFG_BENCH_API int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (fd >= 0 && fd == g_deviceFd.load(std::memory_order_acquire)) return Serve(fd, request, arg);
    return Next<int (*)(int, unsigned long, ...)>(g_ioctl, "ioctl")(fd, request, arg);
}

CAMCFG_BENCH_API int close(int fd) {
    if (fd >= 0 && fd == g_deviceFd.load(std::memory_order_acquire)) g_deviceFd.store(-1);
    return Next<int (*)(int)>(g_close, "close")(fd);
}

CAMCFG_BENCH_API int epoll_wait(int epfd, epoll_event* events, int maxEvents, int timeout) {
    g_inPoll.fetch_add(1, std::memory_order_acq_rel);
    const int result = Next<int (*)(int, epoll_event*, int, int)>(g_epollWait, "epoll_wait")(
            epfd, events, maxEvents, timeout);
    g_inPoll.fetch_sub(1, std::memory_order_acq_rel);
    return result;
}

}  // extern "C"
