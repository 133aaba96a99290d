// The requests: how the driver signals them, what it posts, and what it does
// with them once they are given back.
#pragma once

#include <cstdint>

#include "Options.h"
#include "Report.h"

namespace camcfg::conformance {

// Waits for the driver's requests (posting them first with --trigger),
// dequeues every pending one and checks their readiness, records and
// sequence numbers, the readiness once the queue is empty, the status
// ioctls, the acknowledgements and what follows them. `nextSequence` is the
// sequence number the next event of this handle must carry: 0 on a handle
// that has dequeued nothing yet.
void CheckRequests(Report& report, int fd, const Options& options, uint32_t nextSequence);

}  // namespace camcfg::conformance
