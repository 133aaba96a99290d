/*
 * Narrows and reshapes the driver's call records for tests. The list queries start from the vector
 * that calls() returns by value, so they see what was served up to that moment and keep its order.
 * waitForIoctl instead hands a matcher to waitForCall, which can wait for a call still to come.
 */
#include "DriverControl.h"

#include <algorithm>
#include <iterator>

namespace camcfg::test {
namespace {

template <typename Keep>
std::vector<DeviceCall> Filtered(std::vector<DeviceCall> all, Keep keep) {
    all.erase(std::remove_if(all.begin(), all.end(), [&](const DeviceCall& c) { return !keep(c); }),
              all.end());
    return all;
}

}  // namespace

std::vector<DeviceCall> DriverControl::callsOf(CallKind kind) const {
    return Filtered(calls(), [kind](const DeviceCall& c) { return c.kind == kind; });
}

std::vector<DeviceCall> DriverControl::ioctlsOf(unsigned long request) const {
    // The kind is tested too because request defaults to 0 in records of other calls, so a search
    // for 0 would also pick up opens and closes.
    return Filtered(calls(), [request](const DeviceCall& c) {
        return c.kind == CallKind::Ioctl && c.request == request;
    });
}

std::vector<CallKey> DriverControl::callSequence() const {
    const std::vector<DeviceCall> all = calls();
    std::vector<CallKey> keys;
    keys.reserve(all.size());
    std::transform(all.begin(), all.end(), std::back_inserter(keys), KeyOf);
    return keys;
}

std::optional<DeviceCall> DriverControl::waitForIoctl(unsigned long request,
                                                      std::chrono::milliseconds timeout) {
    return waitForCall(
            [request](const DeviceCall& c) { return c.kind == CallKind::Ioctl && c.request == request; },
            timeout);
}

}  // namespace camcfg::test
