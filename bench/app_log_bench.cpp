// LogLine throughput from 1 and 4 producer threads with the writer draining to a file, and the
// share of lines dropped when the writer is stalled and the ring fills.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/log.h"
#include "bench_temp_folder.h"

namespace {

void EnsureLogging() {
  static bool ready = [] {
    const std::filesystem::path& dir = tw::bench::ProgramTempFolder("tw-log-bench");
    ::setenv("LOCALAPPDATA", dir.c_str(), 1);
    tw::ExchangeDiagnosticLoggingEnabled(true);
    tw::SetDiagnosticLogLevel(3);
    return true;
  }();
  (void)ready;
}

void BM_LogLine(benchmark::State& state) {
  EnsureLogging();
  if (state.thread_index() == 0) tw::StartLogWriter();
  int64_t n = 0;
  for (auto _ : state) {
    TW_LOG(1, 1) << "[DIAG] BenchLine thread=" << state.thread_index() << " n=" << n++ << '\n';
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) tw::StopLogWriter();
}
BENCHMARK(BM_LogLine)->Threads(1)->Threads(4)->UseRealTime();

void BM_LogLineWriterStalled(benchmark::State& state) {
  EnsureLogging();
  tw::StartLogWriter();
  tw::StopLogWriter();  // empty ring
  int64_t attempted = 0;
  for (auto _ : state) {
    TW_LOG(1, 1) << "[DIAG] StalledLine n=" << attempted++ << '\n';
  }
  const auto kept = static_cast<int64_t>(tw::PendingLogLineCount());
  state.counters["attempted"] = static_cast<double>(attempted);
  state.counters["dropped"] = static_cast<double>(attempted - kept);
  state.SetItemsProcessed(state.iterations());
  tw::StartLogWriter();
  tw::StopLogWriter();
}
BENCHMARK(BM_LogLineWriterStalled)->Iterations(20000);

}  // namespace
