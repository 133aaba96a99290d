// The client registry: one callback per kind, replaced and removed by the
// clients, and counted by UnInit when it decides whether to shut down.
#include <memory>

#include "RequestFixture.h"

namespace camcfg::test {
namespace {

const int32_t kCam = CFGREQ2DEV_KIND_CAM_STATUS;
const int32_t kCsi = CFGREQ2DEV_KIND_CSI_PHY_STATUS;

// These texts are compared with the log letter for letter, so they have to follow the manager's
// own spelling.
const std::vector<LogLine> kRegisterTraces = {Info("RegisterClient: enter"), Info("RegisterClient: leav")};
const std::vector<LogLine> kUnregisterTraces = {Info("UnRegisterClient: enter"),
                                                Info("UnRegisterClient: leav")};
// A refusal ends after these two lines, with no teardown trace behind them.
const std::vector<LogLine> kRefusedUnInit = {Info("UnInit: enter"), Info("no need to uninit CamCfgDevManager")};

// The tests follow a callback's lifetime through its token. They move their only shared_ptr into
// the callback and keep a weak_ptr, which expires when the last copy of the callback is destroyed.
class RegistryTest : public ServingTest {
protected:
    // A callback that records under `tag` and holds `token` for as long as
    // the registry keeps a copy of it.
    CamCfgDevManager::ClientCallback tokenCallback(int32_t tag, std::shared_ptr<int> token) {
        return [this, tag, token = std::move(token)](uint32_t status) { recorder.record(tag, status); };
    }

    // UnInit while an entry is left: refused, device still open and served.
    void expectUnInitRefused() {
        // Cleared here so that callers may have left any traces before; the shutdown helper
        // compares none and needs no clearing.
        log().clear();
        manager().UnInit();
        EXPECT_EQ(managerLines(), kRefusedUnInit);
        EXPECT_TRUE(driver().isOpen());
        // No close may have been recorded at all, so this helper has to run before the one that
        // shuts the device down.
        EXPECT_TRUE(driver().callsOf(CallKind::Close).empty());
    }

    // UnInit with the registry empty: the device is shut down.
    void expectUnInitShutsDown() {
        manager().UnInit();
        EXPECT_FALSE(driver().isOpen());
        EXPECT_EQ(driver().callsOf(CallKind::Close).size(), 1u);
    }
};

// The callbacks record under the tags 1 and 2 instead of the kind, so a delivery tells which of
// them was called.
TEST_F(RegistryTest, ASecondRegistrationReplacesAndDestroysTheFirst) {
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    // The weak pointers are taken before the moves below, which leave first and second empty.
    const std::weak_ptr<int> firstAlive = first;
    const std::weak_ptr<int> secondAlive = second;

    registerClient(kCam, tokenCallback(1, std::move(first)));
    EXPECT_FALSE(firstAlive.expired()) << "the registry keeps a copy";
    registerClient(kCam, tokenCallback(2, std::move(second)));
    EXPECT_TRUE(firstAlive.expired()) << "the replaced callback outlived its replacement";
    EXPECT_FALSE(secondAlive.expired());
    // A replacement is traced just like a first registration, so the same pair of lines is
    // expected twice.
    std::vector<LogLine> traces = kRegisterTraces;
    traces.insert(traces.end(), kRegisterTraces.begin(), kRegisterTraces.end());
    EXPECT_EQ(managerLines(), traces);

    driver().setStatusReply(CFGDEV_IOC_GET_CAM_STATUS, StatusReply::Of("31"));
    serve(PatternedRequest(kCam, 0x01));
    // Tag 2 with 31 means that only the second callback ran, on the parsed reply.
    EXPECT_EQ(recorder.deliveries(), (std::vector<Delivery>{{2, 31}}));

    // One entry, not two: a single unregistration empties the registry.
    unregisterClient(kCam);
    EXPECT_TRUE(secondAlive.expired());
    expectUnInitShutsDown();
}

TEST_F(RegistryTest, UnregisteringDestroysTheCallbackAndStopsDeliveries) {
    auto token = std::make_shared<int>(1);
    const std::weak_ptr<int> alive = token;
    registerClient(kCsi, tokenCallback(kCsi, std::move(token)));
    // One request is served while the callback is registered, so the recorder holds a delivery to
    // compare with after the removal.
    serve(PatternedRequest(kCsi, 0x02));
    log().clear();

    unregisterClient(kCsi);
    EXPECT_TRUE(alive.expired());
    EXPECT_EQ(managerLines(), kUnregisterTraces);
    serve(PatternedRequest(kCsi, 0x03));
    // The recorder still holds the delivery from before the removal, so one entry after two
    // requests means that the second reached nobody. Its value is 0 because no reply was scripted.
    EXPECT_EQ(recorder.deliveries(), (std::vector<Delivery>{{kCsi, 0}}));
    EXPECT_EQ(driver().ioctlsOf(CFGDEV_IOC_ACK_REQ).size(), 2u) << "requests are served without a client";
}

TEST_F(RegistryTest, AServedKindWithoutClientIsAnsweredAndTheRegistryStaysEmpty) {
    driver().setStatusReply(CFGDEV_IOC_GET_CAM_STATUS, StatusReply::Of("8"));
    serve(PatternedRequest(kCam, 0x04));
    EXPECT_EQ(driver().callSequence(), Ioctls({VIDIOC_DQEVENT, CFGDEV_IOC_GET_CAM_STATUS, CFGDEV_IOC_ACK_REQ}));
    EXPECT_EQ(managerLines(), LoopEventLines({EventIdLine(CFGHUB_EVENT_ID_REQUEST), KindLine(kCam), StatusLine(8)}));
    // If dispatch added an entry while looking for a client of kCam, UnInit would now refuse.
    expectUnInitShutsDown();
}

// The entry counts although it has nothing to call: the status is read, traced and acknowledged as
// usual, and UnInit refuses until the kind is unregistered.
TEST_F(RegistryTest, AnEmptyCallbackMakesAnEntryThatIsNeverCalled) {
    registerClient(kCsi, CamCfgDevManager::ClientCallback());
    EXPECT_EQ(managerLines(), kRegisterTraces);
    driver().setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, StatusReply::Of("6"));
    log().clear();
    serve(PatternedRequest(kCsi, 0x05));
    EXPECT_EQ(driver().callSequence(),
              Ioctls({VIDIOC_DQEVENT, CFGDEV_IOC_GET_CSI_PHY_STATUS, CFGDEV_IOC_ACK_REQ}));
    EXPECT_EQ(managerLines(), LoopEventLines({EventIdLine(CFGHUB_EVENT_ID_REQUEST), KindLine(kCsi), StatusLine(6)}));

    expectUnInitRefused();
    unregisterClient(kCsi);
    expectUnInitShutsDown();
}

TEST_F(RegistryTest, UnregisteringAnAbsentKindChangesNothingButIsTraced) {
    registerClient(kCam, recorder.callbackFor(kCam));
    log().clear();
    unregisterClient(kCsi);
    // Neither kind has an entry, and each call still leaves its enter and leave traces, four lines
    // in all.
    unregisterClient(0x1003);
    std::vector<LogLine> traces = kUnregisterTraces;
    traces.insert(traces.end(), kUnregisterTraces.begin(), kUnregisterTraces.end());
    EXPECT_EQ(managerLines(), traces);

    serve(PatternedRequest(kCam, 0x06));
    EXPECT_EQ(recorder.deliveries(), (std::vector<Delivery>{{kCam, 0}}));
    // The refusal shows that the entry of kCam survived both removals.
    expectUnInitRefused();
}

TEST_F(RegistryTest, UnregisteringFromAnEmptyRegistryLeavesItEmpty) {
    unregisterClient(kCam);
    EXPECT_EQ(managerLines(), kUnregisterTraces);
    expectUnInitShutsDown();
}

// Registration tests neither the kind nor whether dispatch serves it.
class AnyKindTest : public RegistryTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(AnyKindTest, IsAcceptedAndCountsUntilUnregistered) {
    registerClient(GetParam(), recorder.callbackFor(GetParam()));
    EXPECT_EQ(managerLines(), kRegisterTraces);
    // The refused UnInit must leave the entry in place, so that the unregistration below is what
    // allows the shutdown.
    expectUnInitRefused();
    unregisterClient(GetParam());
    expectUnInitShutsDown();
}

TEST_P(AnyKindTest, IsCalledOnlyForAServedKind) {
    registerClient(GetParam(), recorder.callbackFor(GetParam()));
    serve(PatternedRequest(GetParam(), 0x07));
    std::vector<Delivery> expected;
    // An unserved kind can be registered, but its callback stays silent. A served one gets 0, as
    // no reply is scripted.
    if (StatusRequestFor(GetParam()) != 0) expected.push_back({GetParam(), 0});
    EXPECT_EQ(recorder.deliveries(), expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AnyKindTest,
                         ::testing::Values(kCam, kCsi, 0, 0x1003, -1, INT32_MIN, INT32_MAX),
                         [](const auto& info) {
                             // The cast keeps a minus sign, which gtest does not allow, out of the
                             // name: -1 becomes Kind4294967295 and INT32_MIN becomes
                             // Kind2147483648.
                             return "Kind" + std::to_string(static_cast<uint32_t>(info.param));
                         });

// The registry does not depend on the device: entries made before Init() or
// kept over a refused UnInit() are served like any other.
using RegistrationBeforeInitTest = ManagerTest;

TEST_F(RegistrationBeforeInitTest, IsServedOnceTheDeviceIsOpen) {
    registerClient(kCsi, recorder.callbackFor(kCsi));
    EXPECT_EQ(managerLines(), kRegisterTraces);
    // This must be checked before openDevice(), which brings in driver calls of its own.
    EXPECT_TRUE(driver().calls().empty()) << "registration does not touch the device";

    openDevice();
    ASSERT_TRUE(driver().waitIdle());
    driver().setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, StatusReply::Of("12"));
    driver().postRequest(PatternedRequest(kCsi, 0x08));
    // The callback runs on the event-loop thread, so its delivery has to be awaited before it is
    // read.
    ASSERT_TRUE(recorder.waitForCount(1));
    EXPECT_EQ(recorder.deliveries(), (std::vector<Delivery>{{kCsi, 12}}));
}

}  // namespace
}  // namespace camcfg::test
