#include <cstdlib>
#include <cstring>

#include "CfgDevProtocol.h"

namespace camcfg {

int32_t ParseStatusText(const char (&text)[sizeof(CfgStatusReply::text)]) {
    // The driver terminates the text within the reply, but a faulty one may
    // not: parse a terminated copy so that strtoll cannot run off the end.
    char terminated[sizeof(text) + 1];
    memcpy(terminated, text, sizeof(text));
    terminated[sizeof(text)] = '\0';
    // The target's atoi is (int)strtol with a 64-bit long: out-of-range text
    // saturates to LLONG_MIN/LLONG_MAX and is then truncated to 32 bits.
    const long long value = strtoll(terminated, nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
}

}  // namespace camcfg
