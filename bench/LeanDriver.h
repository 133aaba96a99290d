// A configuration driver for benchmarks, cheap enough to leave the cost with
// what is measured.
//
// libcamcfgbenchdriver.so interposes realpath, open, ioctl and close for
// "/dev/video251" (and counts the threads in epoll_wait), so that the library
// and the baseline loops reach it through their ordinary C library calls.
// Events go through a single-producer ring; the descriptor is a semaphore
// eventfd whose count is the number of events pending, so poll readiness is
// the kernel's own. Every ioctl on the node costs one real system call, as on
// a device. Nothing here takes a lock or allocates per request.
#pragma once

#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>

#define CAMCFG_BENCH_API __attribute__((visibility("default")))

namespace camcfg::bench {

// Queues `count` copies of `event`, numbered in `sequence` as the V4L2 core
// numbers them (one posting thread only), and makes them readable at once.
CAMCFG_BENCH_API void Post(const v4l2_event& event, size_t count);
// Acknowledgements seen so far, and the result field of the last one.
CAMCFG_BENCH_API uint64_t Acks();
// The acknowledgement count that WaitForAcks is to wait for, set before the
// requests are posted so that none of them is acknowledged unseen. The
// acknowledgement that reaches it calls PhaseMark on the acknowledging thread.
CAMCFG_BENCH_API void ExpectAcks(uint64_t target);
// Sleeps until `target` acknowledgements have been seen (one waiting thread
// only): a wait that costs the same instructions however long it takes.
CAMCFG_BENCH_API void WaitForAcks(uint64_t target);
// Does nothing. Its calls mark where a phase of the calling thread's work
// ends; callgrind dumps that thread's counts as it enters it
// (tools/bench-instructions.py), so that a thread's parts of a profile
// separate its start-up and teardown from whole requests.
CAMCFG_BENCH_API void PhaseMark();
CAMCFG_BENCH_API int32_t LastAckResult();
// Threads currently inside epoll_wait (any poll set).
CAMCFG_BENCH_API int ThreadsInPoll();

}  // namespace camcfg::bench
