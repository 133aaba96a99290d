// The request path as the driver and the clients drive it: one library,
// initialised once and serving for the whole run, runs each input's script
// (FuzzInput.h) through the fake driver: requests with their status replies
// and acknowledgement results, dequeues that fail, EPOLLERR, a hang-up and the
// restart after it, and clients that register, replace and unregister their
// callables from the fuzzer's thread, from threads of their own and from
// inside their calls, some of which wait while a removal is under way.
//
// After each step the driver's record and the clients' calls must match the
// independent model (FuzzModel.h), and the log must hold the lines of every
// failure. Every wait is bounded; nothing sleeps.
#include <linux/videodev2.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "CamCfgDevManager.h"
#include "CameraCfgServer.h"
#include "CfgDevProtocol.h"
#include "FakeDriver.h"
#include "FuzzClients.h"
#include "FuzzInput.h"
#include "FuzzModel.h"
#include "FuzzWatch.h"
#include "RequestEvent.h"

namespace {

using namespace camcfg::fuzz;
using camcfg::test::DriverFault;
using camcfg::test::FakeDriver;
using camcfg::test::FakePlatformFaults;
using camcfg::test::PlatformFault;
using camcfg::test::StatusReply;

// A thread of the fuzzer's, waited for within the bound.
class Worker {
  public:
    template <typename Body>
    explicit Worker(Body body)
        : m_thread([this, body] {
              body();
              m_done.store(true);
              Signal();
          }) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void finish(const char* what) {
        Check(Await([this] { return m_done.load(); }), what);
        m_thread.join();
    }

  private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

enum class LoopState { Serving, Ended };

struct Session {
    LoopState state = LoopState::Serving;
    Exchanges exchanges;
    ClientModel clients;
    LineCounts linesAtStart;
    size_t dequeuesAtEnd = 0;
    uint32_t sequence = 0;
    uint8_t seed = 0;
    HoldKind held = HoldKind::None;
    std::unique_ptr<Worker> heldDtof;
};

Session g;

// The errno a failing call reports: the return value's own when it names one.
int ErrnoFor(int32_t value) {
    return value < 0 && value >= -4095 ? -value : EIO;
}

v4l2_event MakeEvent(uint32_t id, uint32_t kind, uint8_t flags) {
    camcfg::test::RequestFields fields =
        camcfg::test::PatternedRequest(static_cast<int32_t>(kind), g.seed++, flags);
    fields.id = id;
    fields.sequence = g.sequence++;
    return camcfg::test::MakeRequestEvent(fields);
}

void Post(const v4l2_event& event) {
    g.exchanges.posted(event);
    FakeDriver().postEvent(event);
}

void CheckServed() {
    g.clients.served(g.exchanges.take(), TakeLoopCalls());
}

void AwaitIdle() {
    Check(FakeDriver().waitIdle(), "the loop did not come back to waiting for the device");
}

// The call held by the operation before ends once the current one has run.
void EndHold() {
    if (g.held == HoldKind::None) return;
    ReleaseHold();
    if (g.held == HoldKind::Loop) {
        AwaitIdle();
        CheckServed();
    } else {
        g.heldDtof->finish("a held DTOF status call did not return");
        g.heldDtof.reset();
    }
    g.held = HoldKind::None;
}

// The loop must end on its own, with exactly the lines of a broken poll.
void AwaitLoopEnd(const LineCounts& before, const char* what) {
    Check(Await([&before] {
              const LineCounts now = Counts();
              return now.brokenPollExit > before.brokenPollExit &&
                     now.failedToPoll > before.failedToPoll;
          }),
          what);
    const LineCounts after = Counts();
    Check(after.failedToPoll == before.failedToPoll + 1 &&
              after.brokenPollExit == before.brokenPollExit + 1,
          "the loop's end was logged more than once");
    CheckServed();
    g.state = LoopState::Ended;
    g.dequeuesAtEnd = FakeDriver().requestCount(VIDIOC_DQEVENT);
}

void ChangeClient(Target target, Verb verb, Action action) {
    Change(target, verb, action);
    g.clients.change(target, verb);
}

// UnInit then Init: the device is closed, opened again and served.
void Restart() {
    auto& driver = FakeDriver();
    if (g.state == LoopState::Ended) {
        Check(driver.requestCount(VIDIOC_DQEVENT) == g.dequeuesAtEnd,
              "the loop dequeued after it had ended");
    }
    // The manager tears down only once no client is registered.
    const bool camRegistered = g.clients.holder(Target::Cam) != ClientModel::kNone;
    if (camRegistered) ChangeClient(Target::Cam, Verb::Unregister, Action::None);
    CameraCfgServer& server = CameraCfgServer::GetInstance();
    server.UnInit();
    Check(!driver.isOpen(), "UnInit with no client registered left the device open");
    g.exchanges.closed();
    CheckServed();
    Check(server.Init() == 0, "Init after UnInit failed");
    Check(driver.isOpen(), "Init after UnInit did not open the device");
    g.sequence = 0;
    AwaitIdle();
    g.state = LoopState::Serving;
    if (camRegistered) ChangeClient(Target::Cam, Verb::Callable, Action::None);
    // And it serves again.
    Post(MakeEvent(CFGHUB_EVENT_ID_REQUEST, CFGREQ2DEV_KIND_CAM_STATUS, 0));
    AwaitIdle();
    CheckServed();
    Check(g.exchanges.pending() == 0, "the restarted loop did not serve a request");
}

// UnInit and Init with the 0x1002 client registered: the manager keeps the
// device and its loop as they are, ended or serving, and the server registers
// its relay again.
void RestartKeepingClient() {
    auto& driver = FakeDriver();
    const unsigned keptBefore = Counts().keptOpen;
    CameraCfgServer& server = CameraCfgServer::GetInstance();
    server.UnInit();
    Check(Counts().keptOpen == keptBefore + 1,
          "UnInit with a client registered did not say it kept the device");
    Check(driver.isOpen(), "UnInit with a client registered closed the device");
    Check(server.Init() == 0, "Init while initialised did not return 0");
    if (g.state == LoopState::Ended) return;
    Post(MakeEvent(CFGHUB_EVENT_ID_REQUEST, CFGREQ2DEV_KIND_CSI_PHY_STATUS, 0));
    AwaitIdle();
    CheckServed();
    Check(g.exchanges.pending() == 0, "the loop stopped serving after an UnInit that kept it");
}

void RunRestart(bool keepClient) {
    EndHold();
    if (keepClient && g.clients.holder(Target::Cam) != ClientModel::kNone) {
        RestartKeepingClient();
    } else {
        Restart();
    }
}

void RunRequest(const RequestOp& op) {
    // The loop cannot serve while it is held; a DTOF call held on another
    // thread stays held while the request is served.
    if (g.held == HoldKind::Loop) EndHold();
    auto& driver = FakeDriver();
    StatusReply reply;
    std::memcpy(reply.text.data(), op.text, sizeof(op.text));
    reply.result = op.statusReturn;
    reply.error = ErrnoFor(op.statusReturn);
    driver.setStatusReply(CFGDEV_IOC_GET_CAM_STATUS, reply);
    driver.setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, reply);
    if (op.ackReturn < 0) driver.failCall(DriverFault::Acknowledge, ErrnoFor(op.ackReturn));
    if (op.lostBefore) {
        // As if the core had dropped three events from a full queue.
        camcfg::test::SkipFakeSequence(3);
        g.sequence += 3;
    }
    const v4l2_event event = MakeEvent(op.id, op.kind, op.flags);
    if (g.state == LoopState::Ended) {
        // Nobody polls: it stays queued until the descriptor is closed.
        Post(event);
        driver.clearFault(DriverFault::Acknowledge);
        EndHold();
        return;
    }
    if (op.dequeueFailures > 0) {
        FailNextDequeues(op.dequeueFailures);
        driver.failCall(DriverFault::Dequeue, op.dequeueErrno);
    }
    const bool isRequest = op.id == CFGHUB_EVENT_ID_REQUEST;
    const bool callsClient =
        isRequest &&
        ((op.kind == CFGREQ2DEV_KIND_CAM_STATUS && g.clients.holder(Target::Cam) >= 0) ||
         (op.kind == CFGREQ2DEV_KIND_CSI_PHY_STATUS && g.clients.holder(Target::Csi) >= 0));
    const bool hold = op.hold && callsClient && g.held == HoldKind::None;
    if (hold) ArmHold(HoldKind::Loop);
    const unsigned handledBefore = Counts().handled;
    Post(event);
    if (g.held == HoldKind::Dtof) {
        // A callable of the request may be removing the held one, and wait.
        Check(Await([handledBefore] { return Counts().handled > handledBefore; }),
              "the loop did not finish a request while a DTOF call was held");
        AwaitIdle();
    } else if (hold) {
        // Dequeued, answered and acknowledged: the client call has begun.
        Check(AwaitHeldCall(), "a served request's client was never called");
        g.held = HoldKind::Loop;
    } else {
        AwaitIdle();
    }
    driver.clearFault(DriverFault::Acknowledge);
    Check(DequeueFailuresLeft() == 0, "fewer dequeues failed than the driver was told to fail");
    CheckServed();
    if (g.held != HoldKind::Loop)
        Check(g.exchanges.pending() == 0, "a posted request was not served");
    if (g.held == HoldKind::Dtof) EndHold();
}

void RunChurn(const ChurnOp& op) {
    // While a call is held, the fuzzer's thread must stay free to release it.
    if (op.onWorker || g.held != HoldKind::None) {
        Worker worker([op] { Change(op.target, op.verb, op.action); });
        worker.finish("a registration change did not return");
        g.clients.change(op.target, op.verb);
    } else {
        ChangeClient(op.target, op.verb, op.action);
    }
    EndHold();
}

void RunDtof(const DtofOp& op) {
    const bool hold = op.hold && g.held == HoldKind::None && g.clients.holder(Target::Dtof) >= 0;
    if (hold) ArmHold(HoldKind::Dtof);
    const uint32_t message = op.message;
    auto worker = std::make_unique<Worker>(
        [message] { CameraCfgServer::GetInstance().NotifyDTOFMessage(message); });
    if (hold) {
        Check(AwaitHeldCall(), "the DTOF status callback was never called");
        g.clients.notified(message, TakeDtofCalls());
        g.held = HoldKind::Dtof;
        g.heldDtof = std::move(worker);
        return;
    }
    worker->finish("NotifyDTOFMessage did not return");
    g.clients.notified(message, TakeDtofCalls());
    EndHold();
}

void RunErrorReadiness() {
    EndHold();
    if (g.state == LoopState::Ended) return;
    const LineCounts before = Counts();
    FakePlatformFaults().arm(PlatformFault::ErrorReadiness);
    // A loop already waiting sees the error once something wakes it.
    Post(MakeEvent(CFGHUB_EVENT_ID_REQUEST, CFGREQ2DEV_KIND_CAM_STATUS, 0));
    AwaitLoopEnd(before, "the loop did not end on EPOLLERR");
    FakePlatformFaults().disarm(PlatformFault::ErrorReadiness);
}

void RunHangUp(unsigned posts) {
    EndHold();
    if (g.state == LoopState::Ended) return;
    const LineCounts before = Counts();
    for (unsigned i = 0; i < posts; ++i) {
        Post(MakeEvent(CFGHUB_EVENT_ID_REQUEST,
                       i % 2 == 0 ? CFGREQ2DEV_KIND_CAM_STATUS : CFGREQ2DEV_KIND_CSI_PHY_STATUS, 0));
    }
    FakeDriver().hangUp();
    AwaitLoopEnd(before, "the loop did not end on hang-up");
}

void StartInput() {
    FakeDriver().reset();
    g.exchanges.start();
    StartClients();
    g.clients.start();
    g.linesAtStart = Counts();
}

void EndInput() {
    EndHold();
    // Every input leaves the library serving, as the next one expects.
    if (g.state == LoopState::Ended) Restart();
    CheckServed();
    const LineCounts now = Counts();
    const ExchangeTotals& totals = g.exchanges.totals();
    Check(now.failedDequeue - g.linesAtStart.failedDequeue == totals.failedDequeues,
          "dequeue failures not logged exactly once each");
    Check(now.failedAck - g.linesAtStart.failedAck == totals.failedAcks,
          "acknowledgement failures not logged exactly once each");
    Check(now.failedStatus - g.linesAtStart.failedStatus == totals.failedStatusReads,
          "status read failures not logged exactly once each");
    Check(now.refusedCallable - g.linesAtStart.refusedCallable == g.clients.refusedCallables(),
          "refused empty callables not logged exactly once each");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    StartWatching();
    // The library as of this writing lets a removal made inside a client
    // callback return at once; set to accept that rather than report it.
    const char* tolerate = std::getenv("CAMCFG_FUZZ_NO_WAIT_IN_CALLBACK");
    TolerateRemovalInCallback(tolerate != nullptr && std::strcmp(tolerate, "1") == 0);
    FakeDriver().reset();
    Check(CameraCfgServer::GetInstance().Init() == 0, "Init failed");
    AwaitIdle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    StartInput();
    ByteReader in(data, size);
    for (size_t n = 0; n < kMaxOps && !in.atEnd(); ++n) {
        const Op op = ReadOp(in);
        switch (op.kind) {
            case OpKind::Request:
                RunRequest(op.request);
                break;
            case OpKind::Churn:
                RunChurn(op.churn);
                break;
            case OpKind::Dtof:
                RunDtof(op.dtof);
                break;
            case OpKind::ErrorReadiness:
                RunErrorReadiness();
                break;
            case OpKind::HangUp:
                RunHangUp(op.posts);
                break;
            case OpKind::Restart:
                RunRestart(op.keepClient);
                break;
        }
    }
    EndInput();
    return 0;
}
