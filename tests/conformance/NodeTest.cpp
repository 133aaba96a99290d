// camcfg-conformance pointed at something that is not the driver's node: a
// missing node, a file or a directory in its place. Each gets one FAIL line
// that says where to look, and nothing else is checked.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Options.h"
#include "ToolRun.h"

namespace camcfg::conformance {
namespace {

// A scratch directory with a regular file in it, removed afterwards.
class NodeTest : public ::testing::Test {
  protected:
    // mkdtemp writes the generated name over the X's, so the pattern must be a writable array, not
    // a pointer to a literal. If it fails, the assertion leaves SetUp and the test body is
    // skipped.
    void SetUp() override {
        char pattern[] = "/tmp/camcfg-node-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_file = m_dir + "/video251";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the tool runs.
        std::ofstream(m_file) << "not a device\n";
    }
    // The file goes first, because rmdir removes only an empty directory.
    void TearDown() override {
        ::unlink(m_file.c_str());
        ::rmdir(m_dir.c_str());
    }

    std::string m_dir;
    std::string m_file;
};

// `kind` carries its own article, as in "a directory", because it is placed straight into the
// sentence.
std::string NotADevice(const std::string& path, const std::string& kind) {
    return "FAIL open read-write, non-blocking: " + path + " is " + kind +
           ", not a character device; the driver's node is one (ls -l shows 'c'): check the "
           "path, and that nothing made a file there before ueventd made the node\n";
}

TEST_F(NodeTest, Tool_WhenThePathIsNotTheNode_SaysWhatIsThereAndChecksNothingElse) {
    // Never created, but its parent directory exists, so the open fails on the last path component
    // with ENOENT.
    const std::string missing = m_dir + "/video252";
    const struct {
        std::string path;
        std::string failLine;
    } cases[] = {
        {m_file, NotADevice(m_file, "a regular file")},
        {m_dir, NotADevice(m_dir, "a directory")},
        {missing,
         "FAIL open read-write, non-blocking: failed with ENOENT (No such file or directory); "
         "there is no node at this path: the driver was not probed or did not register its "
         "video device (its probe in dmesg, its video_register_device() call), or no ueventd "
         "rule makes the node, or the path is wrong\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const ToolRun run = RunTool({"--device", c.path.c_str(), "--timeout", "0"});
        EXPECT_EQ(run.exitStatus, kExitFailed);
        EXPECT_EQ(run.err, "");
        // Compares the whole output: a second check would add a line and change the count of 1.
        EXPECT_EQ(run.out, "camcfg-conformance: " + c.path + "\n" + c.failLine +
                               "1 checks: 0 passed, 1 failed\n");
    }
}

// The object must close right after its detail, with no errno members, unlike the report for a
// missing node. An added "errno":0 would fail the comparison.
TEST_F(NodeTest, Tool_WhenThePathIsARegularFile_ReportsNoErrnoInJson) {
    const ToolRun run = RunTool({"--json", "--device", m_file.c_str()});
    EXPECT_EQ(run.exitStatus, kExitFailed);
    // The path is inserted without JSON escaping, which works because the scratch name holds only
    // letters, digits, slashes and hyphens.
    EXPECT_EQ(run.out, "{\"device\":\"" + m_file +
                           "\"}\n"
                           "{\"check\":\"open read-write, non-blocking\",\"result\":\"fail\","
                           "\"detail\":\"" +
                           m_file +
                           " is a regular file, not a character device; the driver's node is "
                           "one (ls -l shows 'c'): check the path, and that nothing made a file "
                           "there before ueventd made the node\"}\n"
                           "{\"checks\":1,\"passed\":0,\"failed\":1}\n");
}

}  // namespace
}  // namespace camcfg::conformance
