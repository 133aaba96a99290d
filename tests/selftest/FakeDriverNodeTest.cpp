// The fake's node and descriptor: resolving, opening, closing, and leaving
// everything that is not the device to the C library.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "FakeDriverFixture.h"

// Declared by glibc only when fortification is on, which these tests call
// directly to reach every entry point the library may be compiled to use.
extern "C" char* __realpath_chk(const char* path, char* resolved, size_t resolvedLength) __THROW;
// Takes no mode, so glibc accepts it only for flags without O_CREAT or O_TMPFILE and aborts the
// program on either of them.
extern "C" int __open_2(const char* path, int flags);
extern "C" int __open64_2(const char* path, int flags);

namespace camcfg::test {
namespace {

using NodeTest = FakeDriverTest;

// On the usual Linux ABIs this is 0x2 | 0x800 = 0x802, the number the open test compares with.
constexpr int kLibraryFlags = O_RDWR | O_NONBLOCK;

TEST_F(NodeTest, ResolvingTheNodeIsRecordedWithThePathWrittenBack) {
    char resolved[PATH_MAX];
    // Filled with a non-zero byte so that the string comparison below passes only if the
    // terminator was written along with the path.
    std::memset(resolved, 'x', sizeof(resolved));
    ASSERT_EQ(::realpath(kCfgDevNode, resolved), resolved);
    EXPECT_STREQ(resolved, kCfgDevNode);

    const auto calls = driver().calls();
    // The record is checked from both ends: the path asked for and the path answered are kept
    // separately, and success is result 0 with error 0 although realpath itself returns a pointer.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, CallKind::Resolve);
    EXPECT_EQ(calls[0].pathText(), kCfgDevNode);
    EXPECT_EQ(calls[0].resolvedText(), kCfgDevNode);
    EXPECT_EQ(calls[0].result, 0);
    EXPECT_EQ(calls[0].error, 0);
}

TEST_F(NodeTest, ResolvingWithoutBufferAllocatesTheResult) {
    // With a null buffer realpath returns memory from malloc, which the caller owns and has to
    // free.
    char* resolved = ::realpath(kCfgDevNode, nullptr);
    ASSERT_NE(resolved, nullptr);
    EXPECT_STREQ(resolved, kCfgDevNode);
    ::free(resolved);
}

TEST_F(NodeTest, OpenRecordsPathFlagsAndModeAndHandsOutANonBlockingDescriptor) {
    UniqueFd fd = OpenDevice(kLibraryFlags);
    ASSERT_TRUE(fd.valid());
    EXPECT_TRUE(driver().isOpen());

    const auto opens = driver().callsOf(CallKind::Open);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].pathText(), kCfgDevNode);
    // Written as a number, not as kLibraryFlags, so that a change to the constant or a flag added
    // on the way to the driver shows up here.
    EXPECT_EQ(opens[0].flags, 0x802);
    EXPECT_EQ(opens[0].mode, 0u);
    // For an open, the result and the fd field both carry the new descriptor, so later records can
    // be matched to it by fd.
    EXPECT_EQ(opens[0].result, fd.get());
    EXPECT_EQ(opens[0].fd, fd.get());

    // Asks the kernel about the descriptor itself; the recorded flags alone would not prove that a
    // read on it cannot block.
    EXPECT_NE(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    // The library asks for no close-on-exec, and gets none.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(NodeTest, CloseOnExecIsGivenWhenAskedFor) {
    UniqueFd fd(::open(kCfgDevNode, kLibraryFlags | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // Together with the test above this shows that close-on-exec follows the caller's flag and is
    // neither forced on nor dropped.
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(NodeTest, CloseIsRecordedAndEndsTheDescriptor) {
    UniqueFd fd = OpenDevice();
    ASSERT_TRUE(fd.valid());
    // Saved first, because after reset() the wrapper no longer holds the number that the record is
    // compared with.
    const int number = fd.get();
    fd.reset();

    EXPECT_FALSE(driver().isOpen());
    const auto closes = driver().callsOf(CallKind::Close);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].fd, number);
    EXPECT_EQ(closes[0].result, 0);
    // The leading Resolve comes from OpenDevice, which resolves the node before opening it.
    EXPECT_EQ(driver().callSequence(),
              (std::vector<CallKey>{{CallKind::Resolve}, {CallKind::Open}, {CallKind::Close}}));
    // The number is the kernel's again: closing it once more is an ordinary EBADF.
    EXPECT_EQ(Checked([&] { return ::close(number); }), (CallResult{-1, EBADF}));
    // Still one: the failed second close is not counted as the device's, because the fake gave up
    // the number at the first.
    EXPECT_EQ(driver().callsOf(CallKind::Close).size(), 1u);
}

// The device has one opener at a time. The first descriptor has to stay in scope until the second
// open has been tried, or that open would succeed.
TEST_F(NodeTest, ASecondOpenIsRefusedWhileTheFirstIsOpen) {
    UniqueFd first = OpenDevice();
    ASSERT_TRUE(first.valid());
    EXPECT_EQ(Checked([] { return ::open(kCfgDevNode, kLibraryFlags); }), (CallResult{-1, EBUSY}));
    // The refused attempt is recorded too, as the last Open after the successful one.
    EXPECT_EQ(driver().callsOf(CallKind::Open).back().error, EBUSY);
}

// Every entry point through which a compiler may route the library's calls.
struct EntryPoint {
    const char* name;
    int (*open)(const char* path, int flags);
    // Has realpath's contract: it returns the buffer on success and null on failure.
    char* (*resolve)(const char* path, char* resolved);

    // Found by gtest through argument-dependent lookup; without it a failing case would be printed
    // as raw bytes.
    friend void PrintTo(const EntryPoint& c, std::ostream* os) { *os << c.name; }
};

// Each row pairs one way to open with one way to resolve. The lambdas capture nothing, which is
// what lets them convert to plain function pointers. The checked realpath is told PATH_MAX, so the
// buffer handed to it must be at least that long.
const EntryPoint kEntryPoints[] = {
        {"open_realpath", [](const char* p, int f) { return ::open(p, f); },
         [](const char* p, char* r) { return ::realpath(p, r); }},
        {"open64_realpathchk", [](const char* p, int f) { return ::open64(p, f); },
         [](const char* p, char* r) { return __realpath_chk(p, r, PATH_MAX); }},
        {"open2", [](const char* p, int f) { return __open_2(p, f); },
         [](const char* p, char* r) { return ::realpath(p, r); }},
        {"open64_2", [](const char* p, int f) { return __open64_2(p, f); },
         [](const char* p, char* r) { return ::realpath(p, r); }},
};

class EntryPointTest : public FakeDriverTest, public ::testing::WithParamInterface<EntryPoint> {};

TEST_P(EntryPointTest, ReachesTheDevice) {
    char resolved[PATH_MAX] = {};
    ASSERT_NE(GetParam().resolve(kCfgDevNode, resolved), nullptr);
    // Opens what was resolved instead of the constant, so a row passes only if its two halves work
    // one after the other.
    UniqueFd fd(GetParam().open(resolved, kLibraryFlags));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(driver().callSequence(), (std::vector<CallKey>{{CallKind::Resolve}, {CallKind::Open}}));
    EXPECT_EQ(driver().callsOf(CallKind::Open)[0].flags, kLibraryFlags);
}

// gtest takes the row's name as the test name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Interposer, EntryPointTest, ::testing::ValuesIn(kEntryPoints),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NodeTest, AnAbsentNodeNeitherResolvesNorOpens) {
    driver().removeNode();
    char resolved[PATH_MAX] = {};
    // Cleared so that the ENOENT below can only have been set by this realpath call.
    errno = 0;
    EXPECT_EQ(::realpath(kCfgDevNode, resolved), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Checked([] { return ::open(kCfgDevNode, kLibraryFlags); }), (CallResult{-1, ENOENT}));

    const auto calls = driver().calls();
    // Failed calls leave records as well, with result -1 and the errno the caller saw.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, CallKind::Resolve);
    EXPECT_EQ(calls[0].result, -1);
    EXPECT_EQ(calls[0].error, ENOENT);
    EXPECT_EQ(calls[1].kind, CallKind::Open);
    EXPECT_EQ(calls[1].error, ENOENT);
    EXPECT_FALSE(driver().isOpen());
}

// After linking, the device answers under two names: the node resolves to the target, and opening
// the target gives the device. The record keeps the path as it was passed, so the Open shows the
// target and not the node.
TEST_F(NodeTest, ALinkedNodeResolvesToItsTargetWhichOpensAsTheDevice) {
    ASSERT_TRUE(driver().linkNode("/dev/cfghub0"));
    char resolved[PATH_MAX] = {};
    ASSERT_NE(::realpath(kCfgDevNode, resolved), nullptr);
    EXPECT_STREQ(resolved, "/dev/cfghub0");

    UniqueFd fd(::open(resolved, kLibraryFlags));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(driver().callsOf(CallKind::Resolve)[0].resolvedText(), "/dev/cfghub0");
    EXPECT_EQ(driver().callsOf(CallKind::Open)[0].pathText(), "/dev/cfghub0");
}

TEST_F(NodeTest, RestoringTheNodeUndoesTheLink) {
    ASSERT_TRUE(driver().linkNode("/dev/cfghub0"));
    driver().restoreNode();
    char resolved[PATH_MAX] = {};
    ASSERT_NE(::realpath(kCfgDevNode, resolved), nullptr);
    EXPECT_STREQ(resolved, kCfgDevNode);
    // No longer the device's: the C library answers for it.
    EXPECT_EQ(Checked([] { return ::open("/dev/cfghub0", kLibraryFlags); }).value, -1);
    // The open above failed outside the fake, so it left no record; only its return value is
    // checked, since the errno is the C library's.
    EXPECT_EQ(driver().callsOf(CallKind::Open).size(), 0u);
}

TEST_F(NodeTest, ALinkTargetTooLongToRecordIsRefused) {
    // A length equal to the limit is already too long, as a stored path also needs its terminator.
    // A refused link, too long or empty, leaves the node resolving to itself.
    EXPECT_FALSE(driver().linkNode(std::string(kRecordedPathMax, 'a')));
    EXPECT_FALSE(driver().linkNode(""));
    char resolved[PATH_MAX] = {};
    ASSERT_NE(::realpath(kCfgDevNode, resolved), nullptr);
    EXPECT_STREQ(resolved, kCfgDevNode);
}

TEST_F(NodeTest, OtherPathsAndDescriptorsGoToTheCLibraryUnrecorded) {
    char resolved[PATH_MAX] = {};
    // The detour through ".." shows that the C library did the resolving, since the answer differs
    // from the input.
    ASSERT_NE(::realpath("/dev/../dev/null", resolved), nullptr);
    EXPECT_STREQ(resolved, "/dev/null");

    UniqueFd null(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(null.valid());
    int pending = -1;
    EXPECT_EQ(Ioctl(null.get(), FIONREAD, &pending).error, ENOTTY);
    // Closed before the checks below, so that the close is also covered by the claim that nothing
    // was recorded.
    null.reset();

    EXPECT_TRUE(driver().calls().empty());
    EXPECT_EQ(driver().requestCount(FIONREAD), 0u);
}

}  // namespace
}  // namespace camcfg::test
