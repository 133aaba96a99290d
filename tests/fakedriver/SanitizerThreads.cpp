// ThreadSanitizer starts a helper thread of its own on the first
// pthread_create() of the process, through the same pthread_create() that the
// ThreadCreation fault refuses. Started now, before any test can arm the fault,
// it is neither refused nor counted as a refusal of the library's thread.
#include <pthread.h>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CAMCFG_FAKE_UNDER_TSAN 1
#endif
#endif

#if defined(CAMCFG_FAKE_UNDER_TSAN)
namespace {

__attribute__((constructor)) void StartSanitizerThreads() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
        pthread_join(thread, nullptr);
    }
}

}  // namespace
#endif
