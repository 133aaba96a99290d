// libcamcfgserver against its baselines, in interleaved rounds.
//
// Each round runs every subject once for each measurement, so that a change in
// the machine's load during the run shifts all of them alike; every figure is
// a ratio to a baseline of the same round, reported as median, min and max
// over the rounds. The table comes last.
//
//   --camcfg_rounds=N  rounds (default 7)
//   --camcfg_short     a quick pass: few iterations, short idle period
#include <android/log.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "AllocationProbe.h"
#include "LeanDriver.h"
#include "Subjects.h"
#include "ThreadCounters.h"

namespace camcfg::bench {
namespace {

constexpr size_t kBurst = 10000;

struct Settings {
    int rounds = 7;
    int roundTrips = 400;
    int bursts = 3;
    size_t allocationRequests = 2000;
    std::chrono::milliseconds idle{3000};
};

Settings g_settings;

// Per round and subject: seconds per round trip, per burst, CPU per request.
struct Sample {
    double roundTrip = 0;
    double burst = 0;
    double cpuPerRequest = 0;
};
std::map<std::pair<int, Subject>, Sample> g_samples;

struct Spread {
    double median, min, max;
};

Spread SpreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

// The round's figure is the median round trip: a wake-up delayed by another
// process on a shared machine moves a mean, not the median.
void RoundTrip(benchmark::State& state, Subject subject, int round) {
    auto running = Start(subject);
    std::vector<double> took;
    took.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        WaitUntilAsleep();
        const auto start = std::chrono::steady_clock::now();
        ServeAndWait(1);
        const std::chrono::duration<double> once = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(once.count());
        took.push_back(once.count());
    }
    g_samples[{round, subject}].roundTrip = SpreadOf(took).median;
}

void BurstDrain(benchmark::State& state, Subject subject, int round) {
    auto running = Start(subject);
    WaitUntilAsleep();
    const uint64_t cpuBefore = ThreadCpuNanoseconds(running->thread());
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) ServeAndWait(kBurst);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double requests = static_cast<double>(state.iterations() * kBurst);
    const double cpu = static_cast<double>(ThreadCpuNanoseconds(running->thread()) - cpuBefore) * 1e-9;
    Sample& sample = g_samples[{round, subject}];
    sample.burst = took.count() / static_cast<double>(state.iterations());
    sample.cpuPerRequest = cpu / requests;
    state.counters["cpu_ns_per_request"] = cpu / requests * 1e9;
}

void PrintRatios(const char* what, double Sample::*field, const char* unit, double scale) {
    std::printf("\n%s\n", what);
    std::vector<double> library;
    for (int r = 0; r < g_settings.rounds; ++r) library.push_back(g_samples[{r, Subject::Library}].*field);
    const Spread absolute = SpreadOf(library);
    std::printf("  library (median)                         %10.3f %s\n", absolute.median * scale, unit);
    for (const Subject subject : kSubjects) {
        if (subject == Subject::Library) continue;
        std::vector<double> ratios;
        for (int r = 0; r < g_settings.rounds; ++r) {
            const double base = g_samples[{r, subject}].*field;
            ratios.push_back(base > 0 ? (g_samples[{r, Subject::Library}].*field) / base : 0);
        }
        const Spread spread = SpreadOf(ratios);
        std::printf("  library / %-16s  median %6.3f  min %6.3f  max %6.3f\n", NameOf(subject), spread.median,
                    spread.min, spread.max);
    }
}

// Allocations on the library's loop thread per request, by calling object.
std::map<std::string, size_t> CountAllocations() {
    auto running = Start(Subject::Library);
    WaitUntilAsleep();
    test::AllocationProbe::Start(running->tid());
    for (size_t i = 0; i < g_settings.allocationRequests; ++i) ServeAndWait(1);
    return test::AllocationProbe::Stop();
}

struct Idle {
    uint64_t wakeUps;
    uint64_t cpuNanoseconds;
};

Idle WatchIdle() {
    auto running = Start(Subject::Library);
    WaitUntilAsleep();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const test::ThreadCounters before = test::ThreadCounters::Of(running->tid());
    std::this_thread::sleep_for(g_settings.idle);
    const test::ThreadCounters after = test::ThreadCounters::Of(running->tid());
    return {after.contextSwitches - before.contextSwitches, after.runNanoseconds - before.runNanoseconds};
}

std::string BenchmarkName(const char* measurement, Subject subject, int round) {
    return std::string(measurement) + "/" + NameOf(subject) + "/round:" + std::to_string(round);
}

void ParseOwnFlags(int* argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp(argv[i], "--camcfg_rounds=", 16) == 0) {
            g_settings.rounds = std::max(1, std::atoi(argv[i] + 16));
        } else if (std::strcmp(argv[i], "--camcfg_short") == 0) {
            g_settings.roundTrips = 20;
            g_settings.bursts = 1;
            g_settings.allocationRequests = 100;
            g_settings.idle = std::chrono::milliseconds(200);
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
}

}  // namespace
}  // namespace camcfg::bench

int main(int argc, char** argv) {
    using namespace camcfg::bench;
    ParseOwnFlags(&argc, argv);
    __android_log_set_logger([](const __android_logger_data*, const char*) {});
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);

    for (int round = 0; round < g_settings.rounds; ++round) {
        for (const Subject subject : kSubjects) {
            benchmark::RegisterBenchmark(BenchmarkName("RoundTrip", subject, round).c_str(), RoundTrip, subject, round)
                    ->UseManualTime()
                    ->Iterations(g_settings.roundTrips)
                    ->Unit(benchmark::kMicrosecond);
        }
        for (const Subject subject : kSubjects) {
            benchmark::RegisterBenchmark(BenchmarkName("BurstDrain", subject, round).c_str(), BurstDrain, subject, round)
                    ->UseRealTime()
                    ->Iterations(g_settings.bursts)
                    ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();

    const auto allocations = CountAllocations();
    const Idle idle = WatchIdle();
    benchmark::Shutdown();

    std::printf("\n==== libcamcfgserver: %d interleaved rounds; ratios are library time / baseline time ====\n",
                g_settings.rounds);
    PrintRatios("Round trip (one CSI PHY request to a sleeping loop, until the ack):", &Sample::roundTrip, "us",
                1e6);
    PrintRatios("Burst drain (10,000 requests queued at once, until all are acked):", &Sample::burst, "ms", 1e3);
    PrintRatios("Loop-thread CPU per request (during the bursts):", &Sample::cpuPerRequest, "ns", 1e9);
    std::printf("\nHeap allocations per request on the loop thread (library, %zu requests):\n",
                g_settings.allocationRequests);
    if (allocations.count("libcamcfgserver.so") == 0) std::printf("  %-28s %8.3f\n", "libcamcfgserver.so", 0.0);
    for (const auto& [object, count] : allocations) {
        std::printf("  %-28s %8.3f\n", object.c_str(),
                    static_cast<double>(count) / static_cast<double>(g_settings.allocationRequests));
    }
    std::printf("\nIdle loop over %lld ms: %llu wake-ups, %llu ns CPU\n",
                static_cast<long long>(g_settings.idle.count()), static_cast<unsigned long long>(idle.wakeUps),
                static_cast<unsigned long long>(idle.cpuNanoseconds));
    return 0;
}
