/*
 * Replaces the program's allocation functions with versions that note their return address and
 * leave the work to glibc's __libc_ functions. Start clears the count before it names the thread
 * to watch, Note then stores one caller per allocation of that thread, and Stop maps the addresses
 * to object names. The state is global, so one measurement runs at a time, and the watched thread
 * should be idle when Stop is called.
 */
#include "AllocationProbe.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* pointer, size_t size);
extern "C" void __libc_free(void* pointer);

namespace camcfg::test {
namespace {

constexpr size_t kMaxRecorded = 4096;

std::atomic<pid_t> g_thread{0};
std::atomic<size_t> g_count{0};
// The caller of each allocation; classified after Stop(), since dladdr is no
// place for the allocator itself.
void* g_callers[kMaxRecorded];

inline void Note(void* caller) {
    const pid_t thread = g_thread.load(std::memory_order_relaxed);
    // Thread id 0 means that nothing is being counted, and testing it first spares other times the
    // gettid call.
    if (thread == 0 || ::gettid() != thread) return;
    // The count goes on past the end of the array so that Stop can report the excess. Only the
    // watched thread gets here, so each slot has one writer.
    const size_t slot = g_count.fetch_add(1, std::memory_order_relaxed);
    if (slot < kMaxRecorded) g_callers[slot] = caller;
}

void* New(size_t size, void* caller) {
    Note(caller);
    // operator new must not return null, which malloc may do for size 0, hence the 1.
    void* pointer = __libc_malloc(size == 0 ? 1 : size);
    if (pointer == nullptr) std::abort();
    return pointer;
}

}  // namespace

void AllocationProbe::Start(pid_t tid) {
    g_count.store(0);
    g_thread.store(tid);
}

std::map<std::string, size_t> AllocationProbe::Stop() {
    // Counting ends before the map is built, because filling it allocates.
    g_thread.store(0);
    std::map<std::string, size_t> byObject;
    const size_t count = g_count.load();
    for (size_t i = 0; i < count && i < kMaxRecorded; ++i) {
        Dl_info info{};
        const char* name = "?";
        if (dladdr(g_callers[i], &info) != 0 && info.dli_fname != nullptr) {
            const char* slash = std::strrchr(info.dli_fname, '/');
            name = slash != nullptr ? slash + 1 : info.dli_fname;
        }
        ++byObject[name];
    }
    // With 5000 allocations, 4096 are classified and 904 are listed here.
    if (count > kMaxRecorded) byObject["(not recorded)"] += count - kMaxRecorded;
    return byObject;
}

}  // namespace camcfg::test

using camcfg::test::New;
using camcfg::test::Note;

extern "C" {

void* malloc(size_t size) {
    Note(__builtin_return_address(0));
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    Note(__builtin_return_address(0));
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
    Note(__builtin_return_address(0));
    return __libc_realloc(pointer, size);
}

void free(void* pointer) {
    __libc_free(pointer);
}

}  // extern "C"

// operator new is the caller that matters for C++ code: the default one would
// show up as libstdc++ calling malloc.
void* operator new(size_t size) {
    // The address is taken here because inside New it would point into this program. New calls
    // __libc_malloc directly, so the allocation is not noted a second time by malloc.
    return New(size, __builtin_return_address(0));
}
void* operator new[](size_t size) {
    return New(size, __builtin_return_address(0));
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    Note(__builtin_return_address(0));
    return __libc_malloc(size == 0 ? 1 : size);
}
void operator delete(void* pointer) noexcept {
    __libc_free(pointer);
}
void operator delete[](void* pointer) noexcept {
    __libc_free(pointer);
}
void operator delete(void* pointer, size_t) noexcept {
    __libc_free(pointer);
}
void operator delete[](void* pointer, size_t) noexcept {
    __libc_free(pointer);
}
