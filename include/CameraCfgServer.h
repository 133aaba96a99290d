// CameraCfgServer: the client-facing face of libcamcfgserver.
//
// Init() brings up CamCfgDevManager and registers for CSI PHY status requests;
// every such request the driver posts reaches the callback set with
// RegisterCsiPhyStatusCb as (status, 0), on the manager's event-loop thread.
// The server also holds a DTOF status that clients set and read, and relays
// DTOF messages to the callback set with RegisterDTofstatusCb, on the thread
// that calls NotifyDTOFMessage.
//
// Callbacks may call every method, UnInit() and exit() included. A
// registration that replaces a callback, and UnInit() for the CSI PHY status
// relay, wait for the running calls of the callback they removed, by the rules
// in src/lifetime/CallGate.h (docs/using.md, "Threads and callbacks", says
// what a client may rely on). Do not register or UnInit() while holding a
// lock that your callback takes, or each waits for the other for good.
//
// Init() and UnInit() must not overlap. Registrations and the DTOF calls are
// accepted at any time, before Init() as well as after UnInit(); after the
// teardown at process exit they do nothing.
//
// The callbacks are kept until the process ends, and cannot be cleared: a
// module that sets them must stay loaded (RTLD_NODELETE, see docs/using.md).
//
// Log lines go to the Android log under the tag "CamCfgServer".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "CamCfgExport.h"
#include "CamCfgReqKind.h"

namespace camcfg {
template <typename T>
class ProcessInstance;
template <typename Fn>
class CallGate;
}  // namespace camcfg

class CameraCfgServer {
  public:
    // (status, 0) for every CSI PHY status request; a failed status read
    // arrives as 0xFFFFFFFF.
    using CsiPhyStatusCb = std::function<void(uint32_t status, uint32_t reserved)>;
    // Each message given to NotifyDTOFMessage, unchanged.
    using DtofStatusCb = std::function<void(uint32_t message)>;

    // The single instance, built on the first call (thread-safe). At process
    // exit it lets its callbacks go but stays in memory, so that a later call
    // (from another static destructor, say) is harmless: registrations and
    // notifications then do nothing, and the manager's relay never reaches it.
    CAMCFG_EXPORT static CameraCfgServer& GetInstance();

    // Returns the manager's Init() result: 0 on success.
    CAMCFG_EXPORT int32_t Init();
    // Unregisters from the manager and asks it to shut down. Keeps both
    // callbacks and the DTOF status.
    CAMCFG_EXPORT void UnInit();

    // The relay the manager calls for each CSI PHY status request.
    CAMCFG_EXPORT void notifyMessage(uint32_t status);
    // An empty callable is refused and leaves the current one in place.
    CAMCFG_EXPORT void RegisterCsiPhyStatusCb(CsiPhyStatusCb func);

    CAMCFG_EXPORT void NotifyDTOFMessage(uint32_t message);
    CAMCFG_EXPORT void RegisterDTofstatusCb(DtofStatusCb func);
    // Valid statuses are 1 to 3; any other value is logged as an error and
    // stored all the same.
    CAMCFG_EXPORT void SetDTOStatus(uint32_t status);
    CAMCFG_EXPORT uint32_t GetDTOStatus() const;

    CameraCfgServer(const CameraCfgServer&) = delete;
    CameraCfgServer& operator=(const CameraCfgServer&) = delete;

    CAMCFG_EXPORT ~CameraCfgServer();

  private:
    friend class camcfg::ProcessInstance<CameraCfgServer>;
    // A callable's gate: the handle owns it, `current` names it for the
    // event-loop thread's lookup without m_cbMutex. Both change together,
    // under m_cbMutex.
    template <typename Fn>
    struct Slot {
        std::shared_ptr<camcfg::CallGate<Fn>> handle;
        std::atomic<const camcfg::CallGate<Fn>*> current{nullptr};
    };

    CAMCFG_EXPORT CameraCfgServer();

    // What the destructor would do, at exit: the callbacks are released and
    // the relay is shut off. The object stays usable.
    void Retire();
    template <typename Fn, typename... Args>
    void notify(const Slot<Fn>& slot, Args... args);
    template <typename Fn>
    bool replace(Slot<Fn>& slot, Fn func);
    static void ResetDtofTurnsInChild(void* self);

    // Each callable sits in a gate that counts its calls, so that a
    // notification calls it in place (no copy, no allocation) and a
    // replacement can wait for them.
    Slot<CsiPhyStatusCb> m_csiPhyStatusCb;
    Slot<DtofStatusCb> m_dtofStatusCb;
    std::atomic<uint32_t> m_csiPhyStatus;
    std::atomic<uint32_t> m_dtofMessage;
    uint32_t m_dtoStatus;
    const _tag_qvcam_cfgreq2dev_kind m_reqKind;
    mutable std::mutex m_cbMutex;
    mutable std::mutex m_dtoMutex;
    // The order of the DTOF status traces (CameraCfgServerDtof.cpp), under
    // m_dtoMutex: the turns handed out, the turns whose line is written.
    std::condition_variable m_dtoTurn;
    uint64_t m_dtoTurnsTaken;
    uint64_t m_dtoTurnsDone;
    // Set under m_cbMutex by the teardown at exit.
    std::atomic<bool> m_retired;
};
