// The server's two callback slots: a notification calls the callable it
// finds, a registration replaces it; the old callable's gate waits for its
// calls and destroys it (CallGate.h).
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "CallGate.h"
#include "CameraCfgServer.h"
#include "ThreadRecord.h"

// The callable is called without m_cbMutex held, so that it may register a new
// one. A thread that ends inside it (pthread_exit, a cancellation acted on)
// unwinds through here and counts its call out as it goes.
template <typename Fn, typename... Args>
void CameraCfgServer::notify(const Slot<Fn>& slot, Args... args) {
    camcfg::GateCall<Fn> call(camcfg::ThreadRecord::Current());
    if (!call.enter(slot.current, m_cbMutex)) return;
    call.callable()(args...);
}

// False, leaving the slot untouched, when func is empty. Otherwise returns
// once the callable it replaced is gone, by the rules of CallGate.h. After the
// teardown at exit it stores nothing.
template <typename Fn>
bool CameraCfgServer::replace(Slot<Fn>& slot, Fn func) {
    if (!func) return false;
    std::shared_ptr<camcfg::CallGate<Fn>> entry = camcfg::CallGate<Fn>::Make(std::move(func));
    {
        std::lock_guard<std::mutex> lock(m_cbMutex);
        if (!m_retired.load()) {
            slot.handle.swap(entry);
            slot.current.store(slot.handle.get());
        }
    }
    // entry now holds the replaced callable (or the refused one); dropping it
    // waits for its calls.
    return true;
}
