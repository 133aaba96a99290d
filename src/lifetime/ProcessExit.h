// Whether the process is inside exit(), as against the library being unloaded.
//
// Both run the singletons' teardown where their destructors would run: it is
// a handler registered with __cxa_atexit under the library's DSO handle, which
// exit() runs and dlclose() runs too. The two differ in what the teardown may
// wait for. At unload the library's code is about to be unmapped, so the
// event loop and every callback still running must have left it first. At
// exit the process ends whatever the other threads do, and a wait for a
// callback that waits for the exiting thread would never end.
//
// exit() runs every handler; dlclose() runs those registered under the DSO
// handle of the library it unloads. The marker is a handler registered under
// a handle that no library has (the address of its own semaphore), right
// after the teardown (handlers run in the reverse order), so at exit it has
// run when the teardown starts, and at unload it does not run. It must stay
// valid after the library is unloaded, so it is a C library function,
// sem_post, on a semaphore that is never freed. (Not under no handle at all:
// ThreadSanitizer takes such a handler for an atexit() one and calls it
// without its argument.)
#pragma once

namespace camcfg {

// Registers the marker; called right after a teardown was registered.
void WatchForProcessExit();

// True once exit() has begun.
bool ProcessExiting();

}  // namespace camcfg
