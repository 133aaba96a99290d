#include "ProcessExit.h"

#include <cxxabi.h>
#include <semaphore.h>

#include <memory>

namespace camcfg {
namespace {

sem_t& ExitMark() {
    // Never freed: the C library's exit list points at it, perhaps after the
    // library that made it has been unloaded.
    static sem_t* const mark = [] {
        sem_t* made = std::make_unique<sem_t>().release();
        sem_init(made, 0, 0);
        return made;
    }();
    return *mark;
}

}  // namespace

void WatchForProcessExit() {
    // sem_post returns an int the C library's exit handler ignores; through
    // void (*)() the cast is one the compilers accept between function types.
    const auto post = reinterpret_cast<void (*)(void*)>(reinterpret_cast<void (*)()>(&sem_post));
    abi::__cxa_atexit(post, &ExitMark(), &ExitMark());
}

bool ProcessExiting() {
    int posted = 0;
    sem_getvalue(&ExitMark(), &posted);
    return posted > 0;
}

}  // namespace camcfg
