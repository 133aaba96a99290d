// camcfg-conformance against the cfgdev-test module: it passes the module as
// it is, and finds the priority-only poll of v4l2_ctrl_poll's kind.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "CfgDevProtocol.h"
#include "KernelDriver.h"

namespace camcfg::test {
namespace {

struct ToolRun {
    int exitCode = -1;
    std::string output;
};

ToolRun RunConformance(const std::string& arguments) {
    ToolRun run;
    const std::string command = std::string(CAMCFG_CONFORMANCE_PATH) + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) run.output += buffer;
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string Trigger() { return std::string("--trigger ") + KernelDriver::kDefaultControlDir + "/event"; }

class ConformanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!driver().available()) GTEST_SKIP() << "the cfgdev-test module is not loaded; run bash tools/kernel-tier.sh";
        driver().reset();
        driver().setStrayId(0);
    }
    void TearDown() override {
        if (!driver().available()) return;
        driver().setPriorityOnly(false);
        driver().reset();
    }
    static KernelDriver& driver() { return KernelDriver::Get(); }
};

TEST_F(ConformanceTest, PassesTheConformingModule) {
    const ToolRun run = RunConformance(Trigger() + " --timeout 10");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output.find("FAIL"), std::string::npos) << run.output;
    for (const char* check : {"OK   open read-write, non-blocking\n", "OK   subscribe type 0x08001000 id 0x1000\n",
                              "OK   empty dequeue fails with ENOENT\n",
                              "OK   request signalled with input readiness\n",
                              "OK   CFGDEV_IOC_GET_CAM_STATUS (0xC08841E2) status ioctl: returned 0, text \"0\"\n",
                              "OK   acknowledgement CFGDEV_IOC_ACK_REQ (0x408841E0)\n",
                              "OK   unsubscribe type 0x08001000 id 0x1000\n", "10 checks: 10 passed, 0 failed\n"}) {
        EXPECT_NE(run.output.find(check), std::string::npos) << check << run.output;
    }
    // The tool gave the request back to the driver.
    EXPECT_EQ(driver().ioctlsOf(CFGDEV_IOC_ACK_REQ).size(), 1u);
    EXPECT_FALSE(driver().isOpen());
}

TEST_F(ConformanceTest, FailsTheModuleThatSignalsPriorityReadinessOnly) {
    driver().setPriorityOnly(true);
    const ToolRun run = RunConformance(Trigger() + " --timeout 10");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("FAIL request signalled with input readiness: events are signalled with priority "
                              "readiness only; the library waits for input readiness (EPOLLIN)"),
              std::string::npos)
            << run.output;
    EXPECT_NE(run.output.find("10 checks: 9 passed, 1 failed\n"), std::string::npos) << run.output;
}

TEST_F(ConformanceTest, FailsWhenNoRequestComesWithinTheTimeout) {
    const ToolRun run = RunConformance("--timeout 1");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("FAIL request signalled with input readiness: no request within 1 s"),
              std::string::npos)
            << run.output;
}

TEST_F(ConformanceTest, FailsWhenTheStatusIoctlFails) {
    StatusReply failure = StatusReply::Failure(EIO);
    driver().setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, failure);
    const ToolRun run = RunConformance(Trigger());
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("FAIL CFGDEV_IOC_GET_CSI_PHY_STATUS (0xC08841E3) status ioctl: failed with EIO"),
              std::string::npos)
            << run.output;
}

}  // namespace
}  // namespace camcfg::test
