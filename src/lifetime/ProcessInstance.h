// Storage for objects that stay alive until the process is gone.
//
// A function-local static would be destroyed at exit in the reverse order of
// construction, before the destructors of statics that a client built
// earlier; a client service held in such a static typically calls us from its
// destructor. So the library's process-wide objects are never destroyed.
//
// They are built with placement new in a static array of unsigned char. The
// array has static storage duration, which lasts for the whole program
// ([basic.stc.static]), and an object whose destructor is never called lives
// until its storage is released or reused ([basic.life]/1); not calling the
// destructor is allowed ([basic.life]/5). Every later call reaches the object
// through the pointer placement new returned, a scalar that nothing destroys,
// never through a member of an object whose destructor has run.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <new>

#include "CancelDeferral.h"
#include "ProcessExit.h"

// The library's own DSO handle, which the toolchain's start files define.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" __attribute__((visibility("hidden"))) void* __dso_handle;

namespace camcfg {

// An object built in place on first use and never destroyed.
template <typename T>
class ProcessStorage {
  public:
    static T& Get() {
        static T* const object = Build();
        return *object;
    }
    // Null until the first Get() has built it: for a fork handler, which
    // must not build anything.
    static T* IfBuilt() { return s_built.load(std::memory_order_acquire); }

  private:
    static T* Build() {
        T* object = ::new (static_cast<void*>(s_storage)) T();
        s_built.store(object, std::memory_order_release);
        return object;
    }

    alignas(T) static inline unsigned char s_storage[sizeof(T)];
    static inline std::atomic<T*> s_built{nullptr};
};

// A singleton in a ProcessStorage-like slot whose teardown runs where its
// destructor would (at exit, or when the library is unloaded): T::Retire()
// does it, and the object stays a live, retired instance for any call that
// comes later. T befriends ProcessInstance<T> for its constructor and Retire.
template <typename T>
class ProcessInstance {
  public:
    // Thread-safe on the first call. The teardown is registered right after
    // the construction, under the library's DSO handle as a static
    // destructor would be, and the exit marker right after it
    // (ProcessExit.h).
    static T& Get() {
        static const bool built = Build();
        static_cast<void>(built);
        return *s_instance;
    }

  private:
    // Out of line: its frame is not the request path's, which calls Get().
    [[gnu::noinline, gnu::cold]] static bool Build() {
        {
            // A constructor cancelled at its log line would leave the
            // instance half-built for the next caller.
            const DeferCancellation deferred;
            s_instance = ::new (static_cast<void*>(s_storage)) T();
        }
        abi::__cxa_atexit([](void*) { s_instance->Retire(); }, nullptr, &__dso_handle);
        WatchForProcessExit();
        return true;
    }

    alignas(T) static inline unsigned char s_storage[sizeof(T)];
    static inline T* s_instance = nullptr;
};

}  // namespace camcfg
