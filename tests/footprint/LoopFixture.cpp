/*
 * Starts the server with counting callbacks for each test and finds its loop thread from the
 * dequeue recorded for a first request. Tests then drive the loop with serve, while CountLine,
 * called by the log library, adds up the poll returns in a static count that runs on across tests.
 */
#include "LoopFixture.h"

#include <cstring>

#include "CfgDevProtocol.h"

namespace camcfg::test {

std::atomic<size_t> LoopFixture::s_loopRounds{0};

void LoopFixture::CountLine(const __android_logger_data* data, const char* message) {
    if (data->tag != nullptr && std::strcmp(data->tag, "CamCfgDevManager") == 0 &&
        std::strncmp(message, "Run enter, result = ", 20) == 0) {
        s_loopRounds.fetch_add(1);
    }
}

void LoopFixture::SetUp() {
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(CountLine);
    driver().reset();
    CameraCfgServer& server = CameraCfgServer::GetInstance();
    server.RegisterCsiPhyStatusCb([this](uint32_t, uint32_t) { m_csiCalls.fetch_add(1); });
    ASSERT_EQ(server.Init(), 0);
    CamCfgDevManager::GetInstance().RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS,
                                                   [this](uint32_t) { m_camCalls.fetch_add(1); });
    ASSERT_TRUE(driver().waitIdle());
    // The loop thread is the one that dequeues.
    serve(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 0);
    const auto dequeues = driver().ioctlsOf(VIDIOC_DQEVENT);
    ASSERT_FALSE(dequeues.empty());
    m_loopThread = dequeues.front().thread;
}

void LoopFixture::TearDown() {
    // A test may have switched recording off.
    driver().setRecording(true);
    CamCfgDevManager::GetInstance().UnRegisterClient(CFGREQ2DEV_KIND_CAM_STATUS);
    CameraCfgServer& server = CameraCfgServer::GetInstance();
    server.UnInit();
    // The earlier callback captured this fixture, which the server outlives, so one that captures
    // nothing takes its place.
    server.RegisterCsiPhyStatusCb([](uint32_t, uint32_t) {});
    EXPECT_FALSE(driver().isOpen());
}

void LoopFixture::serve(int32_t kind, uint8_t seed) {
    // Read before posting: the loop may acknowledge the request at once, and a later reading would
    // wait for one acknowledgement too many.
    const size_t acks = driver().requestCount(CFGDEV_IOC_ACK_REQ);
    driver().postRequest(PatternedRequest(kind, seed));
    ASSERT_TRUE(driver().waitForRequests(CFGDEV_IOC_ACK_REQ, acks + 1));
    ASSERT_TRUE(driver().waitIdle());
}

}  // namespace camcfg::test
