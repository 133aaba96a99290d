// The C library's own definitions of the interposed functions.
//
// Each is looked up with dlsym(RTLD_NEXT) on first use and cached, so that a
// call that arrives before any constructor has run (from another library's
// constructor, or from a sanitizer runtime forwarding its own interceptor)
// still reaches the C library.
#pragma once

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/types.h>

#include <cstddef>

namespace camcfg::fake::libc {

char* realpath(const char* path, char* resolved);
char* realpath_chk(const char* path, char* resolved, size_t resolvedLength);
int open(const char* path, int flags, mode_t mode);
int open64(const char* path, int flags, mode_t mode);
int open_2(const char* path, int flags);
int open64_2(const char* path, int flags);
int ioctl(int fd, unsigned long request, void* arg);
int close(int fd);
int epoll_ctl(int epfd, int op, int fd, epoll_event* event);
int epoll_wait(int epfd, epoll_event* events, int maxEvents, int timeout);
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg);

// For descriptors the fake owns: closes them without coming back to the fake.
struct Close {
    void operator()(int fd) const { close(fd); }
};

}  // namespace camcfg::fake::libc
