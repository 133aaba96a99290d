// One call that the configuration device saw, as a test reads it back.
//
// The driver records every call made on its node and its descriptor, in the
// order it served them, together with a copy of what the caller passed. Tests
// compare these copies byte for byte, so a record keeps the argument exactly as
// it arrived, before the driver wrote anything into it, and separately what the
// driver left there for the caller.
#pragma once

#include <linux/videodev2.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string_view>
#include <type_traits>

namespace camcfg::test {

enum class CallKind : uint8_t {
    Resolve,  // realpath() of the node
    Open,     // open() of the node or of the path it resolves to
    Ioctl,    // any ioctl() on the device descriptor
    Close,    // close() of the device descriptor
    // Registration of the descriptor with a poll set (epoll_ctl ADD, MOD, DEL).
    // Only a driver that can see them records these; a kernel driver sees the
    // first poll of a new registration at most.
    Watch,
    Rewatch,
    Unwatch,
};

// Paths the device answers to are short device nodes.
inline constexpr size_t kRecordedPathMax = 64;
// The largest argument of any request the device serves.
inline constexpr size_t kRecordedArgMax = sizeof(v4l2_event);

struct DeviceCall {
    uint64_t seq = 0;  // increases across the whole process, never reused
    CallKind kind = CallKind::Ioctl;
    pid_t thread = 0;           // kernel thread id of the caller
    int fd = -1;                // descriptor named by the call; for Open the one handed out
    unsigned long request = 0;  // Ioctl: the request number
    int flags = 0;              // Open: open flags; Watch, Rewatch: poll event mask
    unsigned mode = 0;          // Open: creation mode, 0 unless the flags ask for one
    long result = 0;            // the call's return value; Resolve: 0, or -1 on failure
    int error = 0;              // errno when the call failed, 0 when it succeeded
    std::array<char, kRecordedPathMax> path{};      // Resolve, Open: the path passed
    std::array<char, kRecordedPathMax> resolved{};  // Resolve: the path written back
    // Ioctl on a request the device knows: _IOC_SIZE(request) bytes, as passed
    // (argIn) and as left for the caller (argOut). Empty for unknown requests,
    // whose argument the driver never reads.
    uint32_t argSize = 0;
    std::array<uint8_t, kRecordedArgMax> argIn{};
    std::array<uint8_t, kRecordedArgMax> argOut{};
    uintptr_t argAddress = 0;  // where the argument lives in the caller's memory

    std::string_view pathText() const { return {path.data(), ::strnlen(path.data(), path.size())}; }
    std::string_view resolvedText() const {
        return {resolved.data(), ::strnlen(resolved.data(), resolved.size())};
    }

    // The argument as the given record type; bytes not recorded read as zero.
    template <typename T>
    T in() const {
        return As<T>(argIn);
    }
    template <typename T>
    T out() const {
        return As<T>(argOut);
    }

private:
    template <typename T>
    T As(const std::array<uint8_t, kRecordedArgMax>& bytes) const {
        static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= kRecordedArgMax,
                      "only records up to the largest device argument");
        T value{};
        std::memcpy(&value, bytes.data(), std::min<size_t>(sizeof(T), argSize));
        return value;
    }
};

// What a call was, without its data: compare whole call sequences with EXPECT_EQ.
struct CallKey {
    CallKind kind;
    unsigned long request = 0;  // Ioctl only

    friend bool operator==(const CallKey& a, const CallKey& b) {
        return a.kind == b.kind && a.request == b.request;
    }
    friend bool operator!=(const CallKey& a, const CallKey& b) { return !(a == b); }
};

inline CallKey KeyOf(const DeviceCall& call) {
    return {call.kind, call.kind == CallKind::Ioctl ? call.request : 0};
}

// Readable names for failure messages: "VIDIOC_DQEVENT", "Open", ...
std::ostream& operator<<(std::ostream& os, CallKind kind);
std::ostream& operator<<(std::ostream& os, const CallKey& key);
std::ostream& operator<<(std::ostream& os, const DeviceCall& call);

}  // namespace camcfg::test
