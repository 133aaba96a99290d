// The library's ABI is exactly the methods of its two classes: anything more
// leaks internals into every client, anything less breaks them.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

namespace {

// Runs `nm` on the library and collects the demangled names of its defined dynamic symbols. Being
// a set, the result merges symbols that demangle alike, such as the complete and base variants of
// a constructor. It is empty when the pipe cannot be opened or nothing usable is printed.
std::set<std::string> ExportedSymbols(const std::string& library) {
    std::set<std::string> symbols;
    const std::string command = "nm -DC --defined-only '" + library + "'";
    // The deleter closes the pipe on every return path and drops the exit status of `nm`, so
    // callers have to judge success by the set's content.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return symbols;
    char line[4096];
    while (fgets(line, sizeof(line), pipe.get()) != nullptr) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        // "<address> <type> <name>"
        const size_t first = text.find(' ');
        // Only the first two blanks split the line, because a demangled name may hold more:
        // "00001a20 T CamCfgDevManager::Run() const" yields "CamCfgDevManager::Run() const". If
        // the first search fails, `first + 1` wraps to 0, and the check below still skips the
        // line.
        const size_t second = text.find(' ', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        symbols.insert(text.substr(second + 1));
    }
    return symbols;
}

// Compares in both directions, so adding, removing or re-typing an exported method means editing
// this list. Entries must match the demangler's spelling to the character, including blanks and
// "unsigned int" for a typedef of it.
TEST(ExportedSymbols, AreExactlyTheClassMethods) {
    const std::set<std::string> expected = {
            "CamCfgDevManager::CamCfgDevManager()",
            "CamCfgDevManager::~CamCfgDevManager()",
            "CamCfgDevManager::GetInstance()",
            "CamCfgDevManager::Init()",
            "CamCfgDevManager::UnInit()",
            "CamCfgDevManager::UnInitInner()",
            "CamCfgDevManager::OpenDevice()",
            "CamCfgDevManager::StartEventLoopThread()",
            "CamCfgDevManager::StopEventLoopThread()",
            "CamCfgDevManager::Run() const",
            "CamCfgDevManager::handleEvent(int, int, void*)",
            "CamCfgDevManager::OnRequest()",
            "CamCfgDevManager::GetCamStatus(unsigned int)",
            "CamCfgDevManager::ReadCamStatus(unsigned int)",
            "CamCfgDevManager::AckRequest()",
            "CamCfgDevManager::RegisterClient(_tag_qvcam_cfgreq2dev_kind, "
            "std::function<void (unsigned int)>)",
            "CamCfgDevManager::UnRegisterClient(_tag_qvcam_cfgreq2dev_kind)",
            "CameraCfgServer::CameraCfgServer()",
            "CameraCfgServer::~CameraCfgServer()",
            "CameraCfgServer::GetInstance()",
            "CameraCfgServer::Init()",
            "CameraCfgServer::UnInit()",
            "CameraCfgServer::notifyMessage(unsigned int)",
            "CameraCfgServer::RegisterCsiPhyStatusCb("
            "std::function<void (unsigned int, unsigned int)>)",
            "CameraCfgServer::NotifyDTOFMessage(unsigned int)",
            "CameraCfgServer::RegisterDTofstatusCb(std::function<void (unsigned int)>)",
            "CameraCfgServer::SetDTOStatus(unsigned int)",
            "CameraCfgServer::GetDTOStatus() const",
    };
    const std::set<std::string> exported = ExportedSymbols(CAMCFG_LIBRARY_PATH);
    // Stops here on an empty set, so that a wrong path or a missing `nm` is not reported as a long
    // list of missing methods.
    ASSERT_FALSE(exported.empty()) << "could not read the symbols of " << CAMCFG_LIBRARY_PATH;
    EXPECT_EQ(exported, expected);
}

// Searches for a substring of the demangled name, so a match counts whatever class, namespace or
// parameter list surrounds it.
TEST(ExportedSymbols, EventCallbackStaysInternal) {
    for (const std::string& symbol : ExportedSymbols(CAMCFG_LIBRARY_PATH)) {
        EXPECT_EQ(symbol.find("handleEventWarpper"), std::string::npos) << symbol;
    }
}

}  // namespace
