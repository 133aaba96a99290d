// Registrations from inside the lines of a registration or of UnInit: the
// main thread makes the case's call, and inside the case's line (the first
// one on the main thread) the sink registers a client of its own. Then the
// manager serves one request of each kind.
//
// Prints the main thread's lines of the registry and of UnInit ("M <text>"),
// and for each kind what its request reached: "0x1002 callback: <status>"
// or "0x1004: no client" (likewise for 0x1004).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "FakeDriver.h"
#include "Immortal.h"
#include "LinesChild.h"
#include "RequestEvent.h"

namespace camcfg::test::lines {
namespace {

constexpr auto kCam = CFGREQ2DEV_KIND_CAM_STATUS;
constexpr auto kCsi = CFGREQ2DEV_KIND_CSI_PHY_STATUS;

Received& CallOf(_tag_qvcam_cfgreq2dev_kind kind) {
    static Immortal<Received> calls[2];
    return calls[kind == kCam ? 0 : 1].get();
}

void Register(_tag_qvcam_cfgreq2dev_kind kind) {
    Manager().RegisterClient(kind, [kind](uint32_t status) { CallOf(kind).take(status); });
}

struct RegistryCase {
    const char* name;
    // The main thread's line inside which the sink acts.
    const char* line;
    // What the main thread does to write it.
    void (*call)();
    // The kind the sink registers there.
    _tag_qvcam_cfgreq2dev_kind registered;
};

const RegistryCase kCases[] = {
    {"register-in-register-enter", "RegisterClient: enter", [] { Register(kCsi); }, kCam},
    {"register-in-register-leav", "RegisterClient: leav", [] { Register(kCsi); }, kCam},
    // Neither kind is registered when the removal comes.
    {"register-in-unregister-enter", "UnRegisterClient: enter",
     [] { Manager().UnRegisterClient(kCsi); }, kCam},
    {"register-in-unregister-leav", "UnRegisterClient: leav",
     [] { Manager().UnRegisterClient(kCsi); }, kCam},
    // A client is registered, so UnInit leaves the manager serving.
    {"register-in-no-need-to-uninit", "no need to uninit CamCfgDevManager",
     [] {
         static_cast<void>(Manager().Init());
         Register(kCsi);
         Manager().UnInit();
     },
     kCam},
};

const RegistryCase* g_case = nullptr;
std::atomic<bool> g_acted{false};

bool IsPrinted(const std::string& text) {
    for (const char* prefix :
         {"RegisterClient: ", "UnRegisterClient: ", "UnInit: ", "no need to uninit"}) {
        if (text.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

void RegisteringSink(const __android_logger_data* data, const char* message) {
    if (!OnMainThread() || data->tag == nullptr || message == nullptr ||
        std::strcmp(data->tag, "CamCfgDevManager") != 0 || !IsPrinted(message))
        return;
    Print(std::string("M ") + message);
    if (std::strcmp(message, g_case->line) == 0 && !g_acted.exchange(true))
        Register(g_case->registered);
}

// One request of `kind`; prints what it reached.
int Serve(_tag_qvcam_cfgreq2dev_kind kind, uint8_t seed) {
    FakeDriver().postRequest(PatternedRequest(kind, seed));
    // Idle again only once the callback, if any, has returned.
    if (int failed = Check(FakeDriver().waitIdle(), "the loop went idle after the request"))
        return failed;
    char name[8];
    std::snprintf(name, sizeof(name), "0x%x", static_cast<unsigned>(kind));
    const Received& call = CallOf(kind);
    Print(call.ran.load() ? std::string(name) + " callback: " + std::to_string(call.value.load())
                          : std::string(name) + ": no client");
    return 0;
}

}  // namespace

int RegistrationInALine(const std::string& name) {
    for (const RegistryCase& c : kCases) {
        if (name != c.name) continue;
        g_case = &c;
        __android_log_set_logger(RegisteringSink);
        c.call();
        if (!StartServing()) return kNotServing;
        if (int failed = Serve(kCam, 1)) return failed;
        return Serve(kCsi, 2);
    }
    return kBadUsage;
}

}  // namespace camcfg::test::lines
