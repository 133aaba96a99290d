// libcamcfgserver against its baselines, in interleaved rounds.
//
// Each round runs every subject once for each measurement, in an order rotated
// by one subject each round, so that a change in the machine's load during the
// run shifts all of them alike and charges no subject always first or last;
// every figure is a ratio to a baseline of the same round, reported as median,
// min and max over the rounds. The rounds are two runs of the same length, one
// after the other, and the table says how far apart their medians are: what
// this host's noise is worth. The table comes last, headed by the host: CPUs,
// and the load before and after.
//
//   --camcfg_rounds=N   rounds per run (default 5; two runs)
//   --camcfg_pin=L,D    the loop thread on CPU L, the driver (this thread) on D
//   --camcfg_short      a quick pass: few iterations, short idle period
#include <android/log.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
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
    int rounds = 5;  // per run
    int runs = 2;
    int loopCpu = -1;  // -1: not pinned
    int driverCpu = -1;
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

bool PinTo(pthread_t thread, int cpu) {
    if (cpu < 0) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(thread, sizeof(set), &set) == 0;
}

// A subject started, with its loop thread where --camcfg_pin says.
std::unique_ptr<Running> StartPinned(Subject subject) {
    auto running = Start(subject);
    if (!PinTo(running->thread(), g_settings.loopCpu)) std::fprintf(stderr, "cannot pin the loop thread\n");
    return running;
}

std::string LoadAverage() {
    std::ifstream file("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    file >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof(text), "%.2f, %.2f, %.2f", one, five, fifteen);
    return text;
}

std::string CpuModel() {
    std::ifstream file("/proc/cpuinfo");
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    }
    return "?";
}

// The round's figure is the median round trip: a wake-up delayed by another
// process on a shared machine moves a mean, not the median.
void RoundTrip(benchmark::State& state, Subject subject, int round) {
    auto running = StartPinned(subject);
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
    auto running = StartPinned(subject);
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

int Rounds() {
    return g_settings.rounds * g_settings.runs;
}

// The figure over the rounds of one run (run >= 0) or of all (-1).
std::vector<double> Over(int run, const std::function<double(int round)>& figure) {
    std::vector<double> values;
    for (int r = 0; r < Rounds(); ++r) {
        if (run < 0 || r / g_settings.rounds == run) values.push_back(figure(r));
    }
    return values;
}

// median, min, max over all rounds, then each run's median and how far apart
// the runs' medians are.
void PrintSpread(const char* label, const std::function<double(int round)>& figure, double scale,
                 const char* format) {
    const Spread all = SpreadOf(Over(-1, figure));
    std::printf("  %-30s", label);
    std::printf(format, all.median * scale);
    std::printf("  min ");
    std::printf(format, all.min * scale);
    std::printf("  max ");
    std::printf(format, all.max * scale);
    if (g_settings.runs == 2) {
        const double a = SpreadOf(Over(0, figure)).median, b = SpreadOf(Over(1, figure)).median;
        std::printf("  runs ");
        std::printf(format, a * scale);
        std::printf(" / ");
        std::printf(format, b * scale);
        std::printf(" (%4.1f%% apart)", a > 0 && b > 0 ? 200.0 * std::abs(a - b) / (a + b) : 0.0);
    }
    std::printf("\n");
}

void PrintMeasurement(const char* what, double Sample::*field, const char* unit, double scale) {
    std::printf("\n%s\n", what);
    for (const Subject subject : kSubjects) {
        const std::string label = std::string(NameOf(subject)) + " (" + unit + ", median)";
        PrintSpread(label.c_str(), [&](int r) { return g_samples[{r, subject}].*field; }, scale, "%8.3f");
    }
    for (const Subject subject : kSubjects) {
        if (subject == Subject::Library) continue;
        const std::string label = std::string("library / ") + NameOf(subject);
        PrintSpread(label.c_str(),
                    [&](int r) {
                        const double base = g_samples[{r, subject}].*field;
                        return base > 0 ? (g_samples[{r, Subject::Library}].*field) / base : 0;
                    },
                    1.0, "%8.3f");
    }
}

// Allocations on the library's loop thread per request, by calling object.
std::map<std::string, size_t> CountAllocations() {
    auto running = StartPinned(Subject::Library);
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
    auto running = StartPinned(Subject::Library);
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
        } else if (std::strncmp(argv[i], "--camcfg_pin=", 13) == 0 &&
                   std::sscanf(argv[i] + 13, "%d,%d", &g_settings.loopCpu, &g_settings.driverCpu) == 2) {
            continue;
        } else if (std::strcmp(argv[i], "--camcfg_short") == 0) {
            g_settings.roundTrips = 20;
            g_settings.bursts = 1;
            g_settings.allocationRequests = 100;
            g_settings.idle = std::chrono::milliseconds(200);
            g_settings.runs = 1;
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
    const std::string loadBefore = LoadAverage();
    // The driver side is this thread; the loop threads are pinned as started.
    if (!PinTo(pthread_self(), g_settings.driverCpu)) std::fprintf(stderr, "cannot pin the driver thread\n");
    __android_log_set_logger([](const __android_logger_data*, const char*) {});
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);

    constexpr size_t kCount = std::size(kSubjects);
    for (int round = 0; round < Rounds(); ++round) {
        // Rotated: each round starts one subject later.
        std::vector<Subject> order;
        for (size_t i = 0; i < kCount; ++i) order.push_back(kSubjects[(i + static_cast<size_t>(round)) % kCount]);
        for (const Subject subject : order) {
            benchmark::RegisterBenchmark(BenchmarkName("RoundTrip", subject, round).c_str(), RoundTrip, subject, round)
                    ->UseManualTime()
                    ->Iterations(g_settings.roundTrips)
                    ->Unit(benchmark::kMicrosecond);
        }
        for (const Subject subject : order) {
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

    std::printf("\n==== libcamcfgserver: %d runs of %d rotated rounds; ratios are library time / baseline time ====\n",
                g_settings.runs, g_settings.rounds);
    std::printf("host: %u CPUs (%s), load %s before, %s after; ", std::thread::hardware_concurrency(),
                CpuModel().c_str(), loadBefore.c_str(), LoadAverage().c_str());
    if (g_settings.loopCpu >= 0) {
        std::printf("loop pinned to CPU %d, driver to CPU %d\n", g_settings.loopCpu, g_settings.driverCpu);
    } else {
        std::printf("not pinned\n");
    }
    std::printf("driver: 4 system calls per request as on a device (epoll_wait, the dequeue's read, 2 ioctls)\n");
    PrintMeasurement("Round trip (one CSI PHY request to a sleeping loop, until the ack):", &Sample::roundTrip, "us",
                     1e6);
    PrintMeasurement("Burst drain (10,000 requests queued at once, until all are acked):", &Sample::burst, "ms",
                     1e3);
    PrintMeasurement("Loop-thread CPU per request (during the bursts):", &Sample::cpuPerRequest, "ns", 1e9);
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
