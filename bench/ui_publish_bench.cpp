// The event pump's cost per 16 ms run with 64 tracks whose meters change and 128 queued events,
// and the conversion throughput of the main message types beside the JSON library's own dump of
// the same finished objects.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_counting_web_view.h"
#include "bench_temp_folder.h"
#include "runtime/runtime_context.h"
#include "bus/ui_buses.h"
#include "bus/ui_event_publishers.h"
#include "engine/audio_server.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "ui/publish/ui_event_json.h"
#include "ui/publish/ui_event_pump.h"
#include "ui/publish/ui_publish_clock.h"
#include "ui/host/web_message.h"

namespace tw {
namespace {

// Keeps the texts so the serialisation is not optimised away.
class ManualClock : public UiPublishHost {
 public:
  // Time stands still for the pump between calls: it reads 1000 until the benchmark loop adds to
  // `now`, so the wall clock doesn't affect what it is told.
  int64_t nowMs() override { return now; }
  // Drops the callback, so nothing asked for here runs later; the benchmark calls the pump itself,
  // once per iteration.
  void schedule(int, std::function<void()>) override {}
  int64_t now = 1000;
};

std::unique_ptr<Song> MakeSong(int tracks) {
  const std::filesystem::path& folder = tw::bench::ProgramTempFolder("tw-bench-publish");
  ::setenv("LOCALAPPDATA", folder.c_str(), 1);
  // Built after LOCALAPPDATA is set, so that anything reading the variable from here on gets the
  // bench's temporary folder.
  auto song = std::make_unique<Song>();
  song->set_scene_count(4);
  for (int id = 0; id < tracks; ++id) {
    Track* track = song->add_track(id, 0, 0, false);
    track->engineActive.store(true);
    track->monitorStyle.store(1);
    track->set_name("Track " + std::to_string(id + 1));
  }
  return song;
}

TrackState TrackStateOf(int id) {
  TrackState s;
  s.trackId = id;
  s.name = "Track " + std::to_string(id + 1);
  s.inChannels = {0, 1};
  s.outChannels = {0, 1};
  return s;
}

// Four layers in one cell. The clip names carry a two-byte UTF-8 character, so the serialisers
// also meet text beyond ASCII; it is well formed and needs no repair.
SceneLayersChanged CellOf(int id) {
  SceneLayersChanged cell;
  cell.trackId = id;
  cell.sceneId = 1;
  cell.layers.resize(4);
  for (size_t i = 0; i < cell.layers.size(); ++i) {
    cell.layers[i].id = static_cast<int32_t>(i);
    cell.layers[i].name = "Layer_" + std::to_string(i);
    cell.layers[i].clipName = "Take \xc3\xa9 " + std::to_string(i);
  }
  return cell;
}

// The 128 events split into 43 track states, 43 cells and 42 transport changes. With 64 tracks no
// track gets two events of the same kind: i = 0 queues the state of track 0, while i = 64 queues
// its cell, because 64 % 3 is 1.
void QueueRunEvents(int tracks) {
  for (int i = 0; i < 128; ++i) {
    switch (i % 3) {
      case 0: {
        TrackState s = TrackStateOf(i % tracks);
        PublishTrackState(s);
        break;
      }
      case 1: {
        SceneLayersChanged cell = CellOf(i % tracks);
        PublishSceneLayersChanged(cell);
        break;
      }
      default: {
        TransportChanged t;
        t.playing = true;
        t.bar = i;
        PublishTransportChanged(t);
        break;
      }
    }
  }
}

// CPU time of the calling thread in milliseconds; only the difference of two readings on the same
// thread is meaningful. 2 s and 500000 ns give 2000.5.
double ThreadCpuMs() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

void BM_PumpRun64TracksAnd128Events(benchmark::State& state) {
  constexpr int kTracks = 64;
  std::unique_ptr<Song> song = MakeSong(kTracks);
  DestroyUiBuses();
  CreateUiBuses();
  RuntimeContext context;
  context.song = song.get();
  context.published = true;
  PublishRuntimeContext(context);
  // The deleter does nothing because `song` stays the owner; the engine's pointer must therefore
  // be cleared before this function returns.
  AudioServer::instance()->setSong(std::shared_ptr<Song>(song.get(), [](Song*) {}));
  ManualClock clock;
  SetUiPublishHostForTesting(&clock);
  ResetUiEventPumpForTesting();
  tw::bench::CountingWebView view;
  std::vector<double> runMs;
  std::vector<double> runCpuMs;  // the thread's own time: on a busy machine the wall time of a run
                                 // also holds the time others ran in its place
  float level = 0.1f;
  for (auto _ : state) {
    state.PauseTiming();
    QueueRunEvents(kTracks);
    // Moves the level on every run, from 0.1 in steps of 0.01 until it passes 0.9 and then back to
    // 0.1, so each track's peak differs from the one the previous run saw.
    level = level > 0.9f ? 0.1f : level + 0.01f;
    for (Track* track : song->tracks) track->peakL.store(level);
    // One 16 ms tick per run, the same length the percentages below are taken of.
    clock.now += 16;
    state.ResumeTiming();
    // The CPU readings enclose the wall-clock ones, so the CPU figure also holds the two clock
    // reads and the append to `runMs`.
    const double cpuStart = ThreadCpuMs();
    const auto start = std::chrono::steady_clock::now();
    PumpMainShellSpaEvents(&view);
    runMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    runCpuMs.push_back(ThreadCpuMs() - cpuStart);
  }
  std::sort(runCpuMs.begin(), runCpuMs.end());
  if (!runCpuMs.empty()) {
    state.counters["cpu_median_ms"] = runCpuMs[runCpuMs.size() / 2];
    // With 2000 runs the index is 1980, the 20th slowest. The result is a share of the 16 ms tick:
    // 0.8 ms gives 5 percent.
    state.counters["cpu_p99_tick_pct"] =
        runCpuMs[std::min(runCpuMs.size() - 1, runCpuMs.size() * 99 / 100)] * 100.0 / 16.0;
  }
  std::sort(runMs.begin(), runMs.end());
  if (!runMs.empty()) {
    state.counters["median_ms"] = runMs[runMs.size() / 2];
    state.counters["p99_ms"] = runMs[std::min(runMs.size() - 1, runMs.size() * 99 / 100)];
    state.counters["median_tick_pct"] = runMs[runMs.size() / 2] * 100.0 / 16.0;
    state.counters["p99_tick_pct"] = runMs[std::min(runMs.size() - 1, runMs.size() * 99 / 100)] * 100.0 / 16.0;
  }
  // The clock and the song are locals, so the pump's host, the engine's song and the runtime
  // context are all let go before they are destroyed.
  SetUiPublishHostForTesting(nullptr);
  AudioServer::instance()->setSong(nullptr);
  ClearRuntimeContext();
  DestroyUiBuses();
}
// A fixed count keeps the percentiles resting on the same number of samples in every run.
BENCHMARK(BM_PumpRun64TracksAnd128Events)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// One event of each of five kinds. The caller must pass each to ReleaseUiEvent when done with it.
std::vector<UiEvent> MainEvents() {
  std::vector<UiEvent> events;
  TrackState s = TrackStateOf(3);
  events.push_back(UiEvent::From(s));
  SceneLayersChanged cell = CellOf(5);
  events.push_back(UiEvent::From(cell));
  TransportChanged t;
  t.playing = true;
  events.push_back(UiEvent::From(t));
  PluginSlotsChanged slots;
  slots.trackId = 7;
  slots.occupied[0] = true;
  slots.names[0] = "EQ";
  events.push_back(UiEvent::From(slots));
  MasterStateChanged master;
  events.push_back(UiEvent::From(master));
  return events;
}

// The conversion as the pump does it: render, stamp, serialise with repair of bad UTF-8.
void BM_ConvertStampSerialize(benchmark::State& state) {
  // Sixteen tracks cover the ids 3, 5 and 7 that the events name.
  std::unique_ptr<Song> song = MakeSong(16);
  RuntimeContext context;
  context.song = song.get();
  context.published = true;
  PublishRuntimeContext(context);
  std::vector<UiEvent> events = MainEvents();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const UiEvent& event : events) {
      // A fresh object for each event, so building and freeing it is part of the measured cost.
      nlohmann::json message;
      UiEventToJson(event, message);
      bytes += SerializeWebMessage(StampUiStateSeq(message)).size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  // Counts messages, not passes: 1000 iterations over five events are 5000 messages, which kIsRate
  // divides by the measured time.
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * events.size()), benchmark::Counter::kIsRate);
  // Released only after the loop, since every iteration converts the same events again.
  for (UiEvent& event : events) ReleaseUiEvent(event);
  ClearRuntimeContext();
}
BENCHMARK(BM_ConvertStampSerialize);

// Renders and stamps each event once, outside any timed loop. The JSON objects own their values,
// so they outlive the song and context used to make them.
std::vector<nlohmann::json> FinishedObjects() {
  std::unique_ptr<Song> song = MakeSong(16);
  RuntimeContext context;
  context.song = song.get();
  context.published = true;
  PublishRuntimeContext(context);
  std::vector<nlohmann::json> objects;
  for (UiEvent& event : MainEvents()) {
    nlohmann::json message;
    UiEventToJson(event, message);
    objects.push_back(StampUiStateSeq(message));
    ReleaseUiEvent(event);
  }
  ClearRuntimeContext();
  return objects;
}

// The host's serialiser (bad UTF-8 repaired) on finished objects.
void BM_SerializeWithReplacement(benchmark::State& state) {
  const std::vector<nlohmann::json> objects = FinishedObjects();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const nlohmann::json& object : objects) bytes += SerializeWebMessage(object).size();
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * objects.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SerializeWithReplacement);

// The JSON library's plain dump() of the same finished objects.
void BM_PlainDump(benchmark::State& state) {
  const std::vector<nlohmann::json> objects = FinishedObjects();
  size_t bytes = 0;
  for (auto _ : state) {
    // By default dump() throws on malformed UTF-8 instead of repairing it; the names in these
    // objects are well formed.
    for (const nlohmann::json& object : objects) bytes += object.dump().size();
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * objects.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainDump);

}  // namespace
}  // namespace tw
