#include "CallLog.h"

#include <algorithm>

namespace camcfg::fake {
namespace {

// Enough for a few thousand requests of three calls each.
constexpr size_t kReservedCalls = 16384;
// The device knows six requests; room for a few unknown ones.
constexpr size_t kReservedRequests = 16;

// Sequence numbers are never reused, not even across resets, so that a number
// taken before a reset still orders against everything after it.
uint64_t g_lastSeq = 0;

template <typename Counts>
auto FindCount(Counts& counts, unsigned long request) {
    return std::find_if(counts.begin(), counts.end(),
                        [request](const auto& entry) { return entry.first == request; });
}

}  // namespace

CallLog::CallLog() {
    m_calls.reserve(kReservedCalls);
    m_requestCounts.reserve(kReservedRequests);
}

uint64_t CallLog::add(test::DeviceCall& call) {
    call.seq = ++g_lastSeq;
    if (call.kind == test::CallKind::Ioctl) count(call.request);
    if (m_recording) m_calls.push_back(call);
    return call.seq;
}

void CallLog::clear() {
    m_calls.clear();
    m_requestCounts.clear();
    m_recording = true;
}

size_t CallLog::requestCount(unsigned long request) const {
    const auto it = FindCount(m_requestCounts, request);
    return it == m_requestCounts.end() ? 0 : it->second;
}

void CallLog::count(unsigned long request) {
    const auto it = FindCount(m_requestCounts, request);
    if (it != m_requestCounts.end()) {
        ++it->second;
    } else {
        m_requestCounts.emplace_back(request, 1);
    }
}

}  // namespace camcfg::fake
