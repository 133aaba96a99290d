// The driver scenarios against the cfgdev-test kernel module, in a guest that
// has loaded it (tools/kernel-tier.sh).
#include "KernelDriver.h"
#include "ScenarioFixture.h"

namespace camcfg::test {
namespace {

// The module's default; the tier loads it with this depth.
constexpr size_t kModuleQueueDepth = 8;

const char* ModuleMissing() {
    return KernelDriver::Get().available()
                   ? nullptr
                   : "the cfgdev-test module is not loaded (no /sys/kernel/debug/cfgdev-test); "
                     "run the tests in the guest: bash tools/kernel-tier.sh";
}

// The event id that the request paths use for an event that is no request.
constexpr uint32_t kStrayId = 1;

const DriverTarget kModule{"Module",
                           []() -> DriverControl& { return KernelDriver::Get(); },
                           ModuleMissing,
                           kModuleQueueDepth,
                           [] { KernelDriver::Get().setStrayId(kStrayId); },
                           true};

}  // namespace

CAMCFG_INSTANTIATE_DRIVER_SCENARIOS(Module, kModule);
INSTANTIATE_TEST_SUITE_P(Module, SharedNodeScenario, ::testing::Values(kModule),
                         [](const auto&) { return std::string("OnModule"); });

}  // namespace camcfg::test
