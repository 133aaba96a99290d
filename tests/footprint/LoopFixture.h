// A served library whose event loop a test watches from outside: its kernel
// thread id, its scheduler counters, and how many loop rounds it has logged.
//
// Log lines go to a logger that formats nothing and keeps nothing, with the
// minimum priority at VERBOSE, so that the library formats every line as on a
// device and the test's own logging costs the loop nothing.
#pragma once

#include <android/log.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

#include "CamCfgDevManager.h"
#include "CameraCfgServer.h"
#include "FakeDriver.h"
#include "ThreadCounters.h"

namespace camcfg::test {


class LoopFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static DriverControl& driver() { return FakeDriver(); }

    // Posts a request and waits until the loop is back waiting after it.
    void serve(int32_t kind, uint8_t seed);

    pid_t loopThread() const { return m_loopThread; }
    // "Run enter, result = ..." lines: one per return of the loop's poll.
    static size_t loopRounds() { return s_loopRounds.load(); }
    size_t csiCalls() const { return m_csiCalls.load(); }
    size_t camCalls() const { return m_camCalls.load(); }

private:
    static void CountLine(const __android_logger_data* data, const char* message);
    static std::atomic<size_t> s_loopRounds;

    pid_t m_loopThread = 0;
    std::atomic<size_t> m_csiCalls{0};
    std::atomic<size_t> m_camCalls{0};
};

}  // namespace camcfg::test
