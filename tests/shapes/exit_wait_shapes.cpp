// exit() while a client callback waits for client code that the exiting
// thread keeps from going on: a lock the exiting thread holds, or the exiting
// thread itself. The teardown at exit must not wait for that callback, nor for
// the loop that runs it; the process ends with the status exit() was given.
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "CameraCfgServer.h"
#include "FakeDriver.h"
#include "Immortal.h"
#include "Latch.h"
#include "ProcessShapes.h"
#include "RequestEvent.h"
#include "ShapeProcess.h"

namespace camcfg::shapes {
namespace {

using camcfg::test::FakeDriver;

enum class Callback { Csi, Dtof };
enum class WaitsFor { MainsLock, AnExitingWorker };

CameraCfgServer& Server() {
    return CameraCfgServer::GetInstance();
}

// Held by the main thread as it calls exit().
std::mutex g_clientLock;
Latch& Running() {
    static test::Immortal<Latch> latch;
    return latch.get();
}

void Wait(WaitsFor what) {
    Running().open();
    if (what == WaitsFor::MainsLock) {
        const std::lock_guard<std::mutex> lock(g_clientLock);
        return;
    }
    std::thread([] { std::exit(kExitStatus); }).join();
}

int ExitWhileACallbackWaits(Callback callback, WaitsFor what) {
    if (Server().Init() != 0 || !FakeDriver().waitIdle()) return kNotServing;
    if (what == WaitsFor::MainsLock) g_clientLock.lock();
    if (callback == Callback::Csi) {
        Server().RegisterCsiPhyStatusCb([what](uint32_t, uint32_t) { Wait(what); });
        FakeDriver().postRequest(test::PatternedRequest(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 0x30));
    } else {
        Server().RegisterDTofstatusCb([what](uint32_t) { Wait(what); });
        std::thread([] { Server().NotifyDTOFMessage(1); }).detach();
    }
    if (!Running().wait()) return kNeverCame;
    if (what == WaitsFor::MainsLock) std::exit(kExitStatus);
    // The worker ends the process.
    for (;;) ::pause();
}

}  // namespace

int ExitWhileACsiCallbackWaitsForMainsLock() {
    return ExitWhileACallbackWaits(Callback::Csi, WaitsFor::MainsLock);
}

int ExitWhileADtofCallbackWaitsForMainsLock() {
    return ExitWhileACallbackWaits(Callback::Dtof, WaitsFor::MainsLock);
}

int ExitFromAWorkerACsiCallbackWaitsFor() {
    return ExitWhileACallbackWaits(Callback::Csi, WaitsFor::AnExitingWorker);
}

int ExitFromAWorkerADtofCallbackWaitsFor() {
    return ExitWhileACallbackWaits(Callback::Dtof, WaitsFor::AnExitingWorker);
}

}  // namespace camcfg::shapes
