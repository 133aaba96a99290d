// Where the time of one log line goes, on a line shaped like the library's
// ("%s: camStatus: %d", INFO, tag "CamCfgDevManager"), with the discarding
// logger in place.
#include <android/log.h>

#include <cstdarg>
#include <cstdio>

#include <benchmark/benchmark.h>

namespace {

constexpr char kTag[] = "CamCfgDevManager";
constexpr char kFormat[] = "%s: camStatus: %d";

// The whole line, as the library writes it.
void LinePrinted(benchmark::State& state) {
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    int value = 0;
    for (auto _ : state) __android_log_print(ANDROID_LOG_INFO, kTag, kFormat, "GetCamStatus", ++value);
}

// The same line refused by the minimum priority.
void LineRefused(benchmark::State& state) {
    __android_log_set_minimum_priority(ANDROID_LOG_SILENT);
    int value = 0;
    for (auto _ : state) __android_log_print(ANDROID_LOG_INFO, kTag, kFormat, "GetCamStatus", ++value);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

// The priority check alone, which liblog makes before it formats.
void LoggableCheck(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(__android_log_is_loggable(ANDROID_LOG_INFO, kTag, ANDROID_LOG_VERBOSE));
}

// The formatting alone, into liblog's 1024-byte buffer.
void Formatting(benchmark::State& state) {
    char buffer[1024];
    int value = 0;
    for (auto _ : state) {
        std::snprintf(buffer, sizeof(buffer), kFormat, "GetCamStatus", ++value);
        benchmark::DoNotOptimize(buffer);
    }
}

// liblog without the formatting: a preformatted line.
void PreformattedWrite(benchmark::State& state) {
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    for (auto _ : state) __android_log_write(ANDROID_LOG_INFO, kTag, "GetCamStatus: camStatus: 7");
}

}  // namespace

BENCHMARK(LinePrinted);
BENCHMARK(LineRefused);
BENCHMARK(LoggableCheck);
BENCHMARK(Formatting);
BENCHMARK(PreformattedWrite);
