// A client of the installed library: the headers as installed, both
// singletons, and a DTOF status set and read back. No device is needed.
#include <CamCfgDevManager.h>
#include <CameraCfgServer.h>

#include <cstdio>

int main() {
    CameraCfgServer& server = CameraCfgServer::GetInstance();
    if (&server != &CameraCfgServer::GetInstance()) {
        std::fprintf(stderr, "camcfgconsumer: two CameraCfgServer instances\n");
        return 1;
    }
    if (&CamCfgDevManager::GetInstance() != &CamCfgDevManager::GetInstance()) {
        std::fprintf(stderr, "camcfgconsumer: two CamCfgDevManager instances\n");
        return 1;
    }
    for (const uint32_t status : {2u, 7u}) {
        server.SetDTOStatus(status);
        if (server.GetDTOStatus() != status) {
            std::fprintf(stderr, "camcfgconsumer: GetDTOStatus() is %u after SetDTOStatus(%u)\n",
                         server.GetDTOStatus(), status);
            return 1;
        }
    }
    std::printf("camcfgconsumer: 1 passed, 0 failed\n");
    return 0;
}
