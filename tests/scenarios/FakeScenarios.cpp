// The scenarios against the host fake driver.
#include "FakeDriver.h"
#include "ScenarioFixture.h"

namespace camcfg::test {
namespace {

const DriverTarget kFake{
        "Fake", []() -> DriverControl& { return FakeDriver(); }, []() -> const char* { return nullptr; },
        std::nullopt, nullptr};

}  // namespace

CAMCFG_INSTANTIATE_DRIVER_SCENARIOS(Fake, kFake);
// The fake serves one process: a second process's open is not the same node.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SharedNodeScenario);

}  // namespace camcfg::test
