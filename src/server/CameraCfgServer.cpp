// Server lifecycle and the CSI PHY status relay.
#define LOG_TAG "CamCfgServer"

#include "CameraCfgServer.h"

#include <log/log.h>

#include "CallbackSlot.h"
#include "CamCfgDevManager.h"
#include "TraceLines.h"

CameraCfgServer& CameraCfgServer::GetInstance() {
    static CameraCfgServer instance;
    return instance;
}

CameraCfgServer::CameraCfgServer()
    : m_csiPhyStatus(0),
      m_dtofMessage(0),
      m_dtoStatus(0),
      m_reqKind(CFGREQ2DEV_KIND_CSI_PHY_STATUS) {}

// Leaves the manager alone: it tears itself down at exit.
CameraCfgServer::~CameraCfgServer() = default;

int32_t CameraCfgServer::Init() {
    ALOGI("%s: enter", __func__);
    CamCfgDevManager& manager = CamCfgDevManager::GetInstance();
    const int32_t ret = manager.Init();
    if (ret != 0) {
        // The manager has logged the cause.
        ALOGI("%s: camCfgDevManager Init fail", __func__);
    } else {
        manager.RegisterClient(m_reqKind, [this](uint32_t status) { notifyMessage(status); });
    }
    ALOGI("%s: leav", __func__);
    return ret;
}

void CameraCfgServer::UnInit() {
    ALOGI("%s: enter", __func__);
    CamCfgDevManager& manager = CamCfgDevManager::GetInstance();
    manager.UnRegisterClient(m_reqKind);
    manager.UnInit();
    m_csiPhyStatus.store(0);
    ALOGI("%s: leav", __func__);
}

void CameraCfgServer::notifyMessage(uint32_t status) {
    ALOGI("%s: enter", __func__);
    m_csiPhyStatus.store(status);
    // Called outside m_cbMutex, so the callable may register a new one.
    const auto callback = camcfg::SnapshotCallable(m_cbMutex, m_csiPhyStatusCb);
    if (callback) (*callback)(status, 0);
    ALOGI("%s: leav", __func__);
}

void CameraCfgServer::RegisterCsiPhyStatusCb(CsiPhyStatusCb func) {
    ALOGI("%s: enter, line: %d", __func__, camcfg::kRegisterCsiPhyStatusCbTraceLine);
    if (!camcfg::ReplaceCallable(m_cbMutex, m_csiPhyStatusCb, std::move(func))) {
        ALOGE("%s: invalid input func", __func__);
    }
}
