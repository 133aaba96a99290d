#include "LoopFixture.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "CfgDevProtocol.h"

namespace camcfg::test {
namespace {

uint64_t ReadField(pid_t tid, const char* file, const char* key) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/%s", static_cast<int>(tid), file);
    std::FILE* in = std::fopen(path, "r");
    if (in == nullptr) return 0;
    uint64_t value = 0;
    char line[256];
    while (std::fgets(line, sizeof(line), in) != nullptr) {
        if (key == nullptr) {
            std::sscanf(line, "%" SCNu64, &value);
            break;
        }
        if (std::strncmp(line, key, std::strlen(key)) == 0) {
            std::sscanf(line + std::strlen(key), "%" SCNu64, &value);
            break;
        }
    }
    std::fclose(in);
    return value;
}

}  // namespace

std::atomic<size_t> LoopFixture::s_loopRounds{0};

ThreadCounters ThreadCounters::Of(pid_t tid) {
    ThreadCounters counters;
    counters.contextSwitches = ReadField(tid, "status", "voluntary_ctxt_switches:") +
                               ReadField(tid, "status", "nonvoluntary_ctxt_switches:");
    counters.runNanoseconds = ReadField(tid, "schedstat", nullptr);
    return counters;
}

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
    driver().setRecording(true);
    CamCfgDevManager::GetInstance().UnRegisterClient(CFGREQ2DEV_KIND_CAM_STATUS);
    CameraCfgServer& server = CameraCfgServer::GetInstance();
    server.UnInit();
    server.RegisterCsiPhyStatusCb([](uint32_t, uint32_t) {});
    EXPECT_FALSE(driver().isOpen());
}

void LoopFixture::serve(int32_t kind, uint8_t seed) {
    const size_t acks = driver().requestCount(CFGDEV_IOC_ACK_REQ);
    driver().postRequest(PatternedRequest(kind, seed));
    ASSERT_TRUE(driver().waitForRequests(CFGDEV_IOC_ACK_REQ, acks + 1));
    ASSERT_TRUE(driver().waitIdle());
}

}  // namespace camcfg::test
