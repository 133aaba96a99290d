// CamCfgDemo: a minimal client of libcamcfgserver, shaped like a vendor daemon.
//
// It sets both client callbacks, brings the server up and then only waits, as
// a service does, until SIGTERM or SIGINT tells it to stop; then it shuts the
// server down. The callbacks just log what they receive.
#include <android/log.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>

#include "CameraCfgServer.h"

namespace {

constexpr char kTag[] = "CamCfgDemo";

sigset_t StopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    return stop;
}

}  // namespace

int main() {
    const sigset_t stop = StopSignals();
    // Blocked so that the signals wait for sigwait() below instead of killing
    // the process. (The library's own thread blocks them from its start.)
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    CameraCfgServer& server = CameraCfgServer::GetInstance();
    server.RegisterCsiPhyStatusCb([](uint32_t status, uint32_t reserved) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "CSI PHY status callback: (%u, %u)", status, reserved);
    });
    server.RegisterDTofstatusCb([](uint32_t message) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "DTOF status callback: %u", message);
    });
    if (server.Init() != 0) {
        std::fprintf(stderr, "CamCfgDemo: CameraCfgServer::Init() failed: /dev/video251 could not be opened "
                             "(the log says why)\n");
        return 1;
    }

    int signal = 0;
    if (sigwait(&stop, &signal) != 0) signal = 0;
    __android_log_print(ANDROID_LOG_INFO, kTag, "stopping on signal %d", signal);
    server.UnInit();
    return 0;
}
