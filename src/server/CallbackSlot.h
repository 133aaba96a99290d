// The server's two callback slots: a notification calls the callable it
// finds, a registration replaces it and waits for the calls of the old one.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "CallGate.h"
#include "CameraCfgServer.h"

// The callable is called without m_cbMutex held, so that it may register a new
// one. noexcept: a callable that throws ends the process at the throw.
template <typename Fn, typename... Args>
void CameraCfgServer::notify(const Slot<Fn>& slot, Args... args) {
    Slot<Fn> entry;
    {
        std::lock_guard<std::mutex> lock(m_cbMutex);
        entry = slot;
        if (!entry) return;
        camcfg::CountCallIn(*entry);
    }
    [&]() noexcept {
        camcfg::ClientCallbackScope scope;
        if (entry->fn) entry->fn(args...);
    }();
    camcfg::CountCallOut(*entry, m_cbMutex, m_callsDone);
}

// False, leaving the slot untouched, when func is empty. Otherwise returns
// once no call runs the callable it replaced (unless called from a callback),
// after destroying that callable outside m_cbMutex.
template <typename Fn>
bool CameraCfgServer::replace(Slot<Fn>& slot, Fn func) {
    if (!func) return false;
    auto entry = std::make_shared<camcfg::GatedCallable<Fn>>(std::move(func));
    Slot<Fn> replaced;
    Fn callable;
    {
        std::unique_lock<std::mutex> lock(m_cbMutex);
        replaced = std::exchange(slot, std::move(entry));
        if (replaced) callable = camcfg::TakeRemovedCallable(*replaced, lock, m_callsDone);
    }
    return true;
}
