// Resident memory of a new empty set, built as the app builds a new project of the performer's
// own layout (initSongMode 2, "CUSTOM": Song::new_project from the preferences' track and scene
// counts, which adds the four Return tracks), and the time the build takes. Per size (4 x 8,
// 16 x 32, 64 x 64 and 64 x 128 tracks x scenes) and per layer pool of the tracks (one-bar
// tracks, 128 slots a cell, and quantize mode 3, 512 slots a cell). Each set is built in a fresh
// process (see bench_fresh_process.h), one at a time. Reported: the process's VmRSS once the set
// is built and has settled (rss_MB), the same process's before the build (base_MB), the seconds
// the build took (build_s, also the benchmark's time), and the tracks (the Return tracks among
// them) and scenes built: the build lowers counts the machine cannot hold.
// One size alone: --benchmark_filter=64x128/128slots.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "bench_fresh_process.h"
#include "bench_temp_folder.h"
#include "runtime/preferences.h"
#include "session/song/song.h"

namespace {

constexpr const char* kChildFlag = "--tw-new-set";

struct Size {
  int tracks;
  int scenes;
};
constexpr Size kSizes[] = {{4, 8}, {16, 32}, {64, 64}, {64, 128}};

struct Pool {
  int slots;
  int quantizeMode;
};
constexpr Pool kPools[] = {{128, 1}, {512, 3}};

// The child's part: builds the set and prints its figures. The set is left to the process's end:
// its teardown is no part of the figures and takes as long as the build.
int MeasureNewSet(int tracks, int scenes, int quantizeMode) {
  const tw::bench::TempFolder folder("tw-bench-new-set");
  ::setenv("LOCALAPPDATA", folder.path().c_str(), 1);
  tw::ResetPreferencesForTesting();
  tw::SongSettings prefs = tw::GetPreferencesSnapshot();
  prefs.initSongMode = 2;
  prefs.totalTracks = tracks;
  prefs.totalScenes = scenes;
  prefs.quantize_modes = {quantizeMode};
  tw::PublishPreferences(prefs);
  const double baseMb = tw::bench::ResidentMb();
  auto song = std::make_unique<tw::Song>();
  const auto t0 = std::chrono::steady_clock::now();
  const bool built = song->new_project(tracks, scenes, "");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // What the build started (the stream's attempt, the writers' threads) settles first.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  tw::bench::PrintFigure("base_MB", baseMb);
  tw::bench::PrintFigure("rss_MB", tw::bench::ResidentMb());
  tw::bench::PrintFigure("build_s", seconds);
  tw::bench::PrintFigure("tracks", static_cast<double>(song->tracks.size()));
  tw::bench::PrintFigure("scenes", song->sceneCount);
  std::fflush(stdout);
  song.release();
  return built ? 0 : 1;
}

void BM_NewSetResidentMemory(benchmark::State& state, Size size, Pool pool) {
  std::map<std::string, double> figures;
  for (auto _ : state) {
    std::string error;
    auto measured = tw::bench::RunFreshChild(
        {kChildFlag, std::to_string(size.tracks), std::to_string(size.scenes), std::to_string(pool.quantizeMode)},
        error);
    if (!measured) return state.SkipWithError(error.c_str());
    figures = std::move(*measured);
    state.SetIterationTime(figures["build_s"]);
  }
  for (const char* name : {"rss_MB", "base_MB", "build_s", "tracks", "scenes"}) state.counters[name] = figures[name];
}

void RegisterNewSets() {
  for (const Pool& pool : kPools) {
    for (const Size& size : kSizes) {
      const std::string name = "BM_NewSetResidentMemory/" + std::to_string(size.tracks) + "x" +
                               std::to_string(size.scenes) + "/" + std::to_string(pool.slots) + "slots";
      benchmark::RegisterBenchmark(name.c_str(), BM_NewSetResidentMemory, size, pool)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], kChildFlag) == 0) {
    return MeasureNewSet(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterNewSets();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
