// The DTOF status that clients set and read. The relay of DTOF messages is
// covered with the CSI PHY status relay in server_callback_test.cpp.
#include "ServerFixture.h"

namespace camcfg::test {
namespace {

// Checks the stored DTOF status: which values are reported as invalid, how each is traced, and
// that storing happens either way. The table pairs every status with its validity and its signed
// text, and one body derives the expected log lines from them. The remaining tests show that the
// status and its callback are independent of the manager, the device, Init() and UnInit().
struct DtofStatusCase {
    const char* name;
    uint32_t status;
    bool valid;
    const char* traced;  // as the "%d" trace prints it

    friend void PrintTo(const DtofStatusCase& c, std::ostream* os) { *os << c.name; }
};

const DtofStatusCase kDtofStatusCases[] = {
        {"One", 1, true, "1"},
        {"Two", 2, true, "2"},
        {"Three", 3, true, "3"},
        {"Zero", 0, false, "0"},
        {"Four", 4, false, "4"},
        {"LargestSigned", 0x7FFFFFFFu, false, "2147483647"},
        {"SignBit", 0x80000000u, false, "-2147483648"},
        {"AllOnes", 0xFFFFFFFFu, false, "-1"},
};

class SetDtofStatusTest : public ServerTest, public ::testing::WithParamInterface<DtofStatusCase> {};

TEST_P(SetDtofStatusTest, StoresAndTracesTheValueReportingOutOfRangeOnes) {
    const DtofStatusCase& c = GetParam();
    // Start from a value that differs from every case.
    server().SetDTOStatus(c.status == 2 ? 1 : 2);
    log().clear();

    server().SetDTOStatus(c.status);

    // The error line is inserted between the two traces and replaces neither. An out-of-range
    // status such as 4 is therefore reported, still traced as current, and returned by
    // GetDTOStatus() below.
    std::vector<LogLine> expected = {ServerInfo("SetDTOStatus: enter, line: 101")};
    if (!c.valid) expected.push_back(ServerError("SetDTOStatus: invalid input params"));
    expected.push_back(ServerInfo(std::string("SetDTOStatus: cur dtof status ") + c.traced));
    EXPECT_EQ(ServerLines(), expected);
    EXPECT_EQ(server().GetDTOStatus(), c.status);
    EXPECT_EQ(ServerLines(), expected) << "GetDTOStatus() logged";
}

INSTANTIATE_TEST_SUITE_P(Statuses, SetDtofStatusTest, ::testing::ValuesIn(kDtofStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, TheDtofOperationsLeaveTheManagerAndTheDeviceAlone) {
    InitServer();
    // The event loop may still be making driver calls after Init(), and one landing after the
    // count was taken would look like a call from a DTOF operation.
    ASSERT_TRUE(driver().waitIdle());
    const size_t callsBefore = driver().calls().size();
    log().clear();

    server().SetDTOStatus(2);
    server().NotifyDTOFMessage(2);
    EXPECT_EQ(server().GetDTOStatus(), 2u);

    EXPECT_EQ(driver().calls().size(), callsBefore);
    // LibraryLines() also holds the manager's lines, so the two lists are equal only when the
    // manager wrote nothing.
    EXPECT_EQ(LibraryLines(), ServerLines()) << "the manager was called";
}

TEST_F(ServerTest, InitAndUnInitKeepTheDtofStatusAndCallback) {
    const auto probe = Probe::Make();
    kDtofSlot.registerProbe(probe);
    server().SetDTOStatus(3);

    // UnInit() is tried both before any Init() and after one, since the two take different paths
    // through the manager.
    server().UnInit();
    EXPECT_EQ(server().GetDTOStatus(), 3u) << "UnInit() without Init()";
    InitServer();
    EXPECT_EQ(server().GetDTOStatus(), 3u) << "Init()";
    server().UnInit();
    EXPECT_EQ(server().GetDTOStatus(), 3u) << "UnInit()";

    server().NotifyDTOFMessage(0x55);
    EXPECT_EQ(probe->argLists(), (std::vector<std::vector<uint32_t>>{{0x55}}));
    EXPECT_EQ(probe->live(), 1);
}

}  // namespace
}  // namespace camcfg::test
