// The scenarios against the host fake driver.
#include "FakeDriver.h"
#include "ScenarioFixture.h"

namespace camcfg::test {
namespace {

// The depth the test module gives each subscription, and many drivers too.
constexpr size_t kFakeQueueDepth = 8;

const DriverTarget kFake{"Fake",
                         []() -> DriverControl& { return FakeDriver(); },
                         []() -> const char* { return nullptr; },
                         kFakeQueueDepth,
                         [] { SetFakeQueueDepth(kFakeQueueDepth); },
                         false};

}  // namespace

CAMCFG_INSTANTIATE_DRIVER_SCENARIOS(Fake, kFake);
// The fake serves one process: a second process's open is not the same node.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SharedNodeScenario);

}  // namespace camcfg::test
