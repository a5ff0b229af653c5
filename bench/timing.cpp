// The event scheduler's queue and dequeue: N events queued at mixed times (many sharing a
// tick), then slices advanced until all of them ran, in host ns per event. Each iteration runs
// the same pattern through std::priority_queue keyed by (time, sequence), the usual general
// choice, right after ours, so load on the machine falls on both alike and the ratio is taken
// per repetition. Allocations inside the measured rounds are counted; the scheduler's node
// pools should keep that at 0.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <queue>
#include <vector>

#include "Core/CoreTiming.h"
#include "Core/MIPS/MIPS.h"

namespace {

int64_t allocations = 0;

}  // namespace

// Counting replacements of the global allocation functions; kept out of line, so that the
// compiler does not pair an inlined malloc with a free of its own accord.
[[gnu::noinline]] void *operator new(size_t size) {
    allocations++;
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void *operator new[](size_t size) {
    return operator new(size);
}
[[gnu::noinline]] void operator delete(void *p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void *p) noexcept {
    operator delete(p);
}
[[gnu::noinline]] void operator delete(void *p, size_t) noexcept {
    operator delete(p);
}
[[gnu::noinline]] void operator delete[](void *p, size_t) noexcept {
    operator delete(p);
}

namespace {

constexpr int kRoundsPerBatch = 64;

int64_t eventsRun = 0;
uint64_t checksum = 0;

void OnEvent(uint64_t userdata, int cyclesLate) {
    eventsRun++;
    checksum += userdata + static_cast<uint64_t>(cyclesLate);
}

// Delays from a fixed generator; a quarter of them repeat the one before, so ticks are shared.
std::vector<int64_t> MakeDelays(int count) {
    std::vector<int64_t> delays(count);
    uint32_t state = 12345;
    for (int i = 0; i < count; i++) {
        state = state * 1664525u + 1013904223u;
        const uint32_t r = state >> 8;
        delays[i] = (i > 0 && r % 4 == 0) ? delays[i - 1] : static_cast<int64_t>(r % 20000);
    }
    return delays;
}

// Our scheduler: queue every event, then end slices as the run loop does until all ran.
void SchedulerRound(const std::vector<int64_t> &delays, int type) {
    for (size_t i = 0; i < delays.size(); i++)
        CoreTiming::QueueEvent(delays[i], type, i);
    const int64_t target = eventsRun + static_cast<int64_t>(delays.size());
    while (eventsRun < target) {
        CurrentCpuState->downcount = 0;
        CoreTiming::AdvanceSlice();
    }
}

struct HeapEvent {
    int64_t time;
    uint64_t sequence;
    uint64_t userdata;
    CoreTiming::EventCallback callback;
    bool operator>(const HeapEvent &other) const {
        return time != other.time ? time > other.time : sequence > other.sequence;
    }
};

class HeapQueue {
public:
    explicit HeapQueue(size_t capacity) {
        std::vector<HeapEvent> storage;
        storage.reserve(capacity);
        queue_ = Queue(std::greater<HeapEvent>(), std::move(storage));
    }
    // The same pattern: queue at now + delay, then run each event at its time.
    void Round(const std::vector<int64_t> &delays) {
        for (size_t i = 0; i < delays.size(); i++)
            queue_.push({now_ + delays[i], sequence_++, i, OnEvent});
        while (!queue_.empty()) {
            const HeapEvent event = queue_.top();
            queue_.pop();
            now_ = std::max(now_, event.time);
            event.callback(event.userdata, static_cast<int>(now_ - event.time));
        }
    }

private:
    using Queue = std::priority_queue<HeapEvent, std::vector<HeapEvent>, std::greater<HeapEvent>>;
    Queue queue_;
    int64_t now_ = 0;
    uint64_t sequence_ = 0;
};

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void BM_QueueAndRun(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    const std::vector<int64_t> delays = MakeDelays(count);
    CoreTiming::ResetForNewRun();
    CoreTiming::ForgetEventTypes();
    const int type = CoreTiming::AddEventType("Bench", OnEvent);
    HeapQueue heap(count);
    // Warm-up: fills the node pool and the heap's storage.
    SchedulerRound(delays, type);
    heap.Round(delays);

    double ours = 0, reference = 0;
    int64_t events = 0, allocated = 0;
    for (auto _ : state) {
        const int64_t before = allocations;
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < kRoundsPerBatch; r++)
            SchedulerRound(delays, type);
        const auto t1 = std::chrono::steady_clock::now();
        for (int r = 0; r < kRoundsPerBatch; r++)
            heap.Round(delays);
        const auto t2 = std::chrono::steady_clock::now();
        allocated += allocations - before;
        ours += Seconds(t1 - t0);
        reference += Seconds(t2 - t1);
        events += int64_t{kRoundsPerBatch} * count;
    }
    benchmark::DoNotOptimize(checksum);
    state.counters["ns_per_event"] = ours * 1e9 / static_cast<double>(events);
    state.counters["heap_ns_per_event"] = reference * 1e9 / static_cast<double>(events);
    state.counters["ratio_to_heap"] = ours / reference;
    state.counters["allocs"] = static_cast<double>(allocated);
    CoreTiming::ResetForNewRun();
    CoreTiming::ForgetEventTypes();
}

double Min(const std::vector<double> &v) {
    return *std::min_element(v.begin(), v.end());
}
double Max(const std::vector<double> &v) {
    return *std::max_element(v.begin(), v.end());
}

BENCHMARK(BM_QueueAndRun)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max);

}  // namespace

BENCHMARK_MAIN();
