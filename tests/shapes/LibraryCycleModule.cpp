// A loadable module that brings libcamcfgserver, and with it libutils, into a
// process, as a vendor daemon's plugin would: library_cycles_child loads it,
// has it bring the server up and down once, and unloads it again.
#include "CameraCfgServer.h"

extern "C" __attribute__((visibility("default"))) int camcfg_module_cycle() {
    CameraCfgServer& server = CameraCfgServer::GetInstance();
    const int result = server.Init();
    server.UnInit();
    return result;
}
