// Looper::prepare, made safe for the processes our clients run in.
//
// The Looper's constructor ends the process (LOG_ALWAYS_FATAL) when it cannot
// create its wake eventfd or its epoll instance. A daemon that leaks
// descriptors would lose its whole process instead of one failed Init, so a
// thread that has no Looper yet gets one only while two descriptors are free:
// two are reserved and given back just before the Looper takes them. (Another
// thread of the process that takes the last descriptors in that instant is
// not covered.)
//
// A child of fork() may call Init on the thread whose Looper the parent's
// device used: that Looper's epoll set and wake event are the parent's too. It
// is replaced on this thread rather than shared with the parent.
//
// A Looper that prepare() made stays bound to its thread (in libutils'
// thread-local slot) until the thread ends. A module that brings libutils in
// with the library and is unloaded would leave it there, with its eventfd and
// epoll descriptors, at every load: the library unbinds the Looper it made
// once it no longer uses it (ReleaseThreadLooper).
#pragma once

#include <utils/Looper.h>
#include <utils/StrongPointer.h>

namespace camcfg {

struct ThreadLooper {
    android::sp<android::Looper> looper;
    // Made here for the calling thread, which had none of its own.
    bool made = false;
};

// The calling thread's Looper, created if it has none; a null looper, with
// errno set, when no Looper could be created. `parents` is a Looper that the
// caller knows to be inherited from a parent process, or null.
ThreadLooper PrepareThreadLooper(const android::sp<android::Looper>& parents);

// Unbinds `looper` from the calling thread, if it is that thread's Looper.
void ReleaseThreadLooper(const android::sp<android::Looper>& looper);

}  // namespace camcfg
