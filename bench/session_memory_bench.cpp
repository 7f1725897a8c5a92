// Resident memory of a new session of 16 tracks x 16 scenes, built as the app builds one
// (Song::new_project from the preferences' empty layout, which adds the four Return tracks).
// Reports the process's VmRSS after the build and the growth the build caused, in MB.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "runtime/preferences.h"
#include "engine/audio_server.h"
#include "session/layers/layer.h"
#include "session/song/song.h"

namespace {

constexpr int kTracks = 16;
constexpr int kScenes = 16;

// VmRSS of this process in kB, 0 when /proc/self/status cannot be read.
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_NewSessionResidentMemory(benchmark::State& state) {
  tw::ResetPreferencesForTesting();
  tw::SongSettings prefs = tw::GetPreferencesSnapshot();
  prefs.initSongMode = 0;
  prefs.totalTracks = kTracks;
  prefs.totalScenes = kScenes;
  tw::PublishPreferences(prefs);
  long before = 0;
  long after = 0;
  for (auto _ : state) {
    before = ResidentKb();
    auto song = std::make_unique<tw::Song>();
    const bool built = song->new_project(-1, -1, "");
    after = ResidentKb();
    if (!built) state.SkipWithError("new_project failed");
    state.PauseTiming();
    tw::AudioServer::instance()->setSong(nullptr);
    tw::AudioServer::instance()->stop_audio();
    song.reset();
    state.ResumeTiming();
  }
  state.counters["rss_MB"] = static_cast<double>(after) / 1024.0;
  state.counters["growth_MB"] = static_cast<double>(after - before) / 1024.0;
  state.counters["layer_bytes"] = static_cast<double>(sizeof(tw::Layer));
  std::printf("new session %dx%d: VmRSS %.1f MB (growth %.1f MB), sizeof(Layer) %zu\n", kTracks, kScenes,
              static_cast<double>(after) / 1024.0, static_cast<double>(after - before) / 1024.0, sizeof(tw::Layer));
}
BENCHMARK(BM_NewSessionResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
