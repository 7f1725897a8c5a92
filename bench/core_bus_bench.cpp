// Throughput of the command and event buses against moodycamel's ConcurrentQueue carrying the
// same records, and the resident memory the two buses cost.
//
// CoreCommand: 1, 2 and 4 producer threads push to one consumer thread; UiEvent: one producer
// to one consumer. Each benchmark reports items per second; the ratio printed at the end is
// ours over moodycamel's for each pair, taken over all iterations.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <concurrentqueue/concurrentqueue.h>

#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "bus/ui_event.h"

namespace tw {
namespace {

// Each benchmark iteration builds a fresh queue and wraps its push and pop in lambdas, which one
// shared runner drives from producer threads into the calling thread as the sole consumer. The
// measured seconds go both to the benchmark library as manual time and into a global table keyed
// by name. Once the benchmarks have run, that table is read back to print the ratios, so the names
// used when writing and reading must match. The memory figures are taken before any benchmark has
// run.
constexpr int64_t kItemsPerProducer = 200'000;

// Items and wall time summed over every iteration of a benchmark, so that the ratio printed at
// the end stands for the whole run and not for its last iteration alone.
struct Totals {
  double items = 0.0;
  double seconds = 0.0;
  // Divides summed items by summed seconds, so slow iterations weigh by their duration: 200,000
  // items in 0.01 s and again in 0.03 s give 10 million a second, not the 13.3 million that
  // averaging the two rates would. Zero time gives 0 instead of a division by zero.
  double perSecond() const { return seconds > 0.0 ? items / seconds : 0.0; }
};

std::mutex g_totalsMutex;
std::map<std::string, Totals> g_totals;  // benchmark name -> totals

void Remember(const std::string& name, double items, double seconds) {
  std::lock_guard<std::mutex> lock(g_totalsMutex);
  Totals& totals = g_totals[name];
  totals.items += items;
  totals.seconds += seconds;
}

// The mask keeps track ids within 0 to 63, so item 70 carries id 6.
CoreCommand SampleCommand(int i) {
  cmd::TrackSetVolume payload;
  payload.trackId = i & 63;
  payload.volume = 0.5f;
  payload.continuous = 1;
  return CoreCommand(payload);
}

UiEvent SampleEvent(int i) {
  TransportChanged transport;
  transport.positionFrames = static_cast<uint64_t>(i);
  transport.bpm = 120.0;
  return UiEvent::From(transport);
}

// Runs `producers` threads that each push kItemsPerProducer items and one consumer that pops
// them all; returns the wall time in seconds.
template <class Push, class Pop>
double RunOnce(int producers, Push push, Pop pop) {
  const int64_t total = kItemsPerProducer * producers;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&] {
      // Producers spin here until released, which keeps the cost of creating the threads out of
      // the timed span.
      while (!go.load(std::memory_order_acquire)) {
      }
      for (int64_t i = 0; i < kItemsPerProducer; ++i) {
        // A refused push is retried with the same index, so no item is dropped; the consumer's
        // loop ends only after every one has been popped.
        while (!push(static_cast<int>(i))) {
          std::this_thread::yield();
        }
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  int64_t popped = 0;
  while (popped < total) {
    if (pop()) {
      ++popped;
    }
  }
  // Taken at the last pop and before the joins, so thread teardown is not timed.
  const auto end = std::chrono::steady_clock::now();
  for (auto& t : threads) {
    t.join();
  }
  return std::chrono::duration<double>(end - start).count();
}

void Report(benchmark::State& state, const std::string& name, int producers, double seconds) {
  state.SetIterationTime(seconds);
  // Adds to the running count because the setter replaces the value; three iterations with two
  // producers end at 1,200,000.
  state.SetItemsProcessed(state.items_processed() + kItemsPerProducer * producers);
  Remember(name, static_cast<double>(kItemsPerProducer * producers), seconds);
}

void BM_CommandBus(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Built anew for each iteration and outside the timed span, so no iteration inherits a queue's
    // state from the one before.
    CoreCommandQueue queue(kUiBusCapacity);
    const double seconds = RunOnce(
        producers,
        [&](int i) {
          CoreCommand c = SampleCommand(i);
          return queue.tryPush(c);
        },
        [&] {
          CoreCommand c;
          return queue.tryPop(c);
        });
    Report(state, "CoreCommand/" + std::to_string(producers) + "/ours", producers, seconds);
  }
}

void BM_CommandMoodycamel(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // The capacity is only an initial size here: enqueue allocates more blocks when needed, so
    // producers do not wait for the consumer to make room.
    moodycamel::ConcurrentQueue<CoreCommand> queue(kUiBusCapacity);
    const double seconds = RunOnce(
        producers, [&](int i) { return queue.enqueue(SampleCommand(i)); },
        [&] {
          CoreCommand c;
          return queue.try_dequeue(c);
        });
    Report(state, "CoreCommand/" + std::to_string(producers) + "/moodycamel", producers, seconds);
  }
}

void BM_EventBus(benchmark::State& state) {
  for (auto _ : state) {
    UiEventQueue queue(kUiBusCapacity);
    const double seconds = RunOnce(
        1,
        [&](int i) {
          UiEvent e = SampleEvent(i);
          return queue.tryPush(e);
        },
        [&] {
          UiEvent e;
          return queue.tryPop(e);
        });
    Report(state, "UiEvent/1/ours", 1, seconds);
  }
}

void BM_EventMoodycamel(benchmark::State& state) {
  for (auto _ : state) {
    moodycamel::ConcurrentQueue<UiEvent> queue(kUiBusCapacity);
    const double seconds = RunOnce(
        1, [&](int i) { return queue.enqueue(SampleEvent(i)); },
        [&] {
          UiEvent e;
          return queue.try_dequeue(e);
        });
    Report(state, "UiEvent/1/moodycamel", 1, seconds);
  }
}

// The argument is the producer count. Manual time makes the library use the seconds passed to
// SetIterationTime, and the fixed iteration count spares trial runs whose items would also land in
// the totals.
BENCHMARK(BM_CommandBus)->Arg(1)->Arg(2)->Arg(4)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandMoodycamel)->Arg(1)->Arg(2)->Arg(4)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventBus)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventMoodycamel)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // Skips the six characters of "VmRSS:"; strtol then passes over the blanks and stops at the
      // unit.
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  // Returned when the status file cannot be read or has no such line.
  return -1;
}

void PrintBusMemory() {
  const long before = ResidentKiB();
  CreateUiBuses();
  const long created = ResidentKiB();
  {
    UiEventBusRef bus = AcquireUiEventBus();
    // Each event is popped right after its push, so the ring stays nearly empty while its position
    // advances by the full capacity, touching slots that creation alone may not have made
    // resident.
    for (uint64_t i = 0; i < kUiBusCapacity; ++i) {
      UiEvent e = SampleEvent(static_cast<int>(i));
      bus->tryPush(e);
      UiEvent out;
      bus->tryPop(out);
    }
  }
  const long lapped = ResidentKiB();
  DestroyUiBuses();
  std::printf("bus memory: sizeof(CoreCommand)=%zu sizeof(UiEvent)=%zu\n", sizeof(CoreCommand), sizeof(UiEvent));
  // Both figures are measured from the same starting point, so the second includes the first:
  // readings of 4,000, 4,100 and 5,000 KiB print +100 and +1000.
  std::printf("bus memory: resident +%ld KiB after CreateUiBuses, +%ld KiB after one lap of the event ring\n",
              created - before, lapped - before);
}

void PrintRatios() {
  std::printf("items per second over all iterations (ours / moodycamel = ratio):\n");
  for (const char* pair : {"CoreCommand/1", "CoreCommand/2", "CoreCommand/4", "UiEvent/1"}) {
    const std::string key = pair;
    // Looking up a name that a filter kept from running inserts empty totals, so its rate, and the
    // ratio, print as 0.
    const double ours = g_totals[key + "/ours"].perSecond();
    const double theirs = g_totals[key + "/moodycamel"].perSecond();
    std::printf("  %-14s %14.0f / %14.0f = %.2f\n", pair, ours, theirs, theirs > 0 ? ours / theirs : 0.0);
  }
}

}  // namespace
}  // namespace tw

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // Runs ahead of the benchmarks because pages their queues had freed could be reused and hide the
  // growth being measured.
  tw::PrintBusMemory();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tw::PrintRatios();
  return 0;
}
