// The DTOF status and the DTOF message relay. Nothing here touches the device.
#define LOG_TAG "CamCfgServer"

#include <log/log.h>

#include "CallbackSlot.h"
#include "CameraCfgServer.h"
#include "TraceLines.h"

namespace {

constexpr uint32_t kDtofStatusMin = 1;
constexpr uint32_t kDtofStatusMax = 3;

}  // namespace

void CameraCfgServer::NotifyDTOFMessage(uint32_t message) {
    ALOGI("%s: enter", __func__);
    m_dtofMessage.store(message);
    notify(m_dtofStatusCb, message);
    ALOGI("%s: leav", __func__);
}

void CameraCfgServer::RegisterDTofstatusCb(DtofStatusCb func) {
    ALOGI("%s: enter, line: %d", __func__, camcfg::kRegisterDTofstatusCbTraceLine);
    if (!replace(m_dtofStatusCb, std::move(func))) {
        ALOGE("%s: invalid input func", __func__);
    }
}

void CameraCfgServer::SetDTOStatus(uint32_t status) {
    ALOGI("%s: enter, line: %d", __func__, camcfg::kSetDTOStatusTraceLine);
    // Out-of-range values are reported but kept: the status belongs to the
    // client that sets it.
    if (status - kDtofStatusMin > kDtofStatusMax - kDtofStatusMin) {
        ALOGE("%s: invalid input params", __func__);
    }
    std::lock_guard<std::mutex> lock(m_dtoMutex);
    m_dtoStatus = status;
    // Traced under the lock so the traces come in the order of the stores.
    ALOGI("%s: cur dtof status %d", __func__, static_cast<int>(status));
}

uint32_t CameraCfgServer::GetDTOStatus() const {
    std::lock_guard<std::mutex> lock(m_dtoMutex);
    return m_dtoStatus;
}
