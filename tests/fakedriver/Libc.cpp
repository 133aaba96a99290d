/*
 * Forwards each interposed call to the next definition of the same name in symbol lookup order.
 * Each wrapper gives Next its slot and the function's type; Next looks the name up on the first
 * call, keeps the address in the slot and takes it from there afterwards. No lock is involved, so
 * threads may call in concurrently. A name that cannot be found ends the process, but only when
 * its function is first called.
 */
#include "Libc.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace camcfg::fake::libc {
namespace {

// Constant-initialised: usable before any constructor of this library runs.
struct Slot {
    const char* name;
    std::atomic<void*> address{nullptr};
};

// Fn must be the function's real type, since nothing checks the cast from dlsym's void pointer.
template <typename Fn>
Fn Next(Slot& slot) {
    void* address = slot.address.load(std::memory_order_acquire);
    if (address == nullptr) {
        // Racing first calls resolve the same address; storing it twice is harmless.
        address = dlsym(RTLD_NEXT, slot.name);
        if (address == nullptr) {
            // The message goes out through plain write, which this library does not interpose and
            // which needs no stdio state, as the call may precede every constructor. The size less
            // 1 leaves out the terminating null.
            static const char kMessage[] = "fakecfgdriver: the C library does not define ";
            (void)!::write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
            (void)!::write(STDERR_FILENO, slot.name, std::strlen(slot.name));
            (void)!::write(STDERR_FILENO, "\n", 1);
            std::abort();
        }
        slot.address.store(address, std::memory_order_release);
    }
    return reinterpret_cast<Fn>(address);
}

Slot g_realpath{"realpath"};
Slot g_realpathChk{"__realpath_chk"};
Slot g_open{"open"};
Slot g_open64{"open64"};
Slot g_open2{"__open_2"};
Slot g_open64_2{"__open64_2"};
Slot g_ioctl{"ioctl"};
Slot g_close{"close"};
Slot g_epollCtl{"epoll_ctl"};
Slot g_epollWait{"epoll_wait"};
Slot g_pthreadCreate{"pthread_create"};

using OpenFn = int (*)(const char*, int, ...);
using Open2Fn = int (*)(const char*, int);

}  // namespace

char* realpath(const char* path, char* resolved) {
    return Next<char* (*)(const char*, char*)>(g_realpath)(path, resolved);
}

char* realpath_chk(const char* path, char* resolved, size_t resolvedLength) {
    return Next<char* (*)(const char*, char*, size_t)>(g_realpathChk)(path, resolved, resolvedLength);
}

// The mode is passed on even when the flags ask for none; the C library then ignores it. The call
// goes through a variadic type because open itself is variadic.
int open(const char* path, int flags, mode_t mode) {
    return Next<OpenFn>(g_open)(path, flags, mode);
}

int open64(const char* path, int flags, mode_t mode) {
    return Next<OpenFn>(g_open64)(path, flags, mode);
}

int open_2(const char* path, int flags) {
    return Next<Open2Fn>(g_open2)(path, flags);
}

int open64_2(const char* path, int flags) {
    return Next<Open2Fn>(g_open64_2)(path, flags);
}

int ioctl(int fd, unsigned long request, void* arg) {
    return Next<int (*)(int, unsigned long, ...)>(g_ioctl)(fd, request, arg);
}

int close(int fd) {
    return Next<int (*)(int)>(g_close)(fd);
}

int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
    return Next<int (*)(int, int, int, epoll_event*)>(g_epollCtl)(epfd, op, fd, event);
}

int epoll_wait(int epfd, epoll_event* events, int maxEvents, int timeout) {
    return Next<int (*)(int, epoll_event*, int, int)>(g_epollWait)(epfd, events, maxEvents, timeout);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    return Next<Fn>(g_pthreadCreate)(thread, attr, start, arg);
}

}  // namespace camcfg::fake::libc
