// The DTOF status traces ("SetDTOStatus: cur dtof status %d") as a log sink
// sees them: they come in the order of the stores, each before the next store,
// and the sink may call the server from inside one.
//
// read-status-in-its-trace: writer threads store values of their own while
// reader threads call GetDTOStatus; inside every trace the sink calls
// GetDTOStatus, which must return the traced value, since the next store
// comes only after this line. Prints a summary, one fact a line.
//
// set-status-in-its-trace: inside the main thread's trace of 1 the sink has
// another thread store 3, waits until that store is blocked, and stores 2
// itself (nested, once). Prints every SetDTOStatus line with its thread, the
// sink's own steps, and the status at the end.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Immortal.h"
#include "LinesChild.h"
#include "ThreadState.h"

namespace camcfg::test::lines {
namespace {

constexpr char kTracePrefix[] = "SetDTOStatus: cur dtof status ";
constexpr size_t kTracePrefixSize = sizeof(kTracePrefix) - 1;

bool IsServerLine(const __android_logger_data* data, const char* message) {
    return data->tag != nullptr && message != nullptr && std::strcmp(data->tag, "CamCfgServer") == 0;
}

// --- read-status-in-its-trace ------------------------------------------------

constexpr int kWriters = 8;
constexpr int kStores = 50;
constexpr int kReaders = 2;

// Writer w's store i: out of the valid range, so it is also reported, and kept.
uint32_t StoredValue(int writer, int store) {
    return static_cast<uint32_t>((writer + 1) * 1000 + store);
}

struct Trace {
    uint32_t traced;
    uint32_t read;  // GetDTOStatus() inside the trace
};

// Appended in the order the traces are written: one trace's sink returns
// before the next trace is written.
struct Traces {
    std::mutex mutex;
    std::vector<Trace> list;
};
Traces& TheTraces() {
    static Immortal<Traces> traces;
    return traces.get();
}
std::atomic<bool> g_firstTrace{true};

void ReadingSink(const __android_logger_data* data, const char* message) {
    if (!IsServerLine(data, message) || std::strncmp(message, kTracePrefix, kTracePrefixSize) != 0)
        return;
    const auto traced = static_cast<uint32_t>(std::stoul(message + kTracePrefixSize));
    // Where a hang would be.
    if (g_firstTrace.exchange(false)) Print(std::string("first trace: S ") + message);
    const uint32_t read = Server().GetDTOStatus();
    const std::lock_guard<std::mutex> lock(TheTraces().mutex);
    TheTraces().list.push_back({traced, read});
}

bool IsStoredValue(uint32_t value) {
    const uint32_t writer = value / 1000;
    return value == 0 || (writer >= 1 && writer <= kWriters && value % 1000 < kStores);
}

// The summary of what the traces and the readers saw.
void PrintSummary(const std::vector<Trace>& traces, int readsNeverStored) {
    Print("traces: " + std::to_string(traces.size()));
    int differs = 0;
    for (const Trace& trace : traces) {
        if (trace.read == trace.traced) continue;
        if (differs++ == 0)
            Print("first that differs: traced " + std::to_string(trace.traced) + ", read " +
                  std::to_string(trace.read));
    }
    Print("GetDTOStatus in a trace returned another value: " + std::to_string(differs));
    // Each writer's traces, in the order written, are its stores 0, 1, 2, ...
    std::vector<int> next(kWriters, 0);
    int outOfOrder = 0;
    for (const Trace& trace : traces) {
        const int writer = static_cast<int>(trace.traced / 1000) - 1;
        if (writer < 0 || writer >= kWriters || trace.traced != StoredValue(writer, next[writer]++))
            ++outOfOrder;
    }
    Print("traces out of their writer's order: " + std::to_string(outOfOrder));
    const bool lastIsStatus = !traces.empty() && traces.back().traced == Server().GetDTOStatus();
    Print(std::string("the last trace is the status: ") + (lastIsStatus ? "yes" : "no"));
    Print("reads of a value never stored: " + std::to_string(readsNeverStored));
}

// --- set-status-in-its-trace -------------------------------------------------

std::atomic<bool> g_nest{true};
Latch& OtherEntered() {
    static Immortal<Latch> latch;
    return latch.get();
}
// The other thread's store, which can end only after the sink's trace has.
std::thread& OtherStore() {
    static Immortal<std::thread> thread;
    return thread.get();
}

void StoreFromAnotherThreadThenNest() {
    static std::atomic<pid_t> tid{0};
    static std::atomic<bool> returned{false};
    OtherStore() = std::thread([] {
        tid.store(::gettid());
        Server().SetDTOStatus(3);
        returned.store(true);
    });
    OtherEntered().wait();
    while (tid.load() == 0) std::this_thread::yield();
    Print(SleepsWithoutReturning(tid.load(), returned) ? "the other store waits"
                                                       : "the other store returned");
    Server().SetDTOStatus(2);
    Print("the nested store returned");
}

void NestingSink(const __android_logger_data* data, const char* message) {
    if (!IsServerLine(data, message) || std::strncmp(message, "SetDTOStatus: ", 14) != 0) return;
    const std::string text = message;
    Print(std::string(ThreadLabel()) + ": S " + text);
    if (!OnMainThread() && text == "SetDTOStatus: enter, line: 101") OtherEntered().open();
    if (OnMainThread() && text == std::string(kTracePrefix) + "1" && g_nest.exchange(false))
        StoreFromAnotherThreadThenNest();
}

}  // namespace

int ReadStatusInItsTrace() {
    __android_log_set_logger(ReadingSink);
    std::atomic<bool> stored{false};
    std::atomic<int> readsNeverStored{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            while (!stored.load()) {
                if (!IsStoredValue(Server().GetDTOStatus())) readsNeverStored.fetch_add(1);
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w] {
            for (int i = 0; i < kStores; ++i) Server().SetDTOStatus(StoredValue(w, i));
        });
    }
    for (std::thread& writer : writers) writer.join();
    stored.store(true);
    for (std::thread& reader : readers) reader.join();
    std::vector<Trace> traces;
    {
        const std::lock_guard<std::mutex> lock(TheTraces().mutex);
        traces = TheTraces().list;
    }
    PrintSummary(traces, readsNeverStored.load());
    return 0;
}

int SetStatusInItsTrace() {
    Server();
    __android_log_set_logger(NestingSink);
    Server().SetDTOStatus(1);
    if (OtherStore().joinable()) OtherStore().join();
    Print("status: " + std::to_string(Server().GetDTOStatus()));
    return 0;
}

}  // namespace camcfg::test::lines
