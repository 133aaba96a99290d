// Bringing the library up and down through the server: what Init() and
// UnInit() ask of the manager, what they log, and what they leave in place.
#include <algorithm>
#include <cerrno>

#include "ServerFixture.h"

namespace camcfg::test {
namespace {

// Drives the server's Init() and UnInit() and checks the result from three sides: the log, the
// fake driver's record of calls, and whether a served request still reaches a probe. Init() brings
// the manager up and then registers for CSI PHY status; UnInit() undoes this in reverse order. The
// server's own traces must enclose the manager's, so most cases compare the server lines exactly
// and then check the order within the combined log. Trace texts are matched letter for letter, so
// their spelling here must follow the log.
const std::vector<LogLine> kInitTraces = {ServerInfo("Init: enter"), ServerInfo("Init: leav")};
const std::vector<LogLine> kUnInitTraces = {ServerInfo("UnInit: enter"), ServerInfo("UnInit: leav")};

// Every line of the manager comes between the server's first and last line.
::testing::AssertionResult FramedByServer(const std::vector<LogLine>& lines, const LogLine& first,
                                          const LogLine& last) {
    // The size test comes first because front() and back() need a non-empty list. It asks for two
    // lines so that a single line cannot serve as both the first and the last.
    if (lines.size() < 2 || lines.front() != first || lines.back() != last) {
        auto failure = ::testing::AssertionFailure() << "expected " << first << " first and " << last
                                                     << " last in:";
        for (const LogLine& line : lines) failure << "\n  " << line;
        return failure;
    }
    return ::testing::AssertionSuccess();
}

TEST_F(ServerTest, InitBringsTheManagerUpAndRegistersForCsiPhyStatus) {
    const auto probe = Probe::Make();
    kCsiPhySlot.registerProbe(probe);
    log().clear();

    // Stops the test on failure, since the request served below needs an open device.
    ASSERT_EQ(server().Init(), 0);

    EXPECT_EQ(ServerLines(), kInitTraces);
    const auto lines = LibraryLines();
    EXPECT_TRUE(FramedByServer(lines, kInitTraces.front(), kInitTraces.back()));
    EXPECT_TRUE(ContainsInOrder(lines, {ManagerInfo("Init: enter"), ManagerInfo("Init: leva"),
                                        ManagerInfo("RegisterClient: enter"),
                                        ManagerInfo("RegisterClient: leav")}));
    // The ordered check above would not object to a second registration, so the count pins it to
    // one.
    EXPECT_EQ(CountLines(lines, ManagerInfo("RegisterClient: enter")), 1u);
    EXPECT_TRUE(driver().isOpen());

    // The registration is for CSI PHY status requests.
    driver().setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, StatusReply::Of("7"));
    Serve(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 1);
    EXPECT_EQ(probe->argLists(), (std::vector<std::vector<uint32_t>>{{7, 0}}));
}

// Ways the manager's Init() fails, each with the cause the manager reports.
struct InitFailureCase {
    const char* name;
    // A plain function pointer, so the rows can use only lambdas without captures. They reach the
    // fakes through FakeDriver() and FakePlatformFaults() rather than through the fixture.
    void (*arrange)();
    const char* cause;
    const char* causeErrno;  // the line after it: the failed call's errno

    friend void PrintTo(const InitFailureCase& c, std::ostream* os) { *os << c.name; }
};

// The rows follow the steps of opening the device: resolving the path, opening it, subscribing to
// events and adding the descriptor to the poll set. The first two rows share a cause line, as both
// end in a path that cannot be resolved. The trailing space in that text is part of the match.
const InitFailureCase kInitFailures[] = {
        {"DeviceAbsent", [] { FakeDriver().removeNode(); }, "OpenDevice: failed to get real path ",
         "OpenDevice: errno=2 (ENOENT)"},
        {"PathUnresolvable", [] { FakePlatformFaults().arm(PlatformFault::ResolvePath); },
         "OpenDevice: failed to get real path ", "OpenDevice: errno=2 (ENOENT)"},
        {"OpenFails", [] { FakeDriver().failCall(DriverFault::Open, EACCES); }, "OpenDevice: GetFd Failed!",
         "OpenDevice: errno=13 (EACCES)"},
        {"SubscribeFails", [] { FakeDriver().failCall(DriverFault::Subscribe, EINVAL); },
         "OpenDevice: failed to subscribe cfghub events", "OpenDevice: errno=22 (EINVAL)"},
        {"DescriptorUnpollable", [] { FakePlatformFaults().arm(PlatformFault::UnpollableDescriptor); },
         "OpenDevice: failed to addFd", "OpenDevice: errno=1 (EPERM)"},
};

class InitFailureTest : public ServerTest, public ::testing::WithParamInterface<InitFailureCase> {};

TEST_P(InitFailureTest, ReturnsTheManagersResultAndRegistersNothing) {
    GetParam().arrange();

    // The result is -1 for every cause; the errno appears only in the log.
    EXPECT_EQ(server().Init(), -1);

    // A failure the manager has reported already: INFO, not ERROR.
    EXPECT_EQ(ServerLines(), (std::vector<LogLine>{ServerInfo("Init: enter"),
                                                   ServerInfo("Init: camCfgDevManager Init fail"),
                                                   ServerInfo("Init: leav")}));
    const auto lines = LibraryLines();
    EXPECT_TRUE(FramedByServer(lines, kInitTraces.front(), kInitTraces.back()));
    const auto cause = std::find(lines.begin(), lines.end(), ManagerError(GetParam().cause));
    ASSERT_NE(cause, lines.end());
    // Guards the cause[1] access below, in case the failure line is the last one in the log.
    ASSERT_NE(cause + 1, lines.end());
    // Checked by position, because the ordered check that follows is about sequence and not about
    // the two lines being neighbours.
    EXPECT_EQ(cause[1], ManagerError(GetParam().causeErrno)) << "the errno line follows the failure line";
    EXPECT_TRUE(ContainsInOrder(lines, {ManagerError(GetParam().cause), ManagerError(GetParam().causeErrno),
                                        ManagerError("Init: open device failed"),
                                        ManagerInfo("Init: leva"),
                                        ServerInfo("Init: camCfgDevManager Init fail")}));
    EXPECT_EQ(CountLines(lines, ManagerInfo("RegisterClient: enter")), 0u);
    // This matters most for the rows that fail after the open succeeded, such as SubscribeFails,
    // where the descriptor has to be closed again.
    EXPECT_FALSE(driver().isOpen());

    // With a client entry left the manager would refuse to shut down.
    log().clear();
    manager().UnInit();
    // Reaching UnInitInner shows that no client entry was left behind. There is no line about
    // closing a device, because the failed Init() left none open.
    EXPECT_EQ(ManagerWorkLines(), (std::vector<LogLine>{ManagerInfo("UnInit: enter"),
                                                        ManagerInfo("UnInitInner: enter"),
                                                        ManagerInfo("UnInitInner: leva")}));
}

INSTANTIATE_TEST_SUITE_P(Causes, InitFailureTest, ::testing::ValuesIn(kInitFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, InitTwiceRegistersAgainReplacingTheEntry) {
    const auto probe = Probe::Make();
    kCsiPhySlot.registerProbe(probe);
    InitServer();
    log().clear();

    EXPECT_EQ(server().Init(), 0);

    EXPECT_EQ(ServerLines(), kInitTraces);
    const auto lines = LibraryLines();
    EXPECT_TRUE(FramedByServer(lines, kInitTraces.front(), kInitTraces.back()));
    // The manager logs an error on the second Init(), yet the server still returns 0 and registers
    // again, so being up already does not count as a failure.
    EXPECT_TRUE(ContainsInOrder(lines, {ManagerError("Init: CamCfgDevManager has already init!"),
                                        ManagerInfo("RegisterClient: enter"),
                                        ManagerInfo("RegisterClient: leav")}));
    EXPECT_EQ(driver().callsOf(CallKind::Open).size(), 1u) << "the device was opened again";

    driver().setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, StatusReply::Of("5"));
    Serve(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 1);
    EXPECT_EQ(probe->argLists(), (std::vector<std::vector<uint32_t>>{{5, 0}}));

    // One entry, so one UnInit() shuts the device down.
    server().UnInit();
    // Had the second registration added an entry instead of replacing the first, one would remain
    // after this UnInit() and the manager would keep the device open.
    EXPECT_FALSE(driver().isOpen());
}

TEST_F(ServerTest, UnInitUnregistersAndShutsTheManagerDown) {
    InitServer();
    // Taken from the recorded open call, because the manager prints this number when it closes the
    // device.
    const int fd = static_cast<int>(driver().callsOf(CallKind::Open).at(0).result);
    log().clear();

    server().UnInit();

    EXPECT_EQ(ServerLines(), kUnInitTraces);
    const auto lines = LibraryLines();
    EXPECT_TRUE(FramedByServer(lines, kUnInitTraces.front(), kUnInitTraces.back()));
    // Unregistering has to come first. The manager stays up while it has a client, so in the other
    // order the server's own entry would keep the device open.
    EXPECT_TRUE(ContainsInOrder(lines, {ManagerInfo("UnRegisterClient: enter"),
                                        ManagerInfo("UnRegisterClient: leav"), ManagerInfo("UnInit: enter"),
                                        ManagerInfo("UnInitInner: enter"),
                                        ManagerInfo("UnInitInner: to close device, fd = " + std::to_string(fd)),
                                        ManagerInfo("UnInitInner: leva")}));
    EXPECT_EQ(CountLines(lines, ManagerInfo("no need to uninit CamCfgDevManager")), 0u);
    EXPECT_FALSE(driver().isOpen());
    EXPECT_EQ(driver().ioctlsOf(VIDIOC_UNSUBSCRIBE_EVENT).size(), 1u);
    EXPECT_EQ(driver().callsOf(CallKind::Close).size(), 1u);
}

TEST_F(ServerTest, UnInitWithoutInitLeavesTheDecisionToTheManager) {
    server().UnInit();

    EXPECT_EQ(ServerLines(), kUnInitTraces);
    // An exact list, so it also rules out the line about closing a device, and the empty call
    // record below confirms that the driver was not touched.
    EXPECT_EQ(ManagerWorkLines(), (std::vector<LogLine>{ManagerInfo("UnRegisterClient: enter"),
                                                        ManagerInfo("UnRegisterClient: leav"),
                                                        ManagerInfo("UnInit: enter"),
                                                        ManagerInfo("UnInitInner: enter"),
                                                        ManagerInfo("UnInitInner: leva")}));
    EXPECT_TRUE(driver().calls().empty());
}

TEST_F(ServerTest, UnInitKeepsTheDeviceOpenForAnotherClientButStopsCsiDelivery) {
    const auto probe = Probe::Make();
    kCsiPhySlot.registerProbe(probe);
    const auto camProbe = Probe::Make();
    // Gives the manager a second client that the server knows nothing about, so that one entry
    // remains after the server removes its own.
    manager().RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS, ProbeCallable(camProbe));
    InitServer();
    log().clear();

    server().UnInit();

    EXPECT_EQ(ServerLines(), kUnInitTraces);
    EXPECT_TRUE(ContainsInOrder(LibraryLines(), {ManagerInfo("UnRegisterClient: leav"),
                                                 ManagerInfo("UnInit: enter"),
                                                 ManagerInfo("no need to uninit CamCfgDevManager")}));
    // The requests below can be served only while the device is open, so there is no point in
    // going on without it.
    ASSERT_TRUE(driver().isOpen());

    driver().setStatusReply(CFGDEV_IOC_GET_CAM_STATUS, StatusReply::Of("2"));
    // The CSI PHY status request goes first. Once the camera status has arrived, the loop has
    // passed the earlier request, so a count of 0 on the other probe is not just a matter of
    // timing.
    Serve(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 1);
    Serve(CFGREQ2DEV_KIND_CAM_STATUS, 2);
    EXPECT_EQ(camProbe->argLists(), (std::vector<std::vector<uint32_t>>{{2}}));
    EXPECT_EQ(probe->callCount(), 0u) << "still registered for CSI PHY status after UnInit()";
    EXPECT_EQ(CountLines(ServerLines(), ServerInfo("notifyMessage: enter")), 0u);
}

TEST_F(ServerTest, UnInitKeepsBothCallbacksForTheNextInit) {
    const auto csi = Probe::Make();
    const auto dtof = Probe::Make();
    kCsiPhySlot.registerProbe(csi);
    kDtofSlot.registerProbe(dtof);
    InitServer();
    server().UnInit();
    // Makes sure the second InitServer() starts from a closed device and is not merely a repeated
    // Init() on a running manager.
    ASSERT_FALSE(driver().isOpen());

    InitServer();
    driver().setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, StatusReply::Of("8"));
    Serve(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 1);
    server().NotifyDTOFMessage(21);

    EXPECT_EQ(csi->argLists(), (std::vector<std::vector<uint32_t>>{{8, 0}}));
    EXPECT_EQ(dtof->argLists(), (std::vector<std::vector<uint32_t>>{{21}}));
    // One live copy each after the full cycle: UnInit() did not drop the callables and the second
    // Init() did not leave an extra copy behind.
    EXPECT_EQ(csi->live(), 1);
    EXPECT_EQ(dtof->live(), 1);
}

}  // namespace
}  // namespace camcfg::test
