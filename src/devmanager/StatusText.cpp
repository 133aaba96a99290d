#include <cstdint>

#include "CfgDevProtocol.h"

namespace camcfg {

// Parsed in place, by strtol's rules, within the 128 bytes: the driver
// terminates the text within the reply, but a faulty one may not. A copy with
// a terminator and strtoll would cost the copy and the C library's locale
// handling on every request.
int32_t ParseStatusText(const char (&text)[sizeof(CfgStatusReply::text)]) {
    const char* p = text;
    const char* const end = text + sizeof(text);
    while (p != end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // The magnitude, saturated one past LLONG_MAX: the largest that strtoll
    // can return, negated.
    constexpr uint64_t kCap = uint64_t{1} << 63;
    uint64_t magnitude = 0;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
        const unsigned digit = static_cast<unsigned>(*p - '0');
        magnitude = magnitude > (kCap - digit) / 10 ? kCap : magnitude * 10 + digit;
    }
    // The target's atoi is (int)strtol with a 64-bit long: out-of-range text
    // saturates to LLONG_MIN/LLONG_MAX and is then truncated to 32 bits.
    uint64_t value;
    if (negative) {
        value = magnitude >= kCap ? kCap : ~magnitude + 1;
    } else {
        value = magnitude >= kCap ? kCap - 1 : magnitude;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace camcfg
