// What the running core thread costs while the performer is not doing anything: the process's
// CPU time (every thread: core loop, device callback, the stand-in event pump) over one-second
// windows, as a share of one core, with the real CoreThread pacing the real AudioServer over
// JACK's dummy backend at 44.1 kHz and 512 frames. Three cases: the stream running and nothing
// playing; the stream running and 16 tracks each playing four stereo layers; no device at all.
// Reported: the median and the highest window, the median of the busiest single thread (the
// core loop, when it spins), and the underruns the callback counted meanwhile
// (the pacing must not buy its idle time with late blocks).
//
// Needs JACK_DEFAULT_SERVER on a server started with `-p 512` for the stream cases (skipped
// without it).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_jack_core_rig.h"
#include "bench_noise_layers.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "records/session_modes.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace {

constexpr int kRate = 44100;
constexpr int kFrames = 512;

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU time of each thread of the process, in nanoseconds, by thread id.
std::map<int, int64_t> ThreadCpuNs() {
  std::map<int, int64_t> times;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "schedstat");
    int64_t onCpu = 0;
    if (in >> onCpu) times[std::stoi(entry.path().filename().string())] = onCpu;
  }
  return times;
}

// The largest CPU time any one thread spent between the two readings.
double BusiestThreadSeconds(const std::map<int, int64_t>& before, const std::map<int, int64_t>& after) {
  int64_t most = 0;
  for (const auto& [tid, ns] : after) {
    const auto it = before.find(tid);
    most = std::max(most, ns - (it != before.end() ? it->second : 0));
  }
  return static_cast<double>(most) * 1e-9;
}

double Percentile(std::vector<double> values, double p) {
  const size_t k = static_cast<size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

// Arguments: stream (0 no device, 1 JACK), tracks playing.
void BM_CoreIdleCpu(benchmark::State& state) {
  const bool withStream = state.range(0) != 0;
  const int playing = static_cast<int>(state.range(1));
  if (withStream && !std::getenv("JACK_DEFAULT_SERVER")) {
    state.SkipWithError("needs JACK_DEFAULT_SERVER (a JACK dummy server)");
    return;
  }
  // The stand-in pump drains the event bus at the real pump's 16 ms tick.
  tw::bench::JackCoreRig rig(std::chrono::milliseconds(16));
  std::string error;
  const bool opened = rig.open(kRate, kFrames, withStream, [playing](tw::Song& song) {
    uint32_t seed = 12345;
    for (int t = 0; t < playing; ++t) {
      tw::Track* track = song.add_track(t, 0, tw::QuantizeMode::kImmediate, true);
      track->resetInputBuffer();
      track->resizeBuffers(2, kFrames);
      track->set_monitor_style(tw::MonitorStyle::kOff);
      tw::bench::AddNoiseLayers(song, *track, kRate, seed);
      track->set_playing(true);
    }
  }, nullptr, error);
  if (!opened) {
    state.SkipWithError(error.c_str());
    return;
  }
  // Past the start: the first fill, the first snapshot.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t underrunsBefore = rig.server().underrunCount.load();
  std::vector<double> shares;
  std::vector<double> busiest;
  for (auto _ : state) {
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = ProcessCpuSeconds();
    const std::map<int, int64_t> threads0 = ThreadCpuNs();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double thread = BusiestThreadSeconds(threads0, ThreadCpuNs());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    shares.push_back(cpu / wall * 100.0);
    busiest.push_back(thread / wall * 100.0);
    state.SetIterationTime(wall);
  }
  const uint64_t underruns = rig.server().underrunCount.load() - underrunsBefore;
  if (shares.empty()) return;
  state.counters["cpu_pct_median"] = Percentile(shares, 0.5);
  state.counters["cpu_pct_max"] = Percentile(shares, 1.0);
  state.counters["busiest_thread_pct_median"] = Percentile(busiest, 0.5);
  state.counters["underruns"] = static_cast<double>(underruns);
}

BENCHMARK(BM_CoreIdleCpu)
    ->ArgNames({"stream", "tracks"})
    ->Args({1, 0})
    ->Args({1, 16})
    ->Args({0, 0})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
