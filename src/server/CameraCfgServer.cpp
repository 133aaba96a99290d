// Server lifecycle and the CSI PHY status relay.
#define LOG_TAG "CamCfgServer"

#include "CameraCfgServer.h"

#include <log/log.h>

#include "CallbackSlot.h"
#include "CamCfgDevManager.h"
#include "CancelDeferral.h"
#include "ForkGuard.h"
#include "ProcessInstance.h"
#include "ThreadRecord.h"
#include "TraceLines.h"

CameraCfgServer& CameraCfgServer::GetInstance() {
    return camcfg::ProcessInstance<CameraCfgServer>::Get();
}

CameraCfgServer::CameraCfgServer()
    : m_csiPhyStatus(0),
      m_dtofMessage(0),
      m_dtoStatus(0),
      m_reqKind(CFGREQ2DEV_KIND_CSI_PHY_STATUS),
      m_dtoTurnsTaken(0),
      m_dtoTurnsDone(0),
      m_retired(false) {
    camcfg::GuardAcrossFork(camcfg::ForkLock::kServerCallbacks, m_cbMutex);
    camcfg::GuardAcrossFork(camcfg::ForkLock::kServerDtof, m_dtoMutex);
    camcfg::ResetInChild(&CameraCfgServer::ResetDtofTurnsInChild, this);
}

// Leaves the manager alone: it tears itself down at exit.
CameraCfgServer::~CameraCfgServer() {
    if (!m_retired.load()) Retire();
}

// The manager may outlive us (a client that got the manager first has it
// retired last) and still relay a request during exit: the relay checks
// m_retired, and the client's callables are released here, once no call runs
// them.
void CameraCfgServer::Retire() {
    const camcfg::DeferCancellation deferred;
    camcfg::ThreadRecord::NoteTeardownAtExit();
    std::shared_ptr<camcfg::CallGate<CsiPhyStatusCb>> csi;
    std::shared_ptr<camcfg::CallGate<DtofStatusCb>> dtof;
    {
        std::lock_guard<std::mutex> lock(m_cbMutex);
        m_retired.store(true);
        csi.swap(m_csiPhyStatusCb.handle);
        m_csiPhyStatusCb.current.store(nullptr);
        dtof.swap(m_dtofStatusCb.handle);
        m_dtofStatusCb.current.store(nullptr);
    }
    // Dropped outside the lock: each waits for the calls of its callable, or
    // at exit is left to the last of them (CallGate.h, rule 5).
}

int32_t CameraCfgServer::Init() {
    const camcfg::DeferCancellation deferred;
    ALOGI("%s: enter", __func__);
    CamCfgDevManager& manager = CamCfgDevManager::GetInstance();
    const int32_t ret = manager.Init();
    if (ret != 0) {
        // The manager has logged the cause.
        ALOGI("%s: camCfgDevManager Init fail", __func__);
    } else {
        // Flattened as the manager's request path is: notifyMessage and the
        // lookup of the client's callable compiled into the relay.
        manager.RegisterClient(
            m_reqKind, [this](uint32_t status) __attribute__((flatten)) {
                if (!m_retired.load()) notifyMessage(status);
            });
    }
    ALOGI("%s: leav", __func__);
    return ret;
}

void CameraCfgServer::UnInit() {
    const camcfg::DeferCancellation deferred;
    ALOGI("%s: enter", __func__);
    CamCfgDevManager& manager = CamCfgDevManager::GetInstance();
    // Returns once a relay that is running has returned.
    manager.UnRegisterClient(m_reqKind);
    manager.UnInit();
    m_csiPhyStatus.store(0);
    ALOGI("%s: leav", __func__);
}

void CameraCfgServer::notifyMessage(uint32_t status) {
    ALOGI("%s: enter", __func__);
    m_csiPhyStatus.store(status);
    notify(m_csiPhyStatusCb, status, uint32_t{0});
    ALOGI("%s: leav", __func__);
}

void CameraCfgServer::RegisterCsiPhyStatusCb(CsiPhyStatusCb func) {
    const camcfg::DeferCancellation deferred;
    ALOGI("%s: enter, line: %d", __func__, camcfg::kRegisterCsiPhyStatusCbTraceLine);
    if (!replace(m_csiPhyStatusCb, std::move(func))) {
        ALOGE("%s: invalid input func", __func__);
    }
}
