// How long a test waits for something the code under test does on another
// thread. Generous on purpose: a loaded machine or a sanitizer build must never
// turn a slow pass into a failure, and no test decides its outcome by the clock.
#pragma once

#include <chrono>

namespace camcfg::test {

inline constexpr std::chrono::milliseconds kWaitBound{10000};

}  // namespace camcfg::test
