// Shared helpers for the server's two callable registrations.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace camcfg {

// A reference to the callable held in slot, taken under its lock.
template <typename Callable>
std::shared_ptr<const Callable> SnapshotCallable(std::mutex& mutex,
                                                 const std::shared_ptr<const Callable>& slot) {
    std::lock_guard<std::mutex> lock(mutex);
    return slot;
}

// Replaces the callable in slot under its lock; false, leaving slot untouched,
// when func is empty. The replaced callable is released before the lock is,
// unless a notification is still running it.
template <typename Callable>
bool ReplaceCallable(std::mutex& mutex, std::shared_ptr<const Callable>& slot, Callable func) {
    std::shared_ptr<const Callable> entry;
    if (func) entry = std::make_shared<const Callable>(std::move(func));
    std::lock_guard<std::mutex> lock(mutex);
    if (!entry) return false;
    std::shared_ptr<const Callable> replaced = std::exchange(slot, std::move(entry));
    replaced.reset();
    return true;
}

}  // namespace camcfg
