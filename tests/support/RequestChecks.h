// What one handled event looks like from outside the manager, whichever
// driver served it: the log lines the manager writes, the records the driver
// sees, and the client callbacks that hear of it.
#pragma once

#include <android/log.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CamCfgDevManager.h"
#include "CfgDevProtocol.h"
#include "DeviceCall.h"
#include "ErrnoSymbol.h"
#include "Latch.h"
#include "LogCapture.h"
#include "RequestEvent.h"

namespace camcfg::test {

inline constexpr char kManagerTag[] = "CamCfgDevManager";
// Bit 0 of the request's flags byte: the driver wants no acknowledgement.
inline constexpr uint8_t kNoAck = 0x01;

inline LogLine Debug(std::string text) { return {ANDROID_LOG_DEBUG, kManagerTag, std::move(text)}; }
inline LogLine Info(std::string text) { return {ANDROID_LOG_INFO, kManagerTag, std::move(text)}; }
inline LogLine Warn(std::string text) { return {ANDROID_LOG_WARN, kManagerTag, std::move(text)}; }
inline LogLine Error(std::string text) { return {ANDROID_LOG_ERROR, kManagerTag, std::move(text)}; }

// The traces of handleEvent, OnRequest and the status reads.
LogLine EventIdLine(uint32_t id);
LogLine KindLine(int32_t kind);
LogLine InvalidKindLine(int32_t kind);
LogLine StatusLine(int32_t value, const char* method = "GetCamStatus");
inline LogLine ReadFailureLine() { return Error("GetCamStatus: failed to get thermal guarding command."); }
inline LogLine AckFailureLine() { return Error("AckRequest: failed to ack user"); }
// The line that follows the failure line of a failed call: "<method>:
// errno=<number> (<name>)", at the failure line's priority.
inline LogLine ErrnoLine(const std::string& method, int number, const std::string& name,
                         int priority = ANDROID_LOG_ERROR) {
    return {priority, kManagerTag, method + ": errno=" + std::to_string(number) + " (" + name + ")"};
}
inline LogLine ReadErrnoLine(int number, const std::string& name) { return ErrnoLine("GetCamStatus", number, name); }
inline LogLine AckErrnoLine(int number, const std::string& name) { return ErrnoLine("AckRequest", number, name); }
inline LogLine ErrnoLine(const std::string& method, int number) {
    return ErrnoLine(method, number, ErrnoSymbol(number));
}

inline _tag_qvcam_cfgreq2dev_kind Kind(int32_t value) {
    return static_cast<_tag_qvcam_cfgreq2dev_kind>(value);
}

// The status request that answers a served kind: 0 for any other kind.
unsigned long StatusRequestFor(int32_t kind);

// What handleEvent writes for one event that it dequeued: its enter trace,
// `handling` (from the event id trace on), and its leave trace.
std::vector<LogLine> HandledEventLines(const std::vector<LogLine>& handling);
// The same event as the event loop handles it: the accessor's traces of the
// Looper callback first, the poll's result trace after it.
std::vector<LogLine> LoopEventLines(const std::vector<LogLine>& handling);

// The calls of a whole exchange, for EXPECT_EQ on callSequence().
std::vector<CallKey> Ioctls(const std::vector<unsigned long>& requests);

// Whether `ack` gives back the record that `dequeued` handed out, byte for
// byte, except bytes 28 to 31 (result), which must hold `result`.
::testing::AssertionResult EchoesWithResult(const DeviceCall& dequeued, const DeviceCall& ack,
                                            int32_t result);
// Whether the argument of `call` was passed zero-filled, all of its bytes.
::testing::AssertionResult PassedZeroFilled(const DeviceCall& call, size_t size);

// A request event whose every byte outside id, kind, flags and result is
// patterned, the event's pending count, timestamp and reserved words too.
v4l2_event PatternedEvent(const RequestFields& fields);

// A status value that reached a client callback, with the kind the callback
// was registered for (or a tag that tells callbacks of one kind apart).
struct Delivery {
    int32_t kind;
    uint32_t status;

    friend bool operator==(const Delivery& a, const Delivery& b) {
        return a.kind == b.kind && a.status == b.status;
    }
};
std::ostream& operator<<(std::ostream& os, const Delivery& delivery);

// Collects the calls of client callbacks and the threads they ran on.
class DeliveryRecorder {
public:
    // A callback that records its calls under `kind`.
    CamCfgDevManager::ClientCallback callbackFor(int32_t kind);
    void record(int32_t kind, uint32_t status);

    std::vector<Delivery> deliveries() const;
    std::vector<pid_t> threads() const;
    bool waitForCount(size_t count);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Delivery> m_deliveries;
    std::vector<pid_t> m_threads;
};

}  // namespace camcfg::test
