// The server as a process first finds it: no callback registered, DTOF status
// 0. The instance lives as long as the process and nothing resets it, so these
// tests run in a program of their own in which no test registers a callback or
// sets the DTOF status.
#include <vector>

#include "ScopedThread.h"
#include "ServerFixture.h"

namespace camcfg::test {
namespace {

using FreshServerTest = ServerTestBase;

TEST_F(FreshServerTest, ConcurrentFirstCallsShareOneInstanceAndWriteNoLog) {
    constexpr int kCallers = 8;
    std::vector<CameraCfgServer*> seen(kCallers, nullptr);
    std::atomic<bool> go{false};
    {
        std::vector<std::unique_ptr<ScopedThread>> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.push_back(std::make_unique<ScopedThread>([&, i] {
                while (!go.load()) std::this_thread::yield();
                seen[i] = &CameraCfgServer::GetInstance();
            }));
        }
        go.store(true);
    }
    for (CameraCfgServer* instance : seen) EXPECT_EQ(instance, &CameraCfgServer::GetInstance());
    // Neither the accessor nor the constructor logs, nor do they wake the manager.
    EXPECT_TRUE(LibraryLines().empty());
}

TEST_F(FreshServerTest, TheDtofStatusStartsAtZero) {
    EXPECT_EQ(server().GetDTOStatus(), 0u);
    EXPECT_TRUE(ServerLines().empty());
}

// Without a callable, a notification writes its two traces and nothing else.
class NoCallbackTest : public ServerTestBase, public ::testing::WithParamInterface<const CallbackSlot*> {};

TEST_P(NoCallbackTest, ANotificationWritesOnlyItsTraces) {
    const CallbackSlot& slot = *GetParam();
    slot.notify(7);
    slot.notify(0xFFFFFFFFu);

    std::vector<LogLine> expected = slot.notifyTraces();
    for (const LogLine& line : slot.notifyTraces()) expected.push_back(line);
    EXPECT_EQ(LibraryLines(), expected);
}

INSTANTIATE_TEST_SUITE_P(Slots, NoCallbackTest, ::testing::Values(&kCsiPhySlot, &kDtofSlot),
                         [](const auto& info) { return std::string(info.param->name); });

TEST_F(FreshServerTest, ACsiRequestWithoutCallbackIsServedAndOnlyTraced) {
    InitServer();
    driver().setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, StatusReply::Of("7"));
    log().clear();

    Serve(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 1);

    EXPECT_EQ(ServerLines(), kCsiPhySlot.notifyTraces());
    const auto acks = driver().ioctlsOf(CFGDEV_IOC_ACK_REQ);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(RequestOf(acks[0].in<v4l2_event>()).result, 0);
}

}  // namespace
}  // namespace camcfg::test
