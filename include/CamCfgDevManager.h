// CamCfgDevManager: the process-wide owner of the camera configuration device.
//
// The kernel driver behind /dev/video251 posts configuration requests as V4L2
// events. Once Init() has opened and subscribed the device, a dedicated
// event-loop thread polls it through an android::Looper and answers every
// request: it reads the status the request's kind asks for, writes the outcome
// into the request, acknowledges it, and hands the status value to the client
// callback registered for that kind.
//
// Threads:
//  - Client threads call GetInstance, Init, UnInit, RegisterClient and
//    UnRegisterClient.
//  - The event-loop thread ("camcfg-loop", every asynchronous signal blocked)
//    runs Run(), handleEvent() and every client callback, one event at a
//    time. A callback may register, unregister, UnInit, Init and exit().
//  - What waits for what (a removal for the running calls of the callback it
//    removed, UnInit and the teardown at exit for the event loop), which
//    waits are skipped so that no two threads wait for each other, who then
//    destroys the callback, and fork(): one statement of these rules, in
//    src/lifetime/CallGate.h; docs/using.md ("Threads and callbacks") says
//    what a client may rely on.
//  - Init() and UnInit() are not serialised against each other: do not overlap
//    them.
//  - Init() takes the calling thread's Looper, so call it from a thread that
//    does not poll a Looper of its own.
//
// All output besides the ioctls and the callbacks goes to the Android log under
// the tag "CamCfgDevManager".
#pragma once

#include <linux/videodev2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <utils/StrongPointer.h>

#include "CamCfgExport.h"
#include "CamCfgReqKind.h"

namespace android {
class Looper;
}

namespace camcfg {
class LoopThread;
template <typename T>
class ProcessInstance;
template <typename Fn>
class CallGate;
}  // namespace camcfg

struct CfgReq2Dev;

class CamCfgDevManager {
  public:
    // Receives the status value of each served request of the registered kind,
    // on the event-loop thread. A failed status read arrives as 0xFFFFFFFF.
    using ClientCallback = std::function<void(uint32_t status)>;

    // The single instance, built on the first call (thread-safe). At process
    // exit or library unload it is torn down as its destructor would; it stays
    // in memory, so a call that comes later (from another static destructor,
    // say) is refused or does nothing rather than touching freed state.
    CAMCFG_EXPORT static CamCfgDevManager& GetInstance();

    // Opens and subscribes the device and starts the event loop. Returns 0 on
    // success, -1 when the device could not be opened. Also returns 0, opening
    // nothing, when an earlier Init() has not been undone by UnInit().
    CAMCFG_EXPORT int32_t Init();

    // Tears the device and the event loop down when no client is registered;
    // otherwise logs "no need to uninit CamCfgDevManager" and changes nothing.
    CAMCFG_EXPORT void UnInit();

    // The steps of Init() and UnInit(), exported for platform tooling.
    CAMCFG_EXPORT void UnInitInner();
    CAMCFG_EXPORT int32_t OpenDevice();
    CAMCFG_EXPORT void StartEventLoopThread();
    CAMCFG_EXPORT void StopEventLoopThread();
    CAMCFG_EXPORT int32_t Run() const;

    // Request handling; runs on the event-loop thread. handleEvent dequeues and
    // answers one event and always returns 1 so the Looper keeps the device.
    CAMCFG_EXPORT int handleEvent(int fd, int events, void* data);
    CAMCFG_EXPORT void OnRequest();

    // The next three work on the record of the event being handled. Call them
    // from a client callback (on the event-loop thread) or while no loop runs;
    // nothing orders a call from another thread with the loop's own use.
    //
    // Status read with acknowledgement: -1 when the status ioctl failed.
    CAMCFG_EXPORT int32_t GetCamStatus(unsigned int request);
    // Status read without acknowledgement and without failure check.
    CAMCFG_EXPORT int32_t ReadCamStatus(unsigned int request);
    // Gives the current event record back to the driver unless it asks for no
    // acknowledgement.
    CAMCFG_EXPORT void AckRequest();

    // One callback per kind; a later registration replaces the earlier one.
    // Replacing or unregistering returns once every running call of the
    // callback it removed that it may wait for has returned (its leave line
    // comes after that wait); the rules are in src/lifetime/CallGate.h.
    // Do not call these while holding a lock that your callback takes: the
    // removal waits for the callback and the callback for the lock, for good.
    CAMCFG_EXPORT void RegisterClient(_tag_qvcam_cfgreq2dev_kind kind, ClientCallback callback);
    CAMCFG_EXPORT void UnRegisterClient(_tag_qvcam_cfgreq2dev_kind kind);

    CamCfgDevManager(const CamCfgDevManager&) = delete;
    CamCfgDevManager& operator=(const CamCfgDevManager&) = delete;

    CAMCFG_EXPORT ~CamCfgDevManager();

  private:
    using ClientGate = camcfg::CallGate<ClientCallback>;
    friend class camcfg::ProcessInstance<CamCfgDevManager>;

    CAMCFG_EXPORT CamCfgDevManager();

    // An Init, a teardown or one of their steps under way (the .cpp file).
    class Lifecycle;

    // The destructor's teardown, run at exit; the object stays usable.
    void Retire();
    // Stores the status ioctl's result; `error` gets its errno.
    int32_t queryStatus(unsigned int request, const char* caller, int& error);
    void notifyClient(_tag_qvcam_cfgreq2dev_kind kind, uint32_t status);
    // Under m_dispatchMutex, after every change of m_clients: m_served anew.
    void publishServed();
    void teardown(const Lifecycle& op);
    void stopLoop();
    void serveLoop();
    // On the event-loop thread as it ends without leaving Run.
    void loopThreadEnded();
    void endLoopRunLocked();
    bool watchDevice(bool input) const;
    void noteDequeued(const char* name);
    void reportUnserved(const char* name);

    int32_t m_fd;
    bool m_devOpened;
    // The process epoch (ForkRecord.h) of the last successful OpenDevice: of
    // m_fd and m_looper.
    uint32_t m_devOpenedIn;
    v4l2_event m_ev;
    CfgReq2Dev* m_req;
    android::sp<android::Looper> m_looper;
    // The thread (its thread pointer) that m_looper was made for and is bound
    // to, while the library made it; null otherwise.
    const void* m_looperBoundTo;
    // The Looper a stopped loop still polls after an Init replaced m_looper.
    android::sp<android::Looper> m_polledLooper;
    std::unique_ptr<camcfg::LoopThread> m_thread;
    std::atomic<bool> m_threadExit;
    // The lifecycle lock: held for short checks and changes of the members
    // above and below, never across a wait, a callback or a log line; Init
    // and the teardown are serialised by a token taken under it.
    std::mutex m_initMutex;
    // Atomic: a retired instance is tested by calls from any thread.
    std::atomic<bool> m_constructed;
    bool m_inited;
    std::mutex m_clientMutex;
    // Each callback sits in a gate that counts its calls, so that dispatch
    // calls it in place (no copy, no allocation per request) and a removal
    // can wait for them.
    std::map<_tag_qvcam_cfgreq2dev_kind, std::shared_ptr<ClientGate>> m_clients;
    // The entries of m_clients for the two kinds that dispatch serves, 0x1002
    // and 0x1004, published by publishServed: dispatch reads these, never the
    // map, which it could not read while a registration changes it.
    std::atomic<const ClientGate*> m_served[2] = {nullptr, nullptr};
    // Guards the structure of m_clients and m_served; calls are counted in
    // under it, but on the event-loop thread, which reads m_served without it
    // (CallGate.h, rule 1). Dispatch takes only this lock, never m_clientMutex,
    // which UnInit holds while it joins the event-loop thread.
    std::mutex m_dispatchMutex;
    // What the dequeued events tell of the driver's queue since the device was
    // opened, on the event-loop thread: the sequence number due next, and how
    // many events were still queued behind the last one dequeued.
    uint32_t m_nextSequence;
    uint32_t m_queuedBehind;
    bool m_queuedKnown;
    // Why the event loop ended by itself (the Looper's hang-up and error bits,
    // or kPollFailed), 0 while it did not; the teardown reads it after the join.
    mutable std::atomic<int> m_loopEnd;
    // Under m_initMutex: the loop was stopped by a teardown that could not
    // wait for it, and ends by itself as it leaves Run.
    bool m_loopLeftAlone;
};
