// The request fuzzer's input: a short script of what the driver and the
// clients do, one operation after another.
//
// Each operation is an opcode byte (taken modulo the number of operations)
// and that operation's fixed fields; numbers are little endian. An input that
// ends inside an operation is read as if padded with zeros, and at most
// kMaxOps operations are run. tests/fuzz/seeds.py writes inputs in this form.
//
//   0 request   kind:u32 id:u32 flags:u8 status:i32 ack:i32 mode:u8 len:u8 text[len % 129]
//               The driver posts one event with this id, kind and flags;
//               status and ack are what the status ioctl and the
//               acknowledgement return (negative: -1 with that errno).
//               mode bits 0-2: the dequeue fails that many times first (at
//               most 4), bits 3-4 with which errno; bit 5: the client call
//               that the request makes waits inside the client until the next
//               operation is under way; bit 6: the driver lost three events
//               before this one (its sequence number jumps).
//   1 churn     target:u8 verb:u8 where:u8 action:u8
//               target % 3: the 0x1002 client, the CSI PHY status callback,
//               the DTOF status callback; verb % 3: a new callable, an empty
//               one, unregister (an empty one for the server's callbacks);
//               where bit 0: on a thread of its own rather than the fuzzer's;
//               action: what the new callable does inside each call.
//   2 dtof      message:u32 hold:u8
//               NotifyDTOFMessage on a thread of its own; hold bit 0: the
//               call waits inside the client as for a request.
//   3 error     The device reports EPOLLERR (with one request posted).
//   4 hang-up   posts:u8 (% 3 requests posted first); the driver hangs up.
//   5 restart   keep:u8; UnInit and Init. Bit 0 of keep clear: the 0x1002 client
//               is unregistered first, so the device is closed, opened and
//               served again; set: the client stays, and UnInit changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace camcfg::fuzz {

inline constexpr size_t kMaxOps = 16;
inline constexpr unsigned kMaxDequeueFailures = 4;

// Reads front to back; past the end every byte reads as zero.
class ByteReader {
  public:
    ByteReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool atEnd() const { return m_pos >= m_size; }
    uint8_t u8() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint32_t u32() {
        uint32_t value = 0;
        for (unsigned i = 0; i < 4; ++i) value |= uint32_t{u8()} << (8 * i);
        return value;
    }

  private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

enum class OpKind : uint8_t { Request, Churn, Dtof, ErrorReadiness, HangUp, Restart };
inline constexpr unsigned kOpKinds = 6;

// Whose callable a churn changes.
enum class Target : uint8_t { Cam, Csi, Dtof };
enum class Verb : uint8_t { Callable, Empty, Unregister };

// What a callable does inside each of its calls, before it returns (or waits).
enum class Action : uint8_t {
    None,
    UnregisterCam,
    ReplaceCam,
    ReplaceCsi,
    ReplaceDtof,
    EmptyCam,
    EmptyCsi,
    EmptyDtof,
};
inline constexpr unsigned kActions = 8;

// The registration change an action makes; None makes none (has no target).
struct ActionChange {
    Target target;
    Verb verb;
};
inline ActionChange ChangeOf(Action action) {
    switch (action) {
        case Action::UnregisterCam:
            return {Target::Cam, Verb::Unregister};
        case Action::ReplaceCam:
            return {Target::Cam, Verb::Callable};
        case Action::ReplaceCsi:
            return {Target::Csi, Verb::Callable};
        case Action::ReplaceDtof:
            return {Target::Dtof, Verb::Callable};
        case Action::EmptyCam:
            return {Target::Cam, Verb::Empty};
        case Action::EmptyCsi:
            return {Target::Csi, Verb::Empty};
        case Action::EmptyDtof:
            return {Target::Dtof, Verb::Empty};
        case Action::None:
            break;
    }
    return {Target::Cam, Verb::Callable};
}

struct RequestOp {
    uint32_t kind = 0;
    uint32_t id = 0;
    uint8_t flags = 0;
    int32_t statusReturn = 0;
    int32_t ackReturn = 0;
    unsigned dequeueFailures = 0;
    int dequeueErrno = 0;
    bool hold = false;
    bool lostBefore = false;
    uint8_t text[128] = {};
};

struct ChurnOp {
    Target target = Target::Cam;
    Verb verb = Verb::Callable;
    bool onWorker = false;
    Action action = Action::None;
};

struct DtofOp {
    uint32_t message = 0;
    bool hold = false;
};

struct Op {
    OpKind kind = OpKind::Request;
    RequestOp request;
    ChurnOp churn;
    DtofOp dtof;
    unsigned posts = 0;       // hang-up
    bool keepClient = false;  // restart
};

inline Op ReadOp(ByteReader& in) {
    static constexpr int kDequeueErrnos[] = {5 /*EIO*/, 2 /*ENOENT*/, 11 /*EAGAIN*/, 19 /*ENODEV*/};
    Op op;
    op.kind = static_cast<OpKind>(in.u8() % kOpKinds);
    switch (op.kind) {
        case OpKind::Request: {
            RequestOp& r = op.request;
            r.kind = in.u32();
            r.id = in.u32();
            r.flags = in.u8();
            r.statusReturn = static_cast<int32_t>(in.u32());
            r.ackReturn = static_cast<int32_t>(in.u32());
            const uint8_t mode = in.u8();
            r.dequeueFailures = mode & 7u;
            if (r.dequeueFailures > kMaxDequeueFailures) r.dequeueFailures = kMaxDequeueFailures;
            r.dequeueErrno = kDequeueErrnos[(mode >> 3) & 3u];
            r.hold = (mode & 0x20u) != 0;
            r.lostBefore = (mode & 0x40u) != 0;
            const size_t length = in.u8() % (sizeof(r.text) + 1);
            for (size_t i = 0; i < length; ++i) r.text[i] = in.u8();
            break;
        }
        case OpKind::Churn:
            op.churn.target = static_cast<Target>(in.u8() % 3);
            op.churn.verb = static_cast<Verb>(in.u8() % 3);
            op.churn.onWorker = (in.u8() & 1u) != 0;
            op.churn.action = static_cast<Action>(in.u8() % kActions);
            break;
        case OpKind::Dtof:
            op.dtof.message = in.u32();
            op.dtof.hold = (in.u8() & 1u) != 0;
            break;
        case OpKind::HangUp:
            op.posts = in.u8() % 3;
            break;
        case OpKind::Restart:
            op.keepClient = (in.u8() & 1u) != 0;
            break;
        case OpKind::ErrorReadiness:
            break;
    }
    return op;
}

}  // namespace camcfg::fuzz
