// The server's two client callbacks, CSI PHY status and DTOF status: their
// registration and their relay, which behave alike.
#include "ServerFixture.h"

namespace camcfg::test {
namespace {

// Runs each case against both slot descriptors, so one body holds the CSI PHY status and the DTOF
// callback to the same behaviour. A case registers a probe through slot(), sends values with
// notify(), then compares the probe's record and the server's log with the arguments and traces
// the slot itself says to expect. Cases clear the log after their setup where they compare whole
// log contents, because registration writes a trace too.
class CallbackSlotTest : public ServerTest, public ::testing::WithParamInterface<const CallbackSlot*> {
protected:
    const CallbackSlot& slot() const { return *GetParam(); }
};

TEST_P(CallbackSlotTest, RegistrationTracesItsLineAndNoLeave) {
    slot().registerProbe(Probe::Make());

    EXPECT_EQ(ServerLines(), (std::vector<LogLine>{ServerInfo(slot().registerTrace())}));
}

TEST_P(CallbackSlotTest, AnEmptyCallableIsRefusedAndTheRegisteredOneStillReceives) {
    const auto probe = Probe::Make();
    slot().registerProbe(probe);
    log().clear();

    slot().registerEmpty();

    // The trace comes before the refusal, so even a rejected registration is traced. The copy
    // still counted by live() and the delivery of 5 show that the refusal left the earlier
    // callable in place.
    EXPECT_EQ(ServerLines(), (std::vector<LogLine>{ServerInfo(slot().registerTrace()),
                                                   ServerError(slot().refusal())}));
    EXPECT_EQ(probe->live(), 1);
    slot().notify(5);
    EXPECT_EQ(probe->argLists(), (std::vector<std::vector<uint32_t>>{slot().received(5)}));
}

TEST_P(CallbackSlotTest, ASecondRegistrationReplacesAndDestroysTheFirst) {
    const auto first = Probe::Make();
    const auto second = Probe::Make();
    slot().registerProbe(first);
    ASSERT_EQ(first->live(), 1) << "the server holds one copy";

    slot().registerProbe(second);

    EXPECT_EQ(first->live(), 0) << "the replaced callable outlived its registration";
    EXPECT_EQ(second->live(), 1);
    slot().notify(9);
    EXPECT_EQ(first->callCount(), 0u);
    EXPECT_EQ(second->argLists(), (std::vector<std::vector<uint32_t>>{slot().received(9)}));
    EXPECT_EQ(CountLines(ServerLines(), ServerError(slot().refusal())), 0u);
}

TEST_P(CallbackSlotTest, NotificationReachesTheCallableUnchangedOnTheCallingThread) {
    const auto probe = Probe::Make();
    probe->observe = true;
    slot().registerProbe(probe);
    // The last three values straddle the sign bit, where a detour through a narrower or signed
    // type would be most likely to show.
    const uint32_t values[] = {0, 1, 3, 7, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};

    for (const uint32_t value : values) {
        SCOPED_TRACE(value);
        log().clear();
        const size_t before = probe->callCount();

        slot().notify(value);

        const auto calls = probe->calls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().args, slot().received(value));
        EXPECT_EQ(calls.back().thread, ::gettid());
        // With observe set, the probe also keeps the server lines written up to the moment of the
        // call. Finding just the front trace there, and all of them afterwards, places the call
        // between the two.
        EXPECT_EQ(calls.back().serverLines, (std::vector<LogLine>{slot().notifyTraces().front()}));
        EXPECT_EQ(ServerLines(), slot().notifyTraces());
    }
}

TEST_P(CallbackSlotTest, RegisteringLeavesTheOtherCallbackUntouched) {
    const CallbackSlot& other = OtherSlot(slot());
    const auto untouched = Probe::Make();
    other.registerProbe(untouched);
    const auto mine = Probe::Make();

    // Two registrations and a refused empty one all run on this slot while the other slot holds
    // its probe.
    slot().registerProbe(Probe::Make());
    slot().registerProbe(mine);
    slot().registerEmpty();
    slot().notify(4);

    EXPECT_EQ(untouched->live(), 1);
    EXPECT_EQ(untouched->callCount(), 0u) << "the other callback took part in the notification";
    EXPECT_EQ(mine->argLists(), (std::vector<std::vector<uint32_t>>{slot().received(4)}));
    other.notify(6);
    EXPECT_EQ(untouched->argLists(), (std::vector<std::vector<uint32_t>>{other.received(6)}));
    EXPECT_EQ(mine->callCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Slots, CallbackSlotTest, ::testing::Values(&kCsiPhySlot, &kDtofSlot),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace camcfg::test
