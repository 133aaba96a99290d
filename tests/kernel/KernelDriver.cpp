/*
 * Turns DriverControl calls into reads and writes of the module's control files, so the driver's
 * state stays in the kernel and queries parse a fresh snapshot. Setters go through write(), which
 * reports a failure to the running gtest test, while queries go through read(), mostly by way of
 * state() or calls(). The waits poll those same queries, as the module sends no notification. The
 * node operations work on the file system instead and share m_node and m_linkTarget: clearNode()
 * has to see the device before linkNode() or restoreNode() can make it again.
 */
#include "KernelDriver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "CfgDevProtocol.h"
#include "ThreadState.h"
#include "cfgdev_test_control.h"

namespace camcfg::test {
namespace {

constexpr std::chrono::milliseconds kPollStep{2};

// The module compares a fault's call with the ioctl command number, so ioctl faults are named by
// the command itself. Opening has no command and needs a constant of its own.
uint32_t FaultCall(DriverFault fault) {
    switch (fault) {
        case DriverFault::Open: return CFGDEV_TEST_FAULT_OPEN;
        case DriverFault::Subscribe: return VIDIOC_SUBSCRIBE_EVENT;
        case DriverFault::Unsubscribe: return VIDIOC_UNSUBSCRIBE_EVENT;
        case DriverFault::Dequeue: return VIDIOC_DQEVENT;
        case DriverFault::Acknowledge: return CFGDEV_IOC_ACK_REQ;
    }
    return CFGDEV_TEST_FAULT_OPEN;
}

CallKind KindOf(uint32_t kind) {
    switch (kind) {
        case CFGDEV_TEST_CALL_OPEN: return CallKind::Open;
        case CFGDEV_TEST_CALL_CLOSE: return CallKind::Close;
        default: return CallKind::Ioctl;
    }
}

// As the caller saw the call: the C library turns -errno into -1 and errno.
DeviceCall ToDeviceCall(const cfgdev_test_call& record) {
    DeviceCall call;
    call.seq = record.seq;
    call.kind = KindOf(record.kind);
    call.thread = record.tid;
    call.request = record.request;
    call.flags = record.flags;
    // A record with result -22 becomes result -1 with error 22; a result of 0 or more is kept,
    // with error 0.
    call.result = record.result < 0 ? -1 : record.result;
    call.error = record.result < 0 ? static_cast<int>(-record.result) : 0;
    // The limit bounds both copies below. The module leaves the size at 0 when it could not copy
    // the argument, and then nothing is copied here either.
    call.argSize = std::min<uint32_t>(record.size, kRecordedArgMax);
    std::memcpy(call.argIn.data(), record.arg_in, call.argSize);
    std::memcpy(call.argOut.data(), record.arg_out, call.argSize);
    call.argAddress = record.address;
    return call;
}

// The condition is tested before the deadline, so it runs at least once even with a zero timeout,
// and once more after the last sleep.
template <typename Condition>
bool PollUntil(std::chrono::milliseconds timeout, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

}  // namespace

KernelDriver& KernelDriver::Get() {
    static KernelDriver driver;
    return driver;
}

KernelDriver::KernelDriver(std::string controlDir) : m_dir(std::move(controlDir)) {}

bool KernelDriver::available() const {
    return ::access((m_dir + "/control").c_str(), W_OK) == 0;
}

// The data must go out in a single write: the module's handlers check the length of each write
// against their record size, so a split record would be refused. A short write therefore counts as
// a failure.
bool KernelDriver::write(const char* file, const void* data, size_t size) const {
    const std::string path = m_dir + "/" + file;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
        return false;
    }
    const ssize_t written = ::write(fd, data, size);
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(size)) {
        ADD_FAILURE() << "writing " << size << " bytes to " << path << " gave " << written << ": "
                      << std::strerror(error);
        return false;
    }
    return true;
}

bool KernelDriver::writeText(const char* file, std::string_view text) const {
    return write(file, text.data(), text.size());
}

// A file that cannot be opened gives an empty string and no test failure; state() then returns its
// defaults.
std::string KernelDriver::read(const char* file) const {
    std::ifstream in(m_dir + "/" + file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

KernelDriver::State KernelDriver::state() const {
    State state;
    std::istringstream lines(read("state"));
    std::string key;
    while (lines >> key) {
        if (key == "count") {
            std::string request;
            uint64_t n = 0;
            lines >> request >> n;
            // Base 16 accepts the 0x prefix the module prints: "count 0x0000002a 3" sets
            // counts[42] to 3.
            state.counts[static_cast<uint32_t>(std::stoul(request, nullptr, 16))] = n;
            continue;
        }
        unsigned value = 0;
        lines >> value;
        if (key == "registered") state.registered = value != 0;
        if (key == "open") state.open = value;
        if (key == "pending") state.pending = value;
        if (key == "dropped") state.dropped = value;
    }
    return state;
}

void KernelDriver::setPriorityOnly(bool on) { writeText("priority_only", on ? "1" : "0"); }

void KernelDriver::setQueueDepth(unsigned depth) { writeText("queue_depth", std::to_string(depth)); }

unsigned KernelDriver::queueDepth() const { return static_cast<unsigned>(std::stoul(read("queue_depth"))); }

void KernelDriver::setStrayId(uint32_t id) { writeText("stray_id", std::to_string(id)); }

void KernelDriver::reset() {
    restoreNode();
    // The module refuses this with EBUSY if it was unregistered and an old descriptor is still
    // open, which shows up as a test failure. Close the device before resetting after a hang-up.
    writeText("control", "reset");
}

// After a hang-up the module accepts the write but queues nothing.
void KernelDriver::postEvent(const v4l2_event& event) { write("event", &event, sizeof(event)); }

size_t KernelDriver::pendingEvents() const { return state().pending; }

void KernelDriver::hangUp() { writeText("control", "unregister"); }

void KernelDriver::setStatusReply(unsigned long request, const StatusReply& reply) {
    cfgdev_test_reply record{};
    record.request = static_cast<uint32_t>(request);
    // One field carries both outcomes: result -1 with error 5 is sent as -5, which the ioctl
    // returns without filling in the text.
    record.result = reply.result >= 0 ? reply.result : -reply.error;
    std::memcpy(record.text, reply.text.data(), sizeof(record.text));
    write("reply", &record, sizeof(record));
}

// A fault stays in force until it is replaced, cleared or reset. Error 0 clears it, because the
// module treats a slot with no error as free.
void KernelDriver::setFault(DriverFault fault, int error) {
    const cfgdev_test_fault record{FaultCall(fault), error};
    write("fault", &record, sizeof(record));
}

void KernelDriver::failCall(DriverFault fault, int error) { setFault(fault, error); }

void KernelDriver::clearFault(DriverFault fault) { setFault(fault, 0); }

void KernelDriver::clearNode() {
    struct stat st {};
    // stat() follows a symlink, so the device number is found through a link as well. This has to
    // come before the unlinking; if no device is there, the number remembered earlier stays.
    if (::stat(kCfgDevNode, &st) == 0 && S_ISCHR(st.st_mode)) m_node = st.st_rdev;
    ::unlink(kCfgDevNode);
    if (!m_linkTarget.empty()) ::unlink(m_linkTarget.c_str());
    m_linkTarget.clear();
}

void KernelDriver::removeNode() { clearNode(); }

bool KernelDriver::linkNode(std::string_view target) {
    clearNode();
    // Stored before the node is made, so that clearNode() removes the target even if the symlink
    // then fails.
    m_linkTarget = std::string(target);
    return ::mknod(m_linkTarget.c_str(), S_IFCHR | 0600, m_node) == 0 &&
           ::symlink(m_linkTarget.c_str(), kCfgDevNode) == 0;
}

void KernelDriver::restoreNode() {
    if (m_node == 0) return;  // never touched: devtmpfs keeps it
    struct stat st {};
    // lstat() does not follow links, so a symlink at the node's path is not mistaken for the
    // restored device.
    if (m_linkTarget.empty() && ::lstat(kCfgDevNode, &st) == 0 && S_ISCHR(st.st_mode)) return;
    clearNode();
    ::mknod(kCfgDevNode, S_IFCHR | 0600, m_node);
}

bool KernelDriver::isOpen() const { return state().open > 0; }

void KernelDriver::setRecording(bool on) { writeText("record", on ? "1" : "0"); }

std::vector<DeviceCall> KernelDriver::calls() const {
    if (const unsigned dropped = state().dropped) {
        ADD_FAILURE() << "the module's call log is full: " << dropped << " calls were not recorded";
    }
    const std::string bytes = read("calls");
    std::vector<DeviceCall> calls;
    for (size_t at = 0; at + sizeof(cfgdev_test_call) <= bytes.size(); at += sizeof(cfgdev_test_call)) {
        cfgdev_test_call record;
        std::memcpy(&record, bytes.data() + at, sizeof(record));
        calls.push_back(ToDeviceCall(record));
    }
    return calls;
}

// The module counts an ioctl before serving it and whether or not recording is on. A count can
// thus include a call still in progress, whereas calls() lists an ioctl once it has been served.
size_t KernelDriver::requestCount(unsigned long request) const {
    const State s = state();
    const auto it = s.counts.find(static_cast<uint32_t>(request));
    return it == s.counts.end() ? 0 : it->second;
}

// Searches the whole log since the last reset, oldest first, so a call made before this wait began
// can match.
std::optional<DeviceCall> KernelDriver::waitForCall(const CallMatcher& matcher,
                                                    std::chrono::milliseconds timeout) {
    std::optional<DeviceCall> found;
    PollUntil(timeout, [&] {
        for (const DeviceCall& call : calls()) {
            if (matcher(call)) {
                found = call;
                return true;
            }
        }
        return false;
    });
    return found;
}

bool KernelDriver::waitForRequests(unsigned long request, size_t count, std::chrono::milliseconds timeout) {
    return PollUntil(timeout, [&] { return requestCount(request) >= count; });
}

bool KernelDriver::waitIdle(std::chrono::milliseconds timeout) {
    // The module cannot see a thread blocked in epoll_wait; /proc can. Idle
    // twice in a row with no call in between, so that a thread caught on its
    // way back into the wait does not count.
    auto idleCalls = [this]() -> std::optional<uint64_t> {
        const State s = state();
        // After a hang-up the device is not registered, so waitIdle() runs to its timeout and
        // returns false.
        if (!s.registered || s.pending != 0 || !AnotherThreadWaitsInEpoll()) return std::nullopt;
        uint64_t total = 0;
        for (const auto& entry : s.counts) total += entry.second;
        return total;
    };
    return PollUntil(timeout, [&] {
        const std::optional<uint64_t> first = idleCalls();
        if (!first) return false;
        std::this_thread::sleep_for(kPollStep);
        // Totals of 41 and then 42 mean an ioctl came in between, so polling goes on; 42 twice is
        // idle. An empty second sample also differs from the first.
        return idleCalls() == first;
    });
}

}  // namespace camcfg::test
