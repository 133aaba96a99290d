// What a status reply's text must parse to, worked out without the C library:
// atoi on a target whose long is 64 bits, that is strtol's rules (leading
// white space, an optional sign, decimal digits, saturation at the 64-bit
// limits) and then truncation to 32 bits. Reads no byte past the 128 and stops
// at the first NUL.
#pragma once

#include <cstddef>
#include <cstdint>

namespace camcfg::fuzz {

inline int32_t ReferenceParse(const uint8_t* text, size_t size) {
    size_t i = 0;
    const auto isSpace = [](uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < size && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < size && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The magnitude, capped just past the largest one strtol can return.
    constexpr uint64_t kCap = uint64_t{1} << 63;
    uint64_t magnitude = 0;
    for (; i < size && text[i] >= '0' && text[i] <= '9'; ++i) {
        const unsigned __int128 next = static_cast<unsigned __int128>(magnitude) * 10 + (text[i] - '0');
        magnitude = next >= kCap ? kCap : static_cast<uint64_t>(next);
    }
    uint64_t value;
    if (negative) {
        value = magnitude >= kCap ? kCap : ~magnitude + 1;  // LLONG_MIN when it saturates
    } else {
        value = magnitude >= kCap ? kCap - 1 : magnitude;   // LLONG_MAX when it saturates
    }
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace camcfg::fuzz
