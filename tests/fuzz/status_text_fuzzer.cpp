// The status text parser alone: every 128-byte text, terminated or not, parses
// to what the reference parse gives, and nothing past the text is read (the
// text is a heap block of exactly 128 bytes, so AddressSanitizer sees any read
// beyond it).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CfgDevProtocol.h"
#include "ReferenceParse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Text = char[sizeof(CfgStatusReply::text)];
    std::vector<char> block(sizeof(Text));
    std::memcpy(block.data(), data, size < block.size() ? size : block.size());
    const int32_t parsed = camcfg::ParseStatusText(*reinterpret_cast<const Text*>(block.data()));
    const int32_t expected =
            camcfg::fuzz::ReferenceParse(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    if (parsed != expected) std::abort();
    return 0;
}
