// The driver's answer to a status request (CFGDEV_IOC_GET_CAM_STATUS,
// CFGDEV_IOC_GET_CSI_PHY_STATUS), as a test scripts it.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#include "CfgDevProtocol.h"

namespace camcfg::test {

struct StatusReply {
    using Text = std::array<char, sizeof(CfgStatusReply::text)>;

    // Written over the caller's CfgStatusReply::text on every call, failed or
    // not, so that a test can show that the text of a failed call is ignored.
    Text text{};
    // Zero or more: the call returns it. Negative: the call returns -1 with
    // errno set to `error`, as the C library reports a driver's failure.
    int result = 0;
    int error = 0;

    // The text, NUL-padded. Text of exactly 128 bytes leaves no terminator;
    // longer text is cut to 128 bytes.
    static StatusReply Of(std::string_view value, int result = 0) {
        StatusReply reply;
        std::copy_n(value.begin(), std::min(value.size(), reply.text.size()), reply.text.begin());
        reply.result = result;
        return reply;
    }
    static StatusReply Bytes(const Text& bytes, int result = 0) {
        StatusReply reply;
        reply.text = bytes;
        reply.result = result;
        return reply;
    }
    static StatusReply Failure(int error, std::string_view text = {}) {
        StatusReply reply = Of(text, -1);
        reply.error = error;
        return reply;
    }
};

// What every status request answers until a test says otherwise.
inline StatusReply DefaultStatusReply() {
    return StatusReply::Of("0");
}

}  // namespace camcfg::test
