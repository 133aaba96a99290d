// camcfg-conformance against the cfgdev-test module: it passes the module as
// it is, and each fault the module can take makes exactly the check for it
// fail, with the others passing.
#include <sys/wait.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CfgDevProtocol.h"
#include "KernelDriver.h"

namespace camcfg::test {
namespace {

// Every check the tool makes of a driver that posts requests, in order.
constexpr size_t kAllChecks = 15;

// exitCode stays -1 when the tool could not be started or did not end by a normal exit, so a test
// that expects 0 or 1 fails in both cases.
struct ToolRun {
    int exitCode = -1;
    std::string output;

    // Returns the matching lines in output order, without their newlines. The match is anchored at
    // the line start, so "FAIL" does not pick up the "1 failed" of the totals line. A line shorter
    // than the prefix compares unequal.
    std::vector<std::string> lines(const std::string& prefix) const {
        std::vector<std::string> found;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
        }
        return found;
    }
};

// The arguments go through the shell unquoted, so a path with spaces would be split. Standard
// error is merged into the output, so a stray diagnostic also breaks a test that compares the
// whole text.
ToolRun RunConformance(const std::string& arguments) {
    ToolRun run;
    const std::string command = std::string(CAMCFG_CONFORMANCE_PATH) + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    // A line longer than 1023 characters arrives in several pieces; appending them joins it again.
    char buffer[1024];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) run.output += buffer;
    // pclose waits for the command to end and returns a wait status, not an exit code. WEXITSTATUS
    // has a meaning only when WIFEXITED holds.
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Gives the tool the module's event file, through which requests are posted to its open handle. A
// run without this option gets no request.
std::string Trigger() {
    return std::string("--trigger ") + KernelDriver::kDefaultControlDir + "/event";
}

// Derives the passed count, so failed must not exceed checks or the unsigned subtraction wraps.
// Summary(14, 1) gives "14 checks: 13 passed, 1 failed" and a newline.
std::string Summary(size_t checks, size_t failed) {
    return std::to_string(checks) + " checks: " + std::to_string(checks - failed) + " passed, " +
           std::to_string(failed) + " failed\n";
}

// The module's fault settings beyond KernelDriver's (cfgdev_test_control.h).
void SetModuleKnob(const char* file, unsigned value) {
    const std::string path = std::string(KernelDriver::kDefaultControlDir) + "/" + file;
    // A failed ASSERT leaves only this function; the calling test goes on, already marked as
    // failed.
    FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr) << path << ": " << std::strerror(errno);
    // The value is written in decimal, so 0x10 goes out as "16". stdio buffers it, and the write
    // reaches the module when the file is closed. That is why the result of fclose is checked too,
    // and why the file is closed before written is looked at.
    const bool written = std::fprintf(out, "%u", value) > 0;
    ASSERT_EQ(std::fclose(out), 0) << path;
    ASSERT_TRUE(written) << path;
}

class ConformanceTest : public ::testing::Test {
  protected:
    // GTEST_SKIP returns from here and the test body is not run, but GoogleTest still calls
    // TearDown.
    void SetUp() override {
        if (!driver().available())
            GTEST_SKIP() << "the cfgdev-test module is not loaded; run bash tools/kernel-tier.sh";
        // Clears the recorded calls and pending events of earlier tests, so that ioctlsOf later
        // returns just the calls of this test's run.
        driver().reset();
        driver().setStrayId(0);
        // The module keeps its settings between tests. The depth is saved here because a fault
        // case lowers it to 1.
        m_queueDepth = driver().queueDepth();
    }
    void TearDown() override {
        // After a skipped SetUp there is no module to restore, and m_queueDepth was not read.
        if (!driver().available()) return;
        driver().setPriorityOnly(false);
        driver().setQueueDepth(m_queueDepth);
        // A reset leaves these four settings alone, so each is set back to 0 by hand. All are
        // cleared whichever one the test used, and this also happens after a failed ASSERT in the
        // test body.
        for (const char* knob : {"poll_extra", "ready_when_empty", "post_kind", "drop_ack"})
            SetModuleKnob(knob, 0);
        driver().reset();
    }
    static KernelDriver& driver() { return KernelDriver::Get(); }

  private:
    unsigned m_queueDepth = 0;
};

TEST_F(ConformanceTest, PassesTheConformingModule) {
    const ToolRun run = RunConformance(Trigger() + " --timeout 10");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The whole output is compared, so an extra line, a missing one or a changed order fails the
    // test.
    EXPECT_EQ(
        run.output,
        "camcfg-conformance: /dev/video251\n"
        "OK   open read-write, non-blocking\n"
        "OK   subscribe type 0x08001000 id 0x1000\n"
        "OK   empty dequeue fails with ENOENT\n"
        "OK   request signalled with input readiness\n"
        "OK   no POLLERR or POLLHUP beside POLLIN\n"
        "OK   pending request dequeued: 2 requests, then ENOENT\n"
        "OK   request event type and id\n"
        "OK   request kind 0x1002 or 0x1004\n"
        "OK   event sequence increments by one: sequence 0 to 1\n"
        "OK   readiness cleared once the queue is empty\n"
        "OK   CFGDEV_IOC_GET_CAM_STATUS (0xC08841E2) status ioctl: returned 0, text \"0\"\n"
        "OK   CFGDEV_IOC_GET_CSI_PHY_STATUS (0xC08841E3) status ioctl: returned 0, text \"0\"\n"
        "OK   acknowledgement CFGDEV_IOC_ACK_REQ (0x408841E0): gave back 2 requests\n"
        "OK   acknowledged request not posted again\n"
        "OK   unsubscribe type 0x08001000 id 0x1000\n" +
            Summary(kAllChecks, 0));
    // The tool gave both requests back, each with result 0.
    const std::vector<DeviceCall> acks = driver().ioctlsOf(CFGDEV_IOC_ACK_REQ);
    ASSERT_EQ(acks.size(), 2u);
    for (const DeviceCall& ack : acks) {
        // The result sits at the start of the event's payload plus its offset within the payload.
        // It is copied out because the recorded argument is plain bytes.
        int32_t result = -1;
        std::memcpy(&result,
                    ack.argIn.data() + offsetof(v4l2_event, u.data) + offsetof(CfgReq2Dev, result),
                    sizeof(result));
        EXPECT_EQ(result, 0);
    }
    // RunConformance returns after the tool has ended, so its handle must be closed by now.
    EXPECT_FALSE(driver().isOpen());
}

TEST_F(ConformanceTest, JsonGivesOneObjectPerCheck) {
    const ToolRun run = RunConformance(Trigger() + " --json");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The quote that closes "check" in the prefix keeps the totals object, which starts with
    // "checks", out of this list.
    const std::vector<std::string> checks = run.lines("{\"check\":");
    ASSERT_EQ(checks.size(), kAllChecks) << run.output;
    EXPECT_EQ(checks[0], "{\"check\":\"open read-write, non-blocking\",\"result\":\"ok\"}");
    // Index 10 is the eleventh check, in the same order as the text output. It carries a detail
    // member, which the first check lacks, and the quotes within the detail are escaped.
    EXPECT_EQ(
        checks[10],
        "{\"check\":\"CFGDEV_IOC_GET_CAM_STATUS (0xC08841E2) status ioctl\",\"result\":\"ok\","
        "\"detail\":\"returned 0, text \\\"0\\\"\"}");
    EXPECT_EQ(run.lines("{\"device\":"),
              std::vector<std::string>{"{\"device\":\"/dev/video251\"}"});
    EXPECT_EQ(run.lines("{\"checks\":"),
              std::vector<std::string>{"{\"checks\":15,\"passed\":15,\"failed\":0}"});
    // JSON output must replace the text lines, not come in addition to them.
    EXPECT_TRUE(run.lines("OK").empty() && run.lines("FAIL").empty()) << run.output;
}

TEST_F(ConformanceTest, JsonNamesTheErrnoOfAFailedCall) {
    // A failed acknowledgement leaves out the check that the request is not posted again. The
    // totals are therefore 14 checks with 13 passed, not 15 with 14.
    driver().failCall(DriverFault::Acknowledge, EIO);
    const ToolRun run = RunConformance(Trigger() + " --json");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_EQ(
        run.lines("{\"check\":\"acknowledgement"),
        std::vector<std::string>{
            "{\"check\":\"acknowledgement CFGDEV_IOC_ACK_REQ (0x408841E0)\",\"result\":\"fail\","
            "\"detail\":\"failed with EIO (Input/output error) for kind 0x1004; the driver must "
            "accept "
            "the dequeued record back with its result filled "
            "in\",\"errno\":5,\"errno_name\":\"EIO\"}"})
        << run.output;
    EXPECT_EQ(run.lines("{\"checks\":"),
              std::vector<std::string>{"{\"checks\":14,\"passed\":13,\"failed\":1}"});
}

TEST_F(ConformanceTest, FailsWhenNoRequestComesWithinTheTimeout) {
    // No trigger is passed, so nothing posts a request and the wait runs into its limit of one
    // second.
    const ToolRun run = RunConformance("--timeout 1");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_EQ(run.lines("FAIL"),
              std::vector<std::string>{
                  "FAIL request signalled with input readiness: no request within 1 s; make "
                  "the driver post one (or use --trigger), or raise --timeout"})
        << run.output;
    // What needs a request is left out.
    EXPECT_NE(run.output.find(Summary(5, 1)), std::string::npos) << run.output;
}

// One fault of the module, and the one FAIL line it must give.
struct FaultCase {
    // Also used as the GoogleTest parameter name, so it must be unique among the cases and hold
    // only letters, digits and underscores.
    const char* name;
    // Called after SetUp has reset the module and before the tool starts. Cases that write a
    // setting file ignore the driver argument.
    std::function<void(KernelDriver&)> inject;
    const char* failure;  // the start of the one FAIL line
    // Lower than the default when the failure makes the tool leave out a later check.
    size_t checks = kAllChecks;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FaultCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

// ConformanceTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ConformanceFaultTest : public ConformanceTest,
                             public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ConformanceFaultTest, FailsExactlyTheMatchingCheck) {
    const FaultCase& fault = GetParam();
    fault.inject(driver());
    const ToolRun run = RunConformance(Trigger() + " --timeout 10");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    const std::vector<std::string> failures = run.lines("FAIL");
    // Must stop the test here, since the next check reads failures[0].
    ASSERT_EQ(failures.size(), 1u) << run.output;
    // Only the start of the line is compared, so a case can end its text before the part it does
    // not want to pin down.
    EXPECT_EQ(failures[0].compare(0, std::string(fault.failure).size(), fault.failure), 0)
        << "expected: " << fault.failure << "\n"
        << run.output;
    EXPECT_NE(run.output.find(Summary(fault.checks, 1)), std::string::npos) << run.output;
}

// The expected numbers follow from the settings. Revents 0xb is POLLIN 0x1, POLLPRI 0x2 and
// POLLERR 0x8; with POLLHUP 0x10 in place of POLLERR it is 0x13. At queue depth 1 the second of
// two posted events pushes out sequence 0, so the tool sees one event, with sequence 1. With
// drop_ack, the two requests took sequences 0 and 1, so the first one posted again has sequence 2.
INSTANTIATE_TEST_SUITE_P(
    Module, ConformanceFaultTest,
    ::testing::Values(
        FaultCase{"PriorityOnlyReadiness", [](KernelDriver& d) { d.setPriorityOnly(true); },
                  "FAIL request signalled with input readiness: events are signalled with priority "
                  "readiness only; the library waits for input readiness (EPOLLIN)"},
        FaultCase{
            "ErrorBesideInput", [](KernelDriver&) { SetModuleKnob("poll_extra", 0x8); },
            "FAIL no POLLERR or POLLHUP beside POLLIN: poll reported POLLIN | POLLPRI | "
            "POLLERR (revents 0xb) on a node that serves requests; the library ends its event "
            "loop on an error or a hang-up"},
        FaultCase{"HangUpBesideInput", [](KernelDriver&) { SetModuleKnob("poll_extra", 0x10); },
                  "FAIL no POLLERR or POLLHUP beside POLLIN: poll reported POLLIN | POLLPRI | "
                  "POLLHUP (revents 0x13)"},
        FaultCase{"ReadinessLeftSetWhenEmpty",
                  [](KernelDriver&) { SetModuleKnob("ready_when_empty", 1); },
                  "FAIL readiness cleared once the queue is empty: poll still reports POLLIN "
                  "(revents 0x1) after every pending event was dequeued"},
        FaultCase{"UnknownKindPosted", [](KernelDriver&) { SetModuleKnob("post_kind", 0x1003); },
                  "FAIL request kind 0x1002 or 0x1004: event 1 of 2 (sequence 0) has kind 0x1003 "
                  "(payload "
                  "bytes 32 to 35); the library serves 0x1002"},
        FaultCase{
            "RequestLostBeyondTheQueueDepth", [](KernelDriver& d) { d.setQueueDepth(1); },
            "FAIL event sequence increments by one: event 1 of 1 (sequence 1) is the first of this "
            "handle, where 0 was due: 1 lost; the V4L2 event core drops the oldest event"},
        FaultCase{
            "AcknowledgementDropped", [](KernelDriver&) { SetModuleKnob("drop_ack", 1); },
            "FAIL acknowledged request not posted again: CFGDEV_IOC_ACK_REQ returned 0, then the "
            "driver posted the same request again (kind 0x1004, sequence 2)"},
        FaultCase{
            "AcknowledgementFails",
            [](KernelDriver& d) { d.failCall(DriverFault::Acknowledge, EIO); },
            "FAIL acknowledgement CFGDEV_IOC_ACK_REQ (0x408841E0): failed with EIO (Input/output "
            "error) for kind 0x1004",
            kAllChecks - 1},
        FaultCase{
            "StatusIoctlFails",
            [](KernelDriver& d) {
                // Just one of the two status ioctls is made to fail, so the check of the other
                // must still pass.
                d.setStatusReply(CFGDEV_IOC_GET_CSI_PHY_STATUS, StatusReply::Failure(EIO));
            },
            "FAIL CFGDEV_IOC_GET_CSI_PHY_STATUS (0xC08841E3) status ioctl: failed with EIO "
            "(Input/output error); the library expects 0 or more"},
        FaultCase{
            "StatusTextNotDecimal",
            [](KernelDriver& d) {
                // The call itself succeeds and the text begins with digits, so the case fails only
                // if the tool checks the text to its end.
                d.setStatusReply(CFGDEV_IOC_GET_CAM_STATUS, StatusReply::Of("12ab"));
            },
            "FAIL CFGDEV_IOC_GET_CAM_STATUS (0xC08841E2) status ioctl: returned 0 but the text "
            "\"12ab\" is not a decimal number"},
        FaultCase{
            "UnsubscribeFails",
            [](KernelDriver& d) { d.failCall(DriverFault::Unsubscribe, EINVAL); },
            "FAIL unsubscribe type 0x08001000 id 0x1000: failed with EINVAL (Invalid argument); "
            "VIDIOC_UNSUBSCRIBE_EVENT must accept the same record"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace camcfg::test
