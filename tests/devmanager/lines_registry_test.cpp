// Registrations from inside the lines of a registration or of UnInit
// (lines_child's registration cases). A line written under the registry lock
// makes the sink's registration hang, and the case fails on the time limit.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LinesRun.h"

namespace camcfg::test::lines {
namespace {

struct RegistryCase {
    const char* name;
    const char* scenario;
    // The main thread's lines of the registry and of UnInit, then what a
    // request of each kind reached.
    std::vector<std::string> printed;
    friend void PrintTo(const RegistryCase& c, std::ostream* os) { *os << c.name; }
};

// In each, the sink registers a client of 0x1002 inside the line named.
const RegistryCase kCases[] = {
    // The registration of 0x1004 goes on after its enter line.
    {"InRegisterClientEnter",
     "register-in-register-enter",
     {"M RegisterClient: enter", "M RegisterClient: enter", "M RegisterClient: leav",
      "M RegisterClient: leav", "0x1002 callback: 3", "0x1004 callback: 2"}},
    {"InRegisterClientLeav",
     "register-in-register-leav",
     {"M RegisterClient: enter", "M RegisterClient: leav", "M RegisterClient: enter",
      "M RegisterClient: leav", "0x1002 callback: 3", "0x1004 callback: 2"}},
    // The removal of 0x1004, never registered, removes nothing.
    {"InUnRegisterClientEnter",
     "register-in-unregister-enter",
     {"M UnRegisterClient: enter", "M RegisterClient: enter", "M RegisterClient: leav",
      "M UnRegisterClient: leav", "0x1002 callback: 3", "0x1004: no client"}},
    {"InUnRegisterClientLeav",
     "register-in-unregister-leav",
     {"M UnRegisterClient: enter", "M UnRegisterClient: leav", "M RegisterClient: enter",
      "M RegisterClient: leav", "0x1002 callback: 3", "0x1004: no client"}},
    // A client of 0x1004 is registered, so UnInit leaves the manager serving.
    {"InUnInitsNoNeedToUninit",
     "register-in-no-need-to-uninit",
     {"M RegisterClient: enter", "M RegisterClient: leav", "M UnInit: enter",
      "M no need to uninit CamCfgDevManager", "M RegisterClient: enter", "M RegisterClient: leav",
      "0x1002 callback: 3", "0x1004 callback: 2"}},
};

class LinesRegistryTest : public ::testing::TestWithParam<RegistryCase> {};

TEST_P(LinesRegistryTest, TheSinksRegistrationReturnsAndServes) {
    const ProgramRun run = RunLinesChild(GetParam().scenario);
    ASSERT_TRUE(run.ended) << "hung; it printed:" << Printed(run.lines);
    EXPECT_EQ(run.exitCode, 0) << Printed(run.lines);
    EXPECT_EQ(run.lines, GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(Lines, LinesRegistryTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace camcfg::test::lines
