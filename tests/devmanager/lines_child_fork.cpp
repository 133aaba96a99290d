// fork-on-every-line: an ordinary session of a client whose log sink forks
// once inside every line of the library's two tags; the child _exit()s at
// once, the sink waits for it. The library's fork handler takes every library
// lock before the fork, so a line written under one of them never gets its
// fork: the child program hangs there.
//
// Prints, for every line, "line <n> <main|other>: <M|S> <text>" before the
// fork and "forked <n>" once its child has exited with status 0 (anything
// else: "fork <n>: ..."), and as the last thing at exit, after the library's
// teardown: "end: <lines> lines, <forks> forks".
#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "FakeDriver.h"
#include "Immortal.h"
#include "LinesChild.h"
#include "RequestEvent.h"

namespace camcfg::test::lines {
namespace {

constexpr auto kOtherKind = CFGREQ2DEV_KIND_CAM_STATUS;

std::atomic<int> g_lines{0};
std::atomic<int> g_forks{0};
// The session's process: a line that a forked child wrote would be no line of
// the session (the library's fork handler writes none).
pid_t g_session = 0;

void ForkingSink(const __android_logger_data* data, const char* message) {
    const std::string line = LibraryLine(data, message);
    if (line.empty() || ::getpid() != g_session) return;
    const int savedErrno = errno;
    const std::string n = std::to_string(g_lines.fetch_add(1));
    Print("line " + n + " " + ThreadLabel() + ": " + line);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    if (child < 0) {
        Print("fork " + n + ": failed: " + std::strerror(errno));
    } else {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            g_forks.fetch_add(1);
            Print("forked " + n);
        } else {
            Print("fork " + n + ": child wait status " + std::to_string(status));
        }
    }
    errno = savedErrno;
}

// Registered before the library's first call, so it runs after the library's
// teardown at exit.
void PrintEnd() {
    Print("end: " + std::to_string(g_lines.load()) + " lines, " + std::to_string(g_forks.load()) +
          " forks");
}

// Each callback call the session waits for, never destroyed: the library
// releases the callbacks that refer to them at exit.
Received& Call(int which) {
    static Immortal<Received> calls[4];
    return calls[which].get();
}

void Post(int32_t kind, uint8_t seed) {
    FakeDriver().postRequest(PatternedRequest(kind, seed));
}

// A CSI PHY status request, relayed to the callback that `which` records.
int CsiRequestReaches(int which) {
    Post(CFGREQ2DEV_KIND_CSI_PHY_STATUS, static_cast<uint8_t>(which));
    if (int failed = Check(Call(which).latch.wait(), "the CSI PHY status callback ran"))
        return failed;
    return Check(Call(which).value.load() == kCsiPhyStatus && FakeDriver().waitIdle(),
                 "the CSI PHY status callback got the status, the loop went idle");
}

int Session() {
    Manager();
    Server().RegisterCsiPhyStatusCb([](uint32_t status, uint32_t) { Call(0).take(status); });
    if (Server().Init() != 0 || !FakeDriver().waitIdle()) return kNotServing;
    if (int failed = CsiRequestReaches(0)) return failed;

    Manager().RegisterClient(kOtherKind, [](uint32_t status) { Call(1).take(status); });
    Post(kOtherKind, 1);
    if (int failed = Check(Call(1).latch.wait() && Call(1).value.load() == kCamStatus,
                           "the 0x1002 client got the status"))
        return failed;
    Manager().UnRegisterClient(kOtherKind);

    std::atomic<uint32_t> first{0};
    std::atomic<uint32_t> second{0};
    Server().RegisterDTofstatusCb([&first](uint32_t message) { first.store(message); });
    Server().NotifyDTOFMessage(5);
    // The replacement: returns once the first callable is gone.
    Server().RegisterDTofstatusCb([&second](uint32_t message) { second.store(message); });
    Server().NotifyDTOFMessage(6);
    Server().RegisterDTofstatusCb([](uint32_t) {});
    if (int failed = Check(first.load() == 5 && second.load() == 6,
                           "each DTOF message reached the callback set then"))
        return failed;

    Server().RegisterCsiPhyStatusCb([](uint32_t status, uint32_t) { Call(2).take(status); });
    if (int failed = CsiRequestReaches(2)) return failed;

    Server().SetDTOStatus(2);
    Server().SetDTOStatus(9);  // out of range: reported and stored
    if (int failed = Check(Server().GetDTOStatus() == 9, "GetDTOStatus returned the last store"))
        return failed;

    // The server's relay is registered: "no need to uninit CamCfgDevManager".
    Manager().UnInit();
    Server().UnInit();
    if (int failed = Check(!FakeDriver().isOpen(), "the server's UnInit closed the device"))
        return failed;
    if (!StartServing()) return kNotServing;
    Manager().UnInit();
    // Serving again as main returns: the destructor tears it down at exit.
    if (!StartServing()) return kNotServing;
    return 0;
}

}  // namespace

int ForkOnEveryLine() {
    g_session = ::getpid();
    std::atexit(PrintEnd);
    __android_log_set_logger(ForkingSink);
    return Session();
}

}  // namespace camcfg::test::lines
