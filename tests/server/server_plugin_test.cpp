// The server keeps its callbacks until the process ends, and nothing clears
// them: a module that sets one must stay mapped after dlclose, or the next
// notification jumps into unmapped code. Loaded with RTLD_NODELETE it does.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>

#include "ServerFixture.h"

namespace camcfg::test {
namespace {

using PluginStart = void (*)(std::atomic<uint32_t>*);

TEST_F(ServerTest, ACallbackOfAModuleLoadedWithNoDeleteOutlivesDlclose) {
    void* plugin = ::dlopen(CAMCFG_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(plugin, nullptr) << ::dlerror();
    auto start = reinterpret_cast<PluginStart>(::dlsym(plugin, "camcfg_plugin_start"));
    ASSERT_NE(start, nullptr) << ::dlerror();
    std::atomic<uint32_t> received{0};
    start(&received);
    ASSERT_EQ(::dlclose(plugin), 0);

    // Still mapped: the callback's code is there to run.
    void* again = ::dlopen(CAMCFG_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(again, nullptr) << "the module was unmapped by dlclose";
    if (again != nullptr) ::dlclose(again);
    server().NotifyDTOFMessage(0x5a);
    EXPECT_EQ(received.load(), 0x5au);
}

}  // namespace
}  // namespace camcfg::test
