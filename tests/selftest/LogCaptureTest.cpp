// The log capture, fed through liblog's public entry points.
#include <android/log.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ScopedThread.h"

namespace camcfg::test {
namespace {

// Makes a wait check once and return, for lines that are not expected to come.
constexpr std::chrono::milliseconds kNoWait{0};

class LogCaptureTest : public ::testing::Test {
protected:
    // The capture is one object for the whole process, so lines from earlier tests would otherwise
    // appear in the exact comparisons below.
    void SetUp() override { log().clear(); }
    static LogCapture& log() { return LogCapture::Get(); }
};

TEST_F(LogCaptureTest, KeepsPriorityTagAndFormattedTextOfEveryPriority) {
    __android_log_print(ANDROID_LOG_VERBOSE, "Tag", "%s: verbose", "Run");
    __android_log_print(ANDROID_LOG_DEBUG, "Tag", "%s enter, result = %d", "Run", -2);
    __android_log_print(ANDROID_LOG_INFO, "Tag", "%s: success open device, fd = %d", "OpenDevice", 5);
    // The write call takes finished text, so the %d has to arrive unchanged; a capture that
    // formatted it again would read an argument that does not exist.
    __android_log_write(ANDROID_LOG_ERROR, "Other", "no format here: %d");
    // Compares the whole list, so a dropped VERBOSE line, an extra line or a changed order fails
    // just as a wrong text does.
    EXPECT_EQ(log().lines(), (std::vector<LogLine>{
                                     {ANDROID_LOG_VERBOSE, "Tag", "Run: verbose"},
                                     {ANDROID_LOG_DEBUG, "Tag", "Run enter, result = -2"},
                                     {ANDROID_LOG_INFO, "Tag", "OpenDevice: success open device, fd = 5"},
                                     {ANDROID_LOG_ERROR, "Other", "no format here: %d"},
                             }));
}

TEST_F(LogCaptureTest, KeepsTrailingBlanksAndNewlines) {
    // The blank at the end belongs to the message. Trimming in the capture would make it equal to
    // a message without the blank, and tests could not tell the two apart.
    __android_log_print(ANDROID_LOG_ERROR, "Tag", "%s: failed to get real path ", "OpenDevice");
    __android_log_print(ANDROID_LOG_INFO, "Tag", "line\n");
    EXPECT_EQ(log().lines(), (std::vector<LogLine>{
                                     {ANDROID_LOG_ERROR, "Tag", "OpenDevice: failed to get real path "},
                                     {ANDROID_LOG_INFO, "Tag", "line\n"},
                             }));
}

TEST_F(LogCaptureTest, SelectsTheLinesOfOneTagAndForgetsOnClear) {
    __android_log_print(ANDROID_LOG_INFO, "A", "one");
    __android_log_print(ANDROID_LOG_INFO, "B", "two");
    __android_log_print(ANDROID_LOG_INFO, "A", "three");
    // The selected lines keep their order, and the line of tag B between them leaves no gap.
    EXPECT_EQ(log().linesOf("A"), (std::vector<LogLine>{{ANDROID_LOG_INFO, "A", "one"},
                                                         {ANDROID_LOG_INFO, "A", "three"}}));
    log().clear();
    EXPECT_TRUE(log().lines().empty());
}

TEST_F(LogCaptureTest, WaitsForALineFromAnotherThread) {
    ScopedThread writer([] { __android_log_print(ANDROID_LOG_INFO, "T", "%s: leva", "Init"); });
    // The writer may not have logged yet, so this waits up to the default bound instead of looking
    // once.
    EXPECT_TRUE(log().waitFor({ANDROID_LOG_INFO, "T", "Init: leva"}));
    writer.join();
    // Differs from the captured line in priority only, which is enough not to match. The writer
    // has been joined, so no later line could change the answer.
    EXPECT_FALSE(log().waitFor({ANDROID_LOG_ERROR, "T", "Init: leva"}, kNoWait));
}

TEST_F(LogCaptureTest, KeepsEveryLineOfConcurrentWriters) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    {
        // Declared in an inner block so that the threads are destroyed before the lines are read;
        // the exact count below relies on all writers being finished by then.
        std::vector<std::unique_ptr<ScopedThread>> writers;
        for (int t = 0; t < kThreads; ++t) {
            // The index is captured by value, because the loop variable changes while the threads
            // already started are still running.
            writers.push_back(std::make_unique<ScopedThread>([t] {
                for (int i = 0; i < kLines; ++i) __android_log_print(ANDROID_LOG_INFO, "T", "%d %d", t, i);
            }));
        }
    }
    const auto lines = log().lines();
    // 4 writers with 200 lines each give 800; a smaller number means that lines were lost between
    // threads.
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    // Each writer's own lines stay in its order.
    for (int t = 0; t < kThreads; ++t) {
        std::vector<LogLine> own;
        for (int i = 0; i < kLines; ++i) own.push_back({ANDROID_LOG_INFO, "T", std::to_string(t) + " " + std::to_string(i)});
        // Lines of other writers may stand between, so for writer 2 only "2 0", "2 1" and so on up
        // to "2 199" must follow in that order.
        EXPECT_TRUE(ContainsInOrder(lines, own));
    }
}

TEST(ContainsInOrder, AcceptsASubsequenceWithOtherLinesBetween) {
    const std::vector<LogLine> lines = {
            {ANDROID_LOG_INFO, "T", "a"}, {ANDROID_LOG_INFO, "T", "b"}, {ANDROID_LOG_INFO, "T", "c"}};
    EXPECT_TRUE(ContainsInOrder(lines, {{ANDROID_LOG_INFO, "T", "a"}, {ANDROID_LOG_INFO, "T", "c"}}));
    // An empty list of wanted lines is contained in everything.
    EXPECT_TRUE(ContainsInOrder(lines, {}));
}

TEST(ContainsInOrder, RejectsWrongOrderRepeatsAndOtherPriorities) {
    const std::vector<LogLine> lines = {{ANDROID_LOG_INFO, "T", "a"}, {ANDROID_LOG_INFO, "T", "b"}};
    // Here "b" matches the second line, and "a" is then looked for only after it, where nothing is
    // left.
    const auto reversed =
            ContainsInOrder(lines, {{ANDROID_LOG_INFO, "T", "b"}, {ANDROID_LOG_INFO, "T", "a"}});
    EXPECT_FALSE(reversed);
    // The message names the line that was not found and the one matched before it, which shows
    // where in the log the search stopped.
    EXPECT_NE(std::string(reversed.message()).find("I/T: \"a\", after I/T: \"b\""), std::string::npos)
            << reversed.message();
    // One captured line can satisfy only one wanted line, so asking for "a" twice needs two of
    // them.
    EXPECT_FALSE(ContainsInOrder(lines, {{ANDROID_LOG_INFO, "T", "a"}, {ANDROID_LOG_INFO, "T", "a"}}));
    EXPECT_FALSE(ContainsInOrder(lines, {{ANDROID_LOG_DEBUG, "T", "a"}}));
}

}  // namespace
}  // namespace camcfg::test
