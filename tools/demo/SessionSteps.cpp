/*
 * Builds the fixed list of steps the session plays and turns the record of each step into one
 * aligned text line. The list from DemoSteps() also sets the width of the first column, so
 * ReportHeader() and every ReportLine() call need the same list for the columns to meet.
 * LibraryAnswer() condenses the recorded ioctls into the middle column and ClientAnswer() joins
 * the client's log lines into the last.
 */
#include "SessionSteps.h"

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "CfgDevProtocol.h"

namespace camcfg::demo {
namespace {

// Width of the library's column; the longest answer of the script fits.
constexpr size_t kLibraryColumn = 62;
constexpr char kArrow[] = " -> ";
// As wide as kArrow, so the header's titles stand above the columns of the step lines.
constexpr char kGap[] = "    ";

SessionStep Request(std::string what, int32_t kind, uint8_t flags = 0) {
    SessionStep step;
    step.what = std::move(what);
    step.request.kind = kind;
    step.request.flags = flags;
    return step;
}

// Takes and returns the step by value, so it can wrap a Request() call inside the list in
// DemoSteps().
SessionStep Answered(SessionStep step, unsigned long statusRequest, const test::StatusReply& reply) {
    step.statusRequest = statusRequest;
    step.reply = reply;
    return step;
}

SessionStep DtofStep(std::string what, StepAction action, uint32_t value) {
    SessionStep step;
    step.what = std::move(what);
    step.action = action;
    step.value = value;
    return step;
}

const char* StatusName(unsigned long request) {
    switch (request) {
        case CFGDEV_IOC_GET_CAM_STATUS: return "GET_CAM_STATUS";
        case CFGDEV_IOC_GET_CSI_PHY_STATUS: return "GET_CSI_PHY_STATUS";
        // Null tells LibraryAnswer() that the call is not a status read.
        default: return nullptr;
    }
}

std::string Padded(std::string text, size_t width) {
    // Longer text is left whole rather than cut, which pushes the columns after it to the right.
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

size_t WhatColumn(const std::vector<SessionStep>& steps) {
    size_t width = 0;
    for (const SessionStep& step : steps) width = std::max(width, step.what.size());
    return width;
}

// What the library did with the event: the status ioctl it issued and the
// result it gave back, as the driver saw them.
std::string LibraryAnswer(const StepRecord& record) {
    std::vector<std::string> parts;
    if (record.dtofStatusRead) parts.push_back("GetDTOStatus() returned " + std::to_string(*record.dtofStatusRead));
    if (record.ioctls.empty()) {
        parts.emplace_back("no device call");
    } else {
        std::string status = "no status ioctl";
        std::string ack = "not acknowledged";
        bool dequeued = false;
        // A later call overwrites what an earlier one left in `status` or `ack`, so with several
        // status reads in one step the last one is reported.
        for (const test::DeviceCall& call : record.ioctls) {
            if (call.request == VIDIOC_DQEVENT && call.result >= 0) dequeued = true;
            if (const char* name = StatusName(call.request)) {
                status = std::string(name) + " returned " + std::to_string(call.result);
                // Gives the symbol, such as "EIO", instead of the descriptive message.
                if (call.error != 0) status += std::string(" (") + strerrorname_np(call.error) + ")";
            }
            if (call.request == CFGDEV_IOC_ACK_REQ) {
                const CfgReq2Dev request = test::RequestOf(call.in<v4l2_event>());
                ack = "result " + std::to_string(request.result) + ", acknowledged";
            }
        }
        if (!dequeued) parts.emplace_back("event not dequeued");
        parts.push_back(status);
        parts.push_back(ack);
    }
    std::string text;
    // The separator goes in only once there is text before it: a DTOF read of 2 without ioctls
    // gives "GetDTOStatus() returned 2; no device call".
    for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
    return text;
}

std::string ClientAnswer(const StepRecord& record) {
    if (record.clientLines.empty()) return "no client callback";
    std::string text;
    for (const std::string& line : record.clientLines) text += (text.empty() ? "" : "; ") + line;
    return text;
}

}  // namespace

std::vector<SessionStep> DemoSteps() {
    using test::StatusReply;
    // Has the same kind as the first step, so only the event id sets the two apart.
    SessionStep notARequest = Request("event id 1, not a request", CFGREQ2DEV_KIND_CSI_PHY_STATUS);
    notARequest.request.id = 1;
    // Order matters because a reply stays in force until a later step replaces it: the CSI PHY
    // status answers "7" from the first step, "5" from the fifth and EIO from the sixth on.
    // Replies and values also appear in the step texts, so both must be changed together.
    return {
            Answered(Request("CSI PHY status request (kind 0x1004), reply \"7\"", CFGREQ2DEV_KIND_CSI_PHY_STATUS),
                     CFGDEV_IOC_GET_CSI_PHY_STATUS, StatusReply::Of("7")),
            Answered(Request("camera status request (kind 0x1002), reply \"3\"", CFGREQ2DEV_KIND_CAM_STATUS),
                     CFGDEV_IOC_GET_CAM_STATUS, StatusReply::Of("3")),
            Request("request of the unserved kind 0x1003", 0x1003),
            notARequest,
            Answered(Request("CSI PHY status request, no ack wanted, reply \"5\"", CFGREQ2DEV_KIND_CSI_PHY_STATUS,
                             CFGREQ_FLAG_NO_ACK),
                     CFGDEV_IOC_GET_CSI_PHY_STATUS, StatusReply::Of("5")),
            Answered(Request("CSI PHY status request, status read fails", CFGREQ2DEV_KIND_CSI_PHY_STATUS),
                     CFGDEV_IOC_GET_CSI_PHY_STATUS, StatusReply::Failure(EIO)),
            DtofStep("DTOF party: SetDTOStatus(2)", StepAction::SetDtofStatus, 2),
            DtofStep("DTOF party: NotifyDTOFMessage(9)", StepAction::NotifyDtofMessage, 9),
    };
}

std::string ReportHeader(const std::vector<SessionStep>& steps) {
    char legend[320];
    std::snprintf(legend, sizeof(legend),
                  "GET_CAM_STATUS is CFGDEV_IOC_GET_CAM_STATUS (0x%08X), GET_CSI_PHY_STATUS is\n"
                  "CFGDEV_IOC_GET_CSI_PHY_STATUS (0x%08X); \"result\" is what the library wrote into\n"
                  "the request it gave back with CFGDEV_IOC_ACK_REQ (0x%08X).\n\n",
                  CFGDEV_IOC_GET_CAM_STATUS, CFGDEV_IOC_GET_CSI_PHY_STATUS, CFGDEV_IOC_ACK_REQ);
    // The three leading spaces match the "N. " of a step line, which holds for one-digit step
    // numbers.
    return legend + std::string("   ") + Padded("driver / DTOF party", WhatColumn(steps)) + kGap +
           Padded("library", kLibraryColumn) + kGap + "client\n";
}

std::string ReportLine(size_t number, const std::vector<SessionStep>& steps, const StepRecord& record) {
    // `number` counts from 1 and must not exceed steps.size(), since it is used as an index
    // without a check.
    std::string line = std::to_string(number) + ". " + Padded(steps[number - 1].what, WhatColumn(steps)) + kArrow +
                       Padded(LibraryAnswer(record), kLibraryColumn) + kArrow + ClientAnswer(record);
    // An unfinished step still shows whatever was recorded for it; the note is added at the end.
    if (!record.completed) line += "  [the library did not finish this step in time]";
    return line + "\n";
}

}  // namespace camcfg::demo
