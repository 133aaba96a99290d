// The fuzzer's independent model of the request path, checked against what
// the driver recorded and what the clients received.
//
// Exchanges: the driver's record is cut at every dequeue. A dequeue that
// succeeded hands out the oldest event posted and not yet handed out; it is
// followed by the status read its kind calls for (none for another kind or a
// non-request), then by exactly one acknowledgement unless the request asks
// for none, carrying the event unchanged but for its result: the status
// ioctl's return value, or -22. A failed dequeue is followed by nothing.
//
// Clients: the model keeps which callable each target holds, by the ids the
// fuzzer gives them (FuzzClients.h), and advances it by the fuzzer's own
// changes and by each callable's action, in the order they happen. Each
// request served then owes exactly one call, with the parsed status (all ones
// after a failed read), to the callable the model holds for its kind.
#pragma once

#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "FuzzClients.h"
#include "FuzzInput.h"

namespace camcfg::fuzz {

struct Dispatch {
    uint32_t kind;
    uint32_t value;  // what the client must receive
};

struct ExchangeTotals {
    unsigned failedDequeues = 0;
    unsigned failedAcks = 0;
    unsigned failedStatusReads = 0;
};

class Exchanges {
  public:
    void start();
    void posted(const v4l2_event& event) { m_pending.push_back(event); }
    // The descriptor was closed: what it had pending is gone.
    void closed() { m_pending.clear(); }
    size_t pending() const { return m_pending.size(); }

    // Checks every exchange the driver recorded since the last call (each of
    // them complete) and returns the requests served, in order.
    std::vector<Dispatch> take();
    const ExchangeTotals& totals() const { return m_totals; }

  private:
    std::deque<v4l2_event> m_pending;
    size_t m_seen = 0;
    ExchangeTotals m_totals;
};

class ClientModel {
  public:
    static constexpr int kNone = -1;   // no entry
    static constexpr int kEmpty = -2;  // an entry holding an empty callable (0x1002 only)

    // As StartClients() leaves the library.
    void start();
    void change(Target target, Verb verb);
    // The calls the served requests owe, against those recorded.
    void served(const std::vector<Dispatch>& dispatches, const std::vector<CallRecord>& calls);
    void notified(uint32_t message, const std::vector<CallRecord>& calls);
    int holder(Target target) const { return m_holder[static_cast<int>(target)]; }
    unsigned refusedCallables() const { return m_refused; }

  private:
    void called(int id);

    int m_holder[3] = {kNone, kNone, kNone};
    int m_nextId = 0;
    unsigned m_refused = 0;
};

}  // namespace camcfg::fuzz
