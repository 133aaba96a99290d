/*
 * Builds `v4l2_event` records that carry a `CfgReq2Dev` payload, and unpacks them again. Data runs
 * from a seed through `RequestFields` into the request and then, byte for byte, into the event's
 * data area.
 */
#include "RequestEvent.h"

#include <cstring>

namespace camcfg::test {
namespace {

// Bytes 1 to 255, never 0: a byte that the library clears stands out.
template <size_t N>
void FillPattern(std::array<uint8_t, N>& bytes, unsigned start) {
    // The modulo comes before the 1 is added, so the values wrap from 255 back to 1: start 254
    // gives 255, 1, 2.
    for (size_t i = 0; i < N; ++i) bytes[i] = static_cast<uint8_t>(1 + (start + i) % 255);
}

}  // namespace

v4l2_event MakeRequestEvent(const RequestFields& fields) {
    CfgReq2Dev request{};
    std::memcpy(request.reserved0, fields.head.data(), fields.head.size());
    request.result = fields.result;
    request.flags = fields.flags;
    std::memcpy(request.reserved1, fields.middle.data(), fields.middle.size());
    request.kind = static_cast<_tag_qvcam_cfgreq2dev_kind>(fields.kind);
    std::memcpy(request.reserved2, fields.tail.data(), fields.tail.size());

    v4l2_event event{};
    event.type = CFGHUB_EVENT_TYPE;
    event.id = fields.id;
    event.sequence = fields.sequence;
    std::memcpy(event.u.data, &request, sizeof(request));
    return event;
}

RequestFields PatternedRequest(int32_t kind, uint8_t seed, uint8_t flags) {
    RequestFields fields;
    fields.kind = kind;
    fields.flags = flags;
    // The three fills continue one run of 55 values, so no byte repeats within a request. Seeds 85
    // apart share a pattern (3 * 85 = 255), but result and sequence still differ.
    const unsigned start = seed * 3u;
    FillPattern(fields.head, start);
    FillPattern(fields.middle, start + 20);
    FillPattern(fields.tail, start + 27);
    fields.result = 0x5A5A0000 | seed;
    fields.sequence = 1000u + seed;
    return fields;
}

CfgReq2Dev RequestOf(const v4l2_event& event) {
    CfgReq2Dev request;
    std::memcpy(&request, event.u.data, sizeof(request));
    return request;
}

}  // namespace camcfg::test
