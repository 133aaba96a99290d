// The fake device's record of the calls it served. Not synchronised: the
// device holds its lock around every use.
//
// Storage is reserved up front so that serving a request normally allocates
// nothing; with recording off, calls are only counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "DeviceCall.h"

namespace camcfg::fake {

class CallLog {
public:
    CallLog();

    // Numbers the call and keeps it (when recording). Returns its number.
    uint64_t add(test::DeviceCall& call);
    void clear();
    void setRecording(bool on) { m_recording = on; }

    const std::vector<test::DeviceCall>& calls() const { return m_calls; }
    size_t requestCount(unsigned long request) const;

private:
    void count(unsigned long request);

    bool m_recording = true;
    std::vector<test::DeviceCall> m_calls;
    std::vector<std::pair<unsigned long, size_t>> m_requestCounts;
};

}  // namespace camcfg::fake
