// The request path as the driver drives it: one library, initialised once and
// serving for the whole run, answers every input through the fake driver.
//
// An input is an event record (136 bytes, id and flags included), the status
// reply's text (128 bytes), and the return values of the status ioctl and of
// the acknowledgement (4 bytes each, native order); a short input is padded
// with zeros. After each input the driver's record of the exchange and what
// the clients received must match an independent model of the request path.
#include <android/log.h>
#include <linux/videodev2.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CamCfgDevManager.h"
#include "CameraCfgServer.h"
#include "CfgDevProtocol.h"
#include "FakeDriver.h"
#include "ReferenceParse.h"

namespace {

using camcfg::test::DriverFault;
using camcfg::test::FakeDriver;
using camcfg::test::StatusReply;

struct Input {
    uint8_t event[sizeof(v4l2_event)];
    uint8_t text[sizeof(CfgStatusReply::text)];
    int32_t statusReturn;
    int32_t ackReturn;
};
static_assert(sizeof(Input) == 272, "input layout");

// Byte 28 of the event is the request's result (payload offset 20).
constexpr size_t kResultOffset = offsetof(v4l2_event, u.data) + offsetof(CfgReq2Dev, result);

struct Received {
    std::atomic<unsigned> calls{0};
    std::atomic<uint32_t> value{0};
    void note(uint32_t status) {
        value.store(status);
        calls.fetch_add(1);
    }
};

Received g_camStatus;
Received g_csiStatus;
std::atomic<unsigned> g_ackFailureLines{0};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "request_fuzzer: %s\n", what);
    std::abort();
}

void Check(bool holds, const char* what) {
    if (!holds) Fail(what);
}

void CountLine(const __android_logger_data* data, const char* message) {
    if (data->priority == ANDROID_LOG_ERROR && std::strcmp(message, "AckRequest: failed to ack user") == 0) {
        g_ackFailureLines.fetch_add(1);
    }
}

// The errno a failing call reports: the return value's own when it names one.
int ErrnoFor(int32_t value) {
    return value < 0 && value >= -4095 ? -value : EIO;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every line formatted, as on a device; only the acknowledgement failures are looked at.
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(CountLine);
    FakeDriver().reset();
    CameraCfgServer& server = CameraCfgServer::GetInstance();
    server.RegisterCsiPhyStatusCb([](uint32_t status, uint32_t reserved) {
        if (reserved != 0) Fail("the CSI PHY callback's second value is not 0");
        g_csiStatus.note(status);
    });
    if (server.Init() != 0) Fail("Init failed");
    CamCfgDevManager::GetInstance().RegisterClient(CFGREQ2DEV_KIND_CAM_STATUS,
                                                   [](uint32_t status) { g_camStatus.note(status); });
    if (!FakeDriver().waitIdle()) Fail("the loop never waited for the device");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{};
    std::memcpy(&in, data, size < sizeof(in) ? size : sizeof(in));

    v4l2_event event;
    std::memcpy(&event, in.event, sizeof(event));
    CfgReq2Dev request;
    std::memcpy(&request, event.u.data, sizeof(request));

    auto& driver = FakeDriver();
    driver.reset();
    StatusReply reply;
    std::memcpy(reply.text.data(), in.text, sizeof(in.text));
    reply.result = in.statusReturn;
    reply.error = ErrnoFor(in.statusReturn);
    driver.setStatusReply(CFGDEV_IOC_GET_CAM_STATUS, reply);
    driver.setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, reply);
    if (in.ackReturn < 0) driver.failCall(DriverFault::Acknowledge, ErrnoFor(in.ackReturn));

    const unsigned camBefore = g_camStatus.calls.load();
    const unsigned csiBefore = g_csiStatus.calls.load();
    const unsigned ackFailuresBefore = g_ackFailureLines.load();
    driver.postEvent(event);
    if (!driver.waitIdle()) Fail("the loop did not come back to waiting");

    // The model.
    const bool isRequest = event.id == CFGHUB_EVENT_ID_REQUEST;
    const bool camKind = isRequest && request.kind == CFGREQ2DEV_KIND_CAM_STATUS;
    const bool csiKind = isRequest && request.kind == CFGREQ2DEV_KIND_CSI_PHY_STATUS;
    const bool served = camKind || csiKind;
    const bool acknowledged = (request.flags & CFGREQ_FLAG_NO_ACK) == 0;
    // What the library saw the status ioctl return.
    const int32_t statusSeen = in.statusReturn < 0 ? -1 : in.statusReturn;
    const int32_t expectedResult = served ? statusSeen : CFGREQ_RESULT_REJECTED;
    const uint32_t expectedValue =
            statusSeen < 0 ? 0xFFFFFFFFu
                           : static_cast<uint32_t>(camcfg::fuzz::ReferenceParse(in.text, sizeof(in.text)));

    const auto dequeues = driver.ioctlsOf(VIDIOC_DQEVENT);
    Check(dequeues.size() == 1, "not exactly one dequeue");
    Check(std::memcmp(dequeues[0].argOut.data(), &event, sizeof(event)) == 0, "the fake handed out another record");

    const auto camReads = driver.ioctlsOf(CFGDEV_IOC_GET_CAM_STATUS);
    const auto csiReads = driver.ioctlsOf(CFGDEV_IOC_GET_CSI_PHY_STATUS);
    Check(camReads.size() == (camKind ? 1u : 0u), "camera status reads");
    Check(csiReads.size() == (csiKind ? 1u : 0u), "CSI PHY status reads");
    for (const auto* reads : {&camReads, &csiReads}) {
        for (const auto& read : *reads) {
            for (size_t i = 0; i < read.argSize; ++i) Check(read.argIn[i] == 0, "the status reply was not zeroed");
        }
    }

    const auto acks = driver.ioctlsOf(CFGDEV_IOC_ACK_REQ);
    Check(acks.size() == (acknowledged ? 1u : 0u), "noAck not honoured");
    if (acknowledged) {
        const uint8_t* sent = acks[0].argIn.data();
        Check(std::memcmp(sent, &event, kResultOffset) == 0, "acknowledgement differs before the result");
        Check(std::memcmp(sent + kResultOffset + 4, reinterpret_cast<const uint8_t*>(&event) + kResultOffset + 4,
                          sizeof(event) - kResultOffset - 4) == 0,
              "acknowledgement differs after the result");
        int32_t result;
        std::memcpy(&result, sent + kResultOffset, sizeof(result));
        Check(result == expectedResult, "wrong result in the acknowledgement");
    }
    Check(g_ackFailureLines.load() - ackFailuresBefore == (acknowledged && in.ackReturn < 0 ? 1u : 0u),
          "acknowledgement failure not logged exactly once");

    Check(g_camStatus.calls.load() - camBefore == (camKind ? 1u : 0u), "camera status client calls");
    Check(g_csiStatus.calls.load() - csiBefore == (csiKind ? 1u : 0u), "CSI PHY client calls");
    if (camKind) Check(g_camStatus.value.load() == expectedValue, "camera status client got the wrong value");
    if (csiKind) Check(g_csiStatus.value.load() == expectedValue, "CSI PHY client got the wrong value");
    return 0;
}
