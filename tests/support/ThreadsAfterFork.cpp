// Linked into the test programs whose children of fork() start threads of
// their own (a child forked while the event loop runs, say), which
// ThreadSanitizer refuses by default in a child of a multi-threaded process.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0";
}
#endif
#endif
