// A client of the library as a client project gets it (the installed package,
// pkg-config, add_subdirectory, FetchContent; on a device, the vendor module):
// the documented include form, both singletons, and a DTOF status set and read
// back. No device is needed.
#include <CamCfgDevManager.h>
#include <CameraCfgServer.h>

#include <gtest/gtest.h>

#include <cstdint>

TEST(Client, GetInstance_WhenCalledTwice_ReturnsTheSameObject) {
    EXPECT_EQ(&CameraCfgServer::GetInstance(), &CameraCfgServer::GetInstance());
    EXPECT_EQ(&CamCfgDevManager::GetInstance(), &CamCfgDevManager::GetInstance());
}

TEST(Client, GetDTOStatus_AfterSetDTOStatus_ReturnsTheValueSet) {
    CameraCfgServer& server = CameraCfgServer::GetInstance();
    for (const uint32_t status : {2u, 7u}) {
        server.SetDTOStatus(status);
        EXPECT_EQ(server.GetDTOStatus(), status) << "after SetDTOStatus(" << status << ")";
    }
}
