// The loops the library is measured against, on the same lean driver: each
// answers a CSI PHY status request with exactly the library's ioctls (one
// dequeue per readiness, the status read, the acknowledgement) and hands the
// value to a callback, optionally writing the library's ten log lines per
// request, with the same tags, priorities, formats and arguments. The floor
// is what no implementation can do without.
#pragma once

#include <pthread.h>

#include <memory>

namespace camcfg::bench {

// Floor: a bare epoll_wait loop that only dequeues, reads the status and
// acknowledges; no parse, no callback, no lines.
enum class LoopKind { Floor, BareEpoll, Looper };

class BaselineLoop {
public:
    virtual ~BaselineLoop() = default;
    // The loop's thread, for its CPU clock and scheduler counters.
    virtual pthread_t thread() const = 0;
};

// Opens the device and starts the loop; stopped and closed on destruction.
std::unique_ptr<BaselineLoop> StartBaseline(LoopKind kind, bool withLogLines);

}  // namespace camcfg::bench
