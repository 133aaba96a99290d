// CPU use of DTOF notifications from many threads, alone and while a few
// threads replace the DTOF callback in a loop (tools/bench.sh --contention).
//
//   camcfg_contention [--notifiers=N] [--replacers=R] [--callback-us=U]
//                     [--seconds=S] [--rounds=K]
//
// N threads (default 256) call CameraCfgServer::NotifyDTOFMessage in a loop;
// the callable sleeps U microseconds (default 1000: a client that does some
// I/O), so that most of the notifiers are inside a call at any time. In the
// rounds "with replacers" R more threads (default 4) call RegisterDTofstatusCb
// in a loop as well: each replaced callable's gate waits for the hundreds of
// calls that run it. Each round runs S seconds (default 2) once without and
// once with the replacers, K rounds (default 5) in turn, and reports the
// process's CPU use over the round's wall time (user + system, in cores), the
// calls made, and how often a replacer slept per replacement (its voluntary
// context switches: the sleeps of its wait and of the locks it waited for).
// The lines are formatted and then dropped.
#include <android/log.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CameraCfgServer.h"

namespace {

struct Settings {
    int notifiers = 256;
    int replacers = 4;
    double seconds = 2;
    int rounds = 5;
    int callbackUs = 1000;
};

bool ParseFlag(const char* arg, const char* name, double* value) {
    const size_t length = std::strlen(name);
    if (std::strncmp(arg, name, length) != 0 || arg[length] != '=') return false;
    char* end = nullptr;
    *value = std::strtod(arg + length + 1, &end);
    return end != arg + length + 1 && *end == '\0' && *value > 0;
}

bool Parse(int argc, char** argv, Settings* settings) {
    for (int i = 1; i < argc; ++i) {
        double value = 0;
        if (ParseFlag(argv[i], "--notifiers", &value)) {
            settings->notifiers = static_cast<int>(value);
        } else if (ParseFlag(argv[i], "--replacers", &value)) {
            settings->replacers = static_cast<int>(value);
        } else if (ParseFlag(argv[i], "--seconds", &value)) {
            settings->seconds = value;
        } else if (ParseFlag(argv[i], "--callback-us", &value)) {
            settings->callbackUs = static_cast<int>(value);
        } else if (ParseFlag(argv[i], "--rounds", &value)) {
            settings->rounds = static_cast<int>(value);
        } else {
            return false;
        }
    }
    return true;
}

double Seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double CpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

long VoluntarySwitches() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

struct Round {
    double cores = 0;
    double notificationsPerSecond = 0;
    double replacementsPerSecond = 0;
    double sleepsPerReplacement = 0;
};

// One round: the threads start, run `seconds` once all of them run, and stop.
Round Run(const Settings& settings, int replacers) {
    CameraCfgServer& server = CameraCfgServer::GetInstance();
    const auto callback = [us = settings.callbackUs](uint32_t) {
        if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
    };
    server.RegisterDTofstatusCb(callback);
    std::atomic<int> running{0};
    std::atomic<bool> measuring{false};
    std::atomic<bool> stop{false};
    std::atomic<long> notifications{0};
    std::atomic<long> replacements{0};
    std::atomic<long> replacerSleeps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < settings.notifiers; ++t) {
        threads.emplace_back([&, t] {
            running.fetch_add(1);
            long calls = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                server.NotifyDTOFMessage(static_cast<uint32_t>(t));
                if (measuring.load(std::memory_order_relaxed)) ++calls;
            }
            notifications.fetch_add(calls);
        });
    }
    for (int t = 0; t < replacers; ++t) {
        threads.emplace_back([&] {
            running.fetch_add(1);
            while (!measuring.load()) server.RegisterDTofstatusCb(callback);
            const long sleepsBefore = VoluntarySwitches();
            long calls = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                server.RegisterDTofstatusCb(callback);
                ++calls;
            }
            replacerSleeps.fetch_add(VoluntarySwitches() - sleepsBefore);
            replacements.fetch_add(calls);
        });
    }
    const int all = settings.notifiers + replacers;
    while (running.load() != all) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A moment for every thread to be in its loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const double cpuBefore = CpuSeconds(RUSAGE_SELF);
    const auto start = std::chrono::steady_clock::now();
    measuring.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.seconds));
    const double cpu = CpuSeconds(RUSAGE_SELF) - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop.store(true);
    for (std::thread& thread : threads) thread.join();

    Round round;
    round.cores = cpu / wall;
    round.notificationsPerSecond = static_cast<double>(notifications.load()) / wall;
    round.replacementsPerSecond = static_cast<double>(replacements.load()) / wall;
    if (replacements.load() > 0) {
        round.sleepsPerReplacement =
                static_cast<double>(replacerSleeps.load()) / static_cast<double>(replacements.load());
    }
    return round;
}

void Print(const char* what, const Round& round) {
    std::printf("  %-16s %5.2f cores  %9.0f notifications/s  %8.0f replacements/s  %6.2f sleeps/replacement\n",
                what, round.cores, round.notificationsPerSecond, round.replacementsPerSecond,
                round.sleepsPerReplacement);
}

std::string Range(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof(text), "%.2f-%.2f (median %.2f)", values.front(), values.back(),
                  values[values.size() / 2]);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    if (!Parse(argc, argv, &settings)) {
        std::fprintf(stderr, "usage: %s [--notifiers=N] [--replacers=R] [--callback-us=U] [--seconds=S] [--rounds=K]\n", argv[0]);
        return 2;
    }
    __android_log_set_logger([](const __android_logger_data*, const char*) {});
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);

    double load[3] = {};
    ::getloadavg(load, 3);
    std::printf("host: %ld CPUs, load %.1f; %d notifiers, %d replacers, %.1f s a round\n",
                ::sysconf(_SC_NPROCESSORS_ONLN), load[0], settings.notifiers, settings.replacers,
                settings.seconds);
    std::vector<double> alone;
    std::vector<double> replaced;
    for (int i = 0; i < settings.rounds; ++i) {
        std::printf("round %d\n", i + 1);
        const Round without = Run(settings, 0);
        Print("alone", without);
        const Round with = Run(settings, settings.replacers);
        Print("with replacers", with);
        alone.push_back(without.cores);
        replaced.push_back(with.cores);
    }
    ::getloadavg(load, 3);
    std::printf("cores alone: %s; with replacers: %s; load after %.1f\n", Range(alone).c_str(),
                Range(replaced).c_str(), load[0]);
    return 0;
}
