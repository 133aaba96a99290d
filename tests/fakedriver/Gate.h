// What every interposed call checks before it touches the fake device.
//
// Nearly every call that reaches an interposer belongs to someone else (the
// test's own files, the Looper's wake descriptor, gtest's threads), and some
// arrive before any constructor has run. These mirrors of the device's state
// are constant-initialised atomics, so that such calls pass straight on to the
// C library without building the device or taking its lock. The device
// updates them under its lock; the interposers read them without.
#pragma once

#include <atomic>
#include <cstdint>

namespace camcfg::fake {

struct Gate {
    // The descriptor handed out for the device, or -1.
    std::atomic<int> deviceFd{-1};
    // The poll set that last registered the device descriptor, or -1.
    std::atomic<int> deviceEpoll{-1};
    // The errno with which pthread_create fails, or 0.
    std::atomic<int> threadError{0};
    // The errno with which the next epoll_wait on the device's poll set fails,
    // or 0. Read by epoll_wait, which must not depend on the device's lock.
    std::atomic<int> nextPollError{0};
    // Whether every epoll_wait on that poll set reports EPOLLERR for the
    // device, and the data it reports the device with (the caller's own).
    std::atomic<bool> errorReadiness{false};
    std::atomic<uint64_t> deviceEpollData{0};
    // Set once the device exists; until then only the node's own name is its.
    std::atomic<bool> deviceBuilt{false};
};

extern Gate g_gate;

}  // namespace camcfg::fake
