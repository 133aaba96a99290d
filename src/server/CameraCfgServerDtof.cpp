// The DTOF status and the DTOF message relay. Nothing here touches the device.
#define LOG_TAG "CamCfgServer"

#include <log/log.h>

#include <new>

#include "CallbackSlot.h"
#include "CameraCfgServer.h"
#include "CancelDeferral.h"
#include "TraceLines.h"

namespace {

constexpr uint32_t kDtofStatusMin = 1;
constexpr uint32_t kDtofStatusMax = 3;

// The turn whose status trace this thread is writing, if any: a store made
// from inside that line (by the client's log sink) does not wait for it.
thread_local bool t_writingTurn = false;
thread_local uint64_t t_turn = 0;

}  // namespace

void CameraCfgServer::NotifyDTOFMessage(uint32_t message) {
    ALOGI("%s: enter", __func__);
    m_dtofMessage.store(message);
    notify(m_dtofStatusCb, message);
    ALOGI("%s: leav", __func__);
}

void CameraCfgServer::RegisterDTofstatusCb(DtofStatusCb func) {
    const camcfg::DeferCancellation deferred;
    ALOGI("%s: enter, line: %d", __func__, camcfg::kRegisterDTofstatusCbTraceLine);
    if (!replace(m_dtofStatusCb, std::move(func))) {
        ALOGE("%s: invalid input func", __func__);
    }
}

// The status traces come in the order of the stores, and each before the next
// store, as if written under m_dtoMutex; but the log sink is client code, which
// must not run under a library lock (CallGate.h, rule 2). So each store takes a
// turn under the lock and waits, without it, for the turns before it to be
// traced.
void CameraCfgServer::SetDTOStatus(uint32_t status) {
    const camcfg::DeferCancellation deferred;
    ALOGI("%s: enter, line: %d", __func__, camcfg::kSetDTOStatusTraceLine);
    // Out-of-range values are reported but kept: the status belongs to the
    // client that sets it.
    if (status - kDtofStatusMin > kDtofStatusMax - kDtofStatusMin) {
        ALOGE("%s: invalid input params", __func__);
    }
    if (t_writingTurn) {
        // From inside this thread's own trace: its turn is still open.
        {
            std::lock_guard<std::mutex> lock(m_dtoMutex);
            m_dtoStatus = status;
        }
        ALOGI("%s: cur dtof status %d", __func__, static_cast<int>(status));
        return;
    }
    {
        std::unique_lock<std::mutex> lock(m_dtoMutex);
        t_turn = m_dtoTurnsTaken++;
        m_dtoTurn.wait(lock, [this] { return m_dtoTurnsDone == t_turn; });
        m_dtoStatus = status;
        t_writingTurn = true;
    }
    ALOGI("%s: cur dtof status %d", __func__, static_cast<int>(status));
    {
        std::lock_guard<std::mutex> lock(m_dtoMutex);
        t_writingTurn = false;
        ++m_dtoTurnsDone;
    }
    m_dtoTurn.notify_all();
}

// In a child of fork(): turns taken by the parent's other threads are never
// traced here. The forker's own open turn, if it forked from inside its trace,
// stays the current one.
void CameraCfgServer::ResetDtofTurnsInChild(void* self) {
    auto& server = *static_cast<CameraCfgServer*>(self);
    server.m_dtoTurnsTaken = t_writingTurn ? t_turn + 1 : server.m_dtoTurnsDone;
    if (t_writingTurn) server.m_dtoTurnsDone = t_turn;
    // Its waiters were the parent's threads.
    ::new (static_cast<void*>(&server.m_dtoTurn)) std::condition_variable();
}

uint32_t CameraCfgServer::GetDTOStatus() const {
    std::lock_guard<std::mutex> lock(m_dtoMutex);
    return m_dtoStatus;
}
