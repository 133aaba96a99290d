// The server under concurrent use: callbacks replaced while notifications run,
// registrations from inside a notification, concurrent DTOF status stores and
// notifications from several threads at once. The stress cases are meant for
// the sanitizer builds as much as for their own assertions.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ScopedThread.h"
#include "ServerFixture.h"

namespace camcfg::test {
namespace {

using Threads = std::vector<std::unique_ptr<ScopedThread>>;

// Runs registrations, notifications and status stores against each other on several threads, then
// checks that nothing was lost, reordered or called after destruction. Probes shared between
// threads count calls, live copies and calls on dead copies, while the log gives a second account
// of what the server did. DeliveryTest lets one body cover direct calls and requests served by the
// event loop. Worker threads live in an inner block or are joined explicitly, so the final checks
// read settled results, and requests posted to the driver need a further wait.
template <typename Body>
void Spawn(Threads& threads, Body body) {
    threads.push_back(std::make_unique<ScopedThread>(std::move(body)));
}

// How a notification reaches the server in a case.
struct DeliveryCase {
    const char* name;
    const CallbackSlot* slot;
    bool fromDriver;  // a CSI PHY status request served by the event loop; else a direct call

    friend void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.name; }
};

// Only the CSI PHY status slot has a driver row, since the request that DeliveryTest arranges and
// the bodies post is of that kind.
const DeliveryCase kDeliveries[] = {
        {"DtofOnCallingThread", &kDtofSlot, false},
        {"CsiOnCallingThread", &kCsiPhySlot, false},
        {"CsiFromDriver", &kCsiPhySlot, true},
};

class DeliveryTest : public ServerTest, public ::testing::WithParamInterface<DeliveryCase> {
protected:
    const CallbackSlot& slot() const { return *GetParam().slot; }

    void SetUp() override {
        ServerTest::SetUp();
        if (GetParam().fromDriver) {
            // The reply is fixed at 7 for the whole case, which is why received() ignores the
            // index when deliveries come from the driver.
            InitServer();
            driver().setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, StatusReply::Of("7"));
        }
    }

    // What the callable receives for the index-th delivery.
    std::vector<uint32_t> received(uint32_t index) const {
        // For index 5 a direct call yields the slot's arguments for 5, while a driver request
        // yields those for 7.
        return slot().received(GetParam().fromDriver ? 7 : index);
    }
};

using ReplaceWhileNotifyingTest = DeliveryTest;

TEST_P(ReplaceWhileNotifyingTest, NeverCallsACallableBeingReplacedOrDestroyed) {
    constexpr uint32_t kNotifications = 400;
    // Bounds the registrar, whose loop otherwise ends only once delivered is set. Each pass writes
    // a trace, so a slow run would otherwise grow the log without limit.
    constexpr size_t kMaxRegistrations = 200000;
    // Every callable registered shares the probe, so it counts calls and
    // copies across all of them.
    const auto probe = Probe::Make();
    slot().registerProbe(probe);
    driver().setRecording(false);

    // Atomics, because the registrar and this thread both use them without a lock.
    std::atomic<bool> delivered{false};
    std::atomic<size_t> registrations{0};
    ScopedThread registrar([&] {
        while (!delivered.load() && registrations.load() < kMaxRegistrations) {
            slot().registerProbe(probe);
            registrations.fetch_add(1);
        }
    });
    while (registrations.load() == 0) std::this_thread::yield();

    // Waiting for the first replacement above makes sure the registrar is already running, so the
    // deliveries overlap with it instead of finishing before it starts.
    if (GetParam().fromDriver) {
        for (uint32_t i = 0; i < kNotifications; ++i) {
            driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CSI_PHY_STATUS, static_cast<uint8_t>(i)));
        }
        // Posting returns before the event loop has served anything. The acknowledgement precedes
        // the callback, so counting acknowledgements is not enough and the loop must also go idle.
        // These are EXPECT checks because an early return would skip the store to delivered and
        // leave the registrar running up to its cap.
        EXPECT_TRUE(driver().waitForRequests(CFGDEV_IOC_ACK_REQ, kNotifications));
        EXPECT_TRUE(driver().waitIdle());
    } else {
        for (uint32_t i = 0; i < kNotifications; ++i) slot().notify(i);
    }
    delivered.store(true);
    registrar.join();

    EXPECT_EQ(probe->deadCalls(), 0) << "a callable ran while or after it was destroyed";
    EXPECT_EQ(probe->live(), 1) << "replaced callables were kept, or the current one lost";
    const auto calls = probe->argLists();
    ASSERT_EQ(calls.size(), kNotifications);
    // There is one source of deliveries in either mode, so the calls must also come in the order
    // sent, not merely in the right number.
    for (uint32_t i = 0; i < kNotifications; ++i) EXPECT_EQ(calls[i], received(i)) << i;
    // The extra one is the registration made before the registrar started.
    EXPECT_EQ(CountLines(ServerLines(), ServerInfo(slot().registerTrace())), registrations.load() + 1);
}

INSTANTIATE_TEST_SUITE_P(Deliveries, ReplaceWhileNotifyingTest, ::testing::ValuesIn(kDeliveries),
                         [](const auto& info) { return std::string(info.param.name); });

using RegisterFromCallbackTest = DeliveryTest;

TEST_P(RegisterFromCallbackTest, DoesNotDeadlockAndTakesEffect) {
    const CallbackSlot* const mine = GetParam().slot;
    const auto running = Probe::Make();
    const auto replacement = Probe::Make();
    const auto otherReplacement = Probe::Make();
    const auto entered = std::make_shared<std::atomic<int>>(0);
    // Everything is captured by value, so the callable stays usable even if the test body returns
    // while a thread is still inside it. The running probe is left out on purpose, since capturing
    // its own shared pointer would keep it alive forever.
    running->duringCall = [mine, replacement, otherReplacement, entered] {
        entered->fetch_add(1);
        // Replaces the very callable that is running, and the other slot's.
        mine->registerProbe(replacement);
        OtherSlot(*mine).registerProbe(otherReplacement);
    };
    slot().registerProbe(running);

    std::optional<ScopedThread> notifier;
    if (GetParam().fromDriver) {
        driver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CSI_PHY_STATUS, 1));
    } else {
        // A separate thread makes the direct call, so a deadlock blocks that thread and leaves
        // this one free to notice it.
        notifier.emplace([this] { slot().notify(1); });
    }
    const bool returned = running->waitForCalls(1);
    // The entered counter tells a callback that started but did not come back from one that was
    // never called. Only the second is reported here.
    ASSERT_TRUE(returned || entered->load() > 0) << "the callback was never called";
    // Must come before join(), which would wait forever on a notifier stuck inside the callback.
    StopIfWedged(returned, "a registration from inside a notification");
    if (notifier) notifier->join();
    if (GetParam().fromDriver) {
        // The probe's call can be over while the loop is still finishing the notification around
        // it. Waiting for idle keeps the live() check below from seeing a copy held just for that
        // call.
        StopIfWedged(driver().waitIdle(), "the event loop after a registration from inside a notification");
    }

    EXPECT_EQ(running->deadCalls(), 0) << "destroyed while it ran";
    EXPECT_EQ(running->live(), 0) << "the replaced callable outlived its last call";
    EXPECT_EQ(running->argLists(), (std::vector<std::vector<uint32_t>>{received(1)}));
    EXPECT_EQ(replacement->callCount(), 0u);

    // These notifications are direct in every row, so the expected arguments come from
    // slot().received(2). The fixture's received(2) would give the arguments for 7 in the driver
    // row.
    slot().notify(2);
    OtherSlot(slot()).notify(3);
    EXPECT_EQ(running->callCount(), 1u);
    EXPECT_EQ(replacement->argLists(), (std::vector<std::vector<uint32_t>>{slot().received(2)}));
    EXPECT_EQ(otherReplacement->argLists(), (std::vector<std::vector<uint32_t>>{OtherSlot(slot()).received(3)}));
}

INSTANTIATE_TEST_SUITE_P(Deliveries, RegisterFromCallbackTest, ::testing::ValuesIn(kDeliveries),
                         [](const auto& info) { return std::string(info.param.name); });

// The values of the "cur dtof status" traces, in the order written.
std::vector<uint32_t> TracedDtofStatuses(const std::vector<LogLine>& lines) {
    static const std::string kPrefix = "SetDTOStatus: cur dtof status ";
    std::vector<uint32_t> values;
    for (const LogLine& line : lines) {
        if (line.priority == ANDROID_LOG_INFO && line.text.rfind(kPrefix, 0) == 0) {
            // The trace prints the status as a signed number. For 0x80000000 the text is
            // -2147483648, which stoll reads in full and the cast turns back into 0x80000000.
            values.push_back(static_cast<uint32_t>(std::stoll(line.text.substr(kPrefix.size()))));
        }
    }
    return values;
}

TEST_F(ServerTest, DtofStatusTracesComeInTheOrderOfTheStores) {
    constexpr uint32_t kWriters = 4;
    constexpr uint32_t kStoresEach = 300;
    // Stored values start at 0x10000 because the writer number plus one fills the upper half. The
    // reader can therefore use this value as its starting point without confusing it with a store.
    constexpr uint32_t kBefore = 0xFFFFu;  // differs from every value stored below
    server().SetDTOStatus(kBefore);
    log().clear();

    // A reader sees the stores in their order; so must the traces.
    std::atomic<uint32_t> writing{kWriters};
    // Only the reader thread appends to this, and it is read after the block below has ended, so
    // it needs no lock.
    std::vector<uint32_t> seen;
    {
        Threads threads;
        for (uint32_t t = 0; t < kWriters; ++t) {
            Spawn(threads, [&, t] {
                // Each store gets its own value: the writer with t = 2 stores 0x30005 at i = 5. A
                // value that turns up twice in the traces must therefore come from one store
                // traced twice.
                for (uint32_t i = 0; i < kStoresEach; ++i) server().SetDTOStatus(((t + 1) << 16) | i);
                writing.fetch_sub(1);
            });
        }
        Spawn(threads, [&] {
            uint32_t last = kBefore;
            while (writing.load() != 0) {
                const uint32_t value = server().GetDTOStatus();
                // The reader may miss stores between two reads, so seen is a subsequence of the
                // stores and not a full list. Repeated reads of one value are dropped because each
                // value is stored once.
                if (value != last) seen.push_back(value);
                last = value;
            }
        });
    }
    const uint32_t final = server().GetDTOStatus();

    const auto traced = TracedDtofStatuses(ServerLines());
    ASSERT_EQ(traced.size(), kWriters * kStoresEach);
    EXPECT_EQ(traced.back(), final) << "the last trace is not of the last store";
    // Every value read back appears in the traces after the one read before it.
    auto from = traced.begin();
    for (const uint32_t value : seen) {
        // The search resumes just past the previous match. With traces A, B, C, reading A then C
        // passes, but C then A fails because A lies before the point reached.
        from = std::find(from, traced.end(), value);
        ASSERT_NE(from, traced.end()) << "read " << value << " out of the traced order";
        ++from;
    }
    auto sorted = traced;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a store traced twice";
    // Every value stored by the writers is above 3 and so out of range, giving 4 * 300 = 1200
    // reports. The error for kBefore was removed when the log was cleared.
    EXPECT_EQ(CountLines(ServerLines(), ServerError("SetDTOStatus: invalid input params")),
              size_t{kWriters * kStoresEach});
}

TEST_F(ServerTest, NotificationsFromSeveralThreadsAllArrive) {
    constexpr uint32_t kNotifiers = 4;
    constexpr uint32_t kEach = 250;
    constexpr uint32_t kRequests = 250;
    const auto csi = Probe::Make();
    const auto dtof = Probe::Make();
    kCsiPhySlot.registerProbe(csi);
    kDtofSlot.registerProbe(dtof);
    InitServer();
    driver().setRecording(false);
    driver().setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, StatusReply::Of("7"));

    // Starts with one entry for each driver request, all alike because the reply is fixed. The
    // direct notifications are added below.
    std::vector<std::vector<uint32_t>> expectedCsi(kRequests, {7, 0});
    std::vector<std::vector<uint32_t>> expectedDtof;
    {
        Threads threads;
        Spawn(threads, [] {
            for (uint32_t i = 0; i < kRequests; ++i) {
                FakeDriver().postRequest(PatternedRequest(CFGREQ2DEV_KIND_CSI_PHY_STATUS, static_cast<uint8_t>(i)));
            }
        });
        for (uint32_t t = 0; t < kNotifiers; ++t) {
            Spawn(threads, [t] {
                for (uint32_t i = 0; i < kEach; ++i) {
                    kDtofSlot.notify((t << 16) | i);
                    // The high bit keeps direct values apart from the driver's. Without it, t = 0
                    // and i = 7 would produce 7, the same as a served request.
                    kCsiPhySlot.notify(0x1000000u | (t << 16) | i);
                }
            });
            for (uint32_t i = 0; i < kEach; ++i) {
                expectedDtof.push_back({(t << 16) | i});
                expectedCsi.push_back({0x1000000u | (t << 16) | i, 0});
            }
        }
    }
    // The threads are done by now, but requests they posted may still be queued or in service on
    // the event loop.
    ASSERT_TRUE(driver().waitForRequests(CFGDEV_IOC_ACK_REQ, kRequests));
    ASSERT_TRUE(driver().waitIdle());

    // The interleaving of the threads is not fixed, so the lists are compared without regard to
    // order. Sorting keeps duplicates, so a lost or doubled delivery still shows.
    auto sorted = [](std::vector<std::vector<uint32_t>> lists) {
        std::sort(lists.begin(), lists.end());
        return lists;
    };
    EXPECT_EQ(sorted(csi->argLists()), sorted(expectedCsi));
    EXPECT_EQ(sorted(dtof->argLists()), sorted(expectedDtof));
    EXPECT_EQ(csi->deadCalls() + dtof->deadCalls(), 0);
}

TEST_F(ServerTest, UnInitWhileNotificationsRunLosesNone) {
    constexpr uint32_t kNotifiers = 3;
    constexpr uint32_t kEach = 200;
    constexpr int kUnInits = 50;
    const auto csi = Probe::Make();
    kCsiPhySlot.registerProbe(csi);

    {
        Threads threads;
        for (uint32_t t = 0; t < kNotifiers; ++t) {
            Spawn(threads, [t] {
                for (uint32_t i = 0; i < kEach; ++i) kCsiPhySlot.notify((t << 16) | i);
            });
        }
        // UnInit() resets the last notified status while notifications set it.
        for (int i = 0; i < kUnInits; ++i) server().UnInit();
    }

    // All 3 * 200 = 600 calls must arrive, because UnInit() gives up the registration with the
    // manager but keeps the client's callback.
    EXPECT_EQ(csi->callCount(), size_t{kNotifiers * kEach});
    EXPECT_EQ(CountLines(ServerLines(), ServerInfo("UnInit: leav")), size_t{kUnInits});
}

}  // namespace
}  // namespace camcfg::test
