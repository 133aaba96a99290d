// The script of the demo's driver session and the report of each step.
//
// Each step is one thing the configuration driver (or, for the DTOF status, an
// in-process DTOF party) does to the demo client. After the step the session
// reads back what the driver saw and what the client logged, and prints one
// line: what was done, what the library answered, what the client received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DeviceCall.h"
#include "RequestEvent.h"
#include "StatusReply.h"

namespace camcfg::demo {

enum class StepAction {
    PostEvent,          // the driver posts `request`
    SetDtofStatus,      // the DTOF party sets the DTOF status to `value` and reads it back
    NotifyDtofMessage,  // the DTOF party sends the DTOF message `value`
};

struct SessionStep {
    std::string what;  // the first column of the report
    StepAction action = StepAction::PostEvent;
    test::RequestFields request;
    // When not 0, the status request that is answered by `reply` from this step on.
    unsigned long statusRequest = 0;
    test::StatusReply reply;
    uint32_t value = 0;
};

// What the session saw during one step.
struct StepRecord {
    std::vector<test::DeviceCall> ioctls;  // in the order the driver served them
    std::vector<std::string> clientLines;  // the client's own log lines
    std::optional<uint32_t> dtofStatusRead;
    bool completed = false;
};

std::vector<SessionStep> DemoSteps();

// The lines that explain the report's columns, printed before the first step.
std::string ReportHeader(const std::vector<SessionStep>& steps);
// "N. <what> -> <library> -> <client>", with the columns aligned.
std::string ReportLine(size_t number, const std::vector<SessionStep>& steps, const StepRecord& record);

}  // namespace camcfg::demo
