// Shared setup of the fake driver's own tests: a fresh driver per test, and the
// device opened the way the library opens it.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/ioctl.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "CfgDevProtocol.h"
#include "FakeDriver.h"
#include "UniqueFd.h"

namespace camcfg::test {

// A call's return value together with errno, which only counts on failure.
struct CallResult {
    long value;
    int error;

    friend bool operator==(const CallResult& a, const CallResult& b) {
        return a.value == b.value && a.error == b.error;
    }
    friend std::ostream& operator<<(std::ostream& os, const CallResult& r) {
        return os << r.value << " (errno " << r.error << ")";
    }
};

template <typename Call>
CallResult Checked(Call call) {
    errno = 0;
    const long value = call();
    return {value, value < 0 ? errno : 0};
}

inline CallResult Ioctl(int fd, unsigned long request, void* arg) {
    return Checked([&] { return ::ioctl(fd, request, arg); });
}

class FakeDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        driver().reset();
        ASSERT_FALSE(driver().isOpen()) << "an earlier test left the device open";
    }

    static DriverControl& driver() { return FakeDriver(); }
    static PlatformFaults& platform() { return FakePlatformFaults(); }

    // realpath() of the node, then open() of what it resolved to.
    static UniqueFd OpenDevice(int flags = O_RDWR | O_NONBLOCK) {
        char resolved[PATH_MAX] = {};
        if (::realpath(kCfgDevNode, resolved) == nullptr) return UniqueFd();
        return UniqueFd(::open(resolved, flags));
    }
};

// With the device open, as the library holds it while it serves.
class OpenDeviceTest : public FakeDriverTest {
protected:
    void SetUp() override {
        FakeDriverTest::SetUp();
        fd = OpenDevice();
        ASSERT_TRUE(fd.valid());
    }

    UniqueFd fd;
};

}  // namespace camcfg::test
