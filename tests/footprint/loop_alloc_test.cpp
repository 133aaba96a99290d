// The request path allocates nothing of its own on the event-loop thread.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "AllocationProbe.h"
#include "LoopFixture.h"

namespace camcfg::test {
namespace {

constexpr size_t kRequests = 200;
constexpr char kLibrary[] = "libcamcfgserver.so";

using LoopAllocationTest = LoopFixture;

TEST_F(LoopAllocationTest, ServedRequestsAllocateNothingInTheLibrary) {
    // Recording would copy every call into the driver's log, on the loop thread.
    driver().setRecording(false);
    AllocationProbe::Start(loopThread());
    for (size_t i = 0; i < kRequests; ++i) {
        serve(i % 2 == 0 ? CFGREQ2DEV_KIND_CSI_PHY_STATUS : CFGREQ2DEV_KIND_CAM_STATUS,
              static_cast<uint8_t>(i));
    }
    const std::map<std::string, size_t> byObject = AllocationProbe::Stop();

    ASSERT_EQ(csiCalls(), 1 + kRequests / 2);
    ASSERT_EQ(camCalls(), kRequests / 2);
    const auto library = byObject.find(kLibrary);
    EXPECT_EQ(library == byObject.end() ? 0u : library->second, 0u)
            << "allocations by the library on the loop thread over " << kRequests << " requests";
    // The rest is the platform's: the Looper's response vector, once per poll.
    for (const auto& [object, count] : byObject) {
        std::printf("loop-thread allocations over %zu requests: %s %zu\n", kRequests,
                    object.c_str(), count);
        EXPECT_NE(object.rfind("libcamcfgserver", 0), 0u);
        EXPECT_NE(object.rfind("libfakecfgdriver", 0), 0u) << "the fake must not cost the loop";
    }
}

}  // namespace
}  // namespace camcfg::test
