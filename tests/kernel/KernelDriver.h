// DriverControl on the cfgdev-test kernel module, through its debugfs control
// files (cfgdev_test_control.h), for tests that run in a guest where the
// module is loaded and serves /dev/video251.
//
// What the module cannot see, it does not record: path resolution, and which
// descriptor number a call came through (DeviceCall::fd is -1). Node presence
// is handled in /dev itself, as root. A hang-up is video_unregister_device();
// the node comes back at the next reset() once every descriptor of the old
// one is closed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "DriverControl.h"

namespace camcfg::test {

class KernelDriver final : public DriverControl {
public:
    static constexpr const char* kDefaultControlDir = "/sys/kernel/debug/cfgdev-test";

    // The one driver of the process.
    static KernelDriver& Get();

    explicit KernelDriver(std::string controlDir = kDefaultControlDir);

    // Whether the module's control files are there.
    bool available() const;

    // The module's own settings, beyond DriverControl; they last until changed.
    void setPriorityOnly(bool on);
    void setQueueDepth(unsigned depth);
    unsigned queueDepth() const;
    // Events of this id (0: none) reach each request subscription made from
    // now on too; the event core alone delivers only the subscribed id.
    void setStrayId(uint32_t id);

    void reset() override;
    void postEvent(const v4l2_event& event) override;
    size_t pendingEvents() const override;
    void hangUp() override;
    void setStatusReply(unsigned long request, const StatusReply& reply) override;
    void failCall(DriverFault fault, int error) override;
    void clearFault(DriverFault fault) override;
    void removeNode() override;
    bool linkNode(std::string_view target) override;
    void restoreNode() override;
    bool isOpen() const override;
    void setRecording(bool on) override;
    std::vector<DeviceCall> calls() const override;
    size_t requestCount(unsigned long request) const override;
    std::optional<DeviceCall> waitForCall(const CallMatcher& matcher,
                                          std::chrono::milliseconds timeout = kWaitBound) override;
    bool waitForRequests(unsigned long request, size_t count,
                         std::chrono::milliseconds timeout = kWaitBound) override;
    bool waitIdle(std::chrono::milliseconds timeout = kWaitBound) override;

private:
    struct State {
        bool registered = false;
        unsigned open = 0;
        unsigned pending = 0;
        unsigned dropped = 0;  // calls the module had no room to record
        std::map<uint32_t, uint64_t> counts;
    };
    State state() const;
    bool write(const char* file, const void* data, size_t size) const;
    bool writeText(const char* file, std::string_view text) const;
    std::string read(const char* file) const;
    void setFault(DriverFault fault, int error);
    // Removes the node and whatever stands in its place; remembers the device.
    void clearNode();

    std::string m_dir;
    dev_t m_node = 0;
    std::string m_linkTarget;
};

}  // namespace camcfg::test
