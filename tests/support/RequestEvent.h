// Builds the request events that the configuration driver posts.
#pragma once

#include <linux/videodev2.h>

#include <array>
#include <cstdint>

#include "CfgDevProtocol.h"

namespace camcfg::test {

// Every byte of a request event that the library must hand back untouched can
// be set, so that a test sees any byte the library changes by mistake.
struct RequestFields {
    uint32_t id = CFGHUB_EVENT_ID_REQUEST;
    int32_t kind = CFGREQ2DEV_KIND_CAM_STATUS;
    uint8_t flags = 0;
    int32_t result = 0;  // left in the request by the driver; the library overwrites it
    std::array<uint8_t, 20> head{};    // payload bytes 0 to 19
    std::array<uint8_t, 7> middle{};   // payload bytes 25 to 31
    std::array<uint8_t, 28> tail{};    // payload bytes 36 to 63
    // v4l2_event::sequence; a driver's event core (the fake's too) numbers
    // the events itself when they are posted, so this reaches only a record
    // handed to the library directly.
    uint32_t sequence = 0;
};

// The event of type CFGHUB_EVENT_TYPE carrying the request; the event's other
// fields (pending, timestamp, reserved) stay zero.
v4l2_event MakeRequestEvent(const RequestFields& fields);

// A request whose unnamed bytes, result and sequence are filled with a pattern
// derived from `seed`, so that events are told apart and changes stand out.
RequestFields PatternedRequest(int32_t kind, uint8_t seed, uint8_t flags = 0);

// The request inside an event record (for instance a recorded argument).
CfgReq2Dev RequestOf(const v4l2_event& event);

}  // namespace camcfg::test
