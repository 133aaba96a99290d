// A plugin module that sets a DTOF status callback, as a vendor daemon's
// loadable module would; server_plugin_test loads and unloads it.
#include <atomic>
#include <cstdint>

#include "CameraCfgServer.h"

extern "C" __attribute__((visibility("default"))) void camcfg_plugin_start(std::atomic<uint32_t>* received) {
    CameraCfgServer::GetInstance().RegisterDTofstatusCb([received](uint32_t message) { received->store(message); });
}
