// Opening a project whose clips hold 1 GB of float audio (TW_BENCH_PROJECT_MB overrides the
// size), against `cp` of the same bytes on the same file system, plain and with the copies
// fsynced. The load's counter "vsCp" is its time over the plain copy's, a copy timed in each round
// ("cp_s"); the aim is at most 1.5. BM_ProjectLoad/0 reads clip files written by libsndfile (an
// 88-byte header), BM_ProjectLoad/1 files written by the project save itself (a 58-byte header),
// which is what a saved project holds. BM_FreshSampleMemory is the floor under any load that keeps
// the samples: filling the same bytes of fresh memory, in buffers of the clips' sizes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "persistence/project_assets.h"
#include "persistence/project_load.h"
#include "session/media/audio_file.h"
#include "session/song/song.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kClipCount = 16;
constexpr int kChannels = 2;

struct BenchProject {
  fs::path folder;
  fs::path file;
  uint64_t bytes = 0;
};

// Removes a folder when the program ends.
struct RemovedAtExit {
  fs::path path;
  ~RemovedAtExit() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Writes the clips as 32-bit float WAV files (through libsndfile, or as the project save writes
// them) and the document that names them, once; the folder goes when the program ends.
BenchProject MakeProject(bool savedByProgram) {
  BenchProject p;
  const char* env = std::getenv("TW_BENCH_PROJECT_MB");
  const uint64_t total = (env ? std::strtoull(env, nullptr, 10) : 1024ull) << 20;
  std::string pattern = (fs::temp_directory_path() / "tw-bench-load-XXXXXX").string();
  p.folder = ::mkdtemp(pattern.data());
  fs::create_directories(p.folder / "song" / "audio");
  const int frames = static_cast<int>(total / kClipCount / (kChannels * sizeof(float)));
  std::vector<float> samples(static_cast<size_t>(frames) * kChannels);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>((i * 7919 % 2000) / 1000.0 - 1.0);
  nlohmann::json doc = {{"TotalTracks", 1}, {"TotalScenes", 1}};
  nlohmann::json layers = nlohmann::json::array();
  for (int c = 0; c < kClipCount; ++c) {
    const std::string name = std::to_string(c) + "_tw_1_0.wav";
    const fs::path file = p.folder / "song" / "audio" / name;
    bool ok = false;
    if (savedByProgram) {
      tw::ClipAssetRecord record;
      record.clipId = c;
      record.channels = kChannels;
      record.sampleRate = 44100;
      record.format = 1;
      ok = tw::WriteClipAssetSamples(record, samples, file.string());
    } else {
      tw::WriteWavFile(file.c_str(), 44100, samples.data(), static_cast<int>(samples.size()), kChannels, 1, &ok);
    }
    if (!ok) std::abort();
    doc["AudioClips"].push_back({{"Id", c}, {"Filename", name}});
    layers.push_back({{"Id", c}, {"ClipId", c}});
    p.bytes += fs::file_size(p.folder / "song" / "audio" / name);
  }
  doc["AudioTracks"] = nlohmann::json::array({{{"Id", 0}, {"QuantizeMode", 3}, {"Scenes", {{{"Id", 0}, {"Layers", layers}}}}}});
  p.file = p.folder / "song" / "song.twp";
  std::ofstream(p.file) << doc.dump(4);
  return p;
}

const BenchProject& Project(bool savedByProgram = false) {
  static const BenchProject plain = MakeProject(false);
  static const RemovedAtExit plainRemoved{plain.folder};
  if (!savedByProgram) return plain;
  static const BenchProject saved = MakeProject(true);
  static const RemovedAtExit savedRemoved{saved.folder};
  return saved;
}

bool Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double CopySeconds(bool fsynced, const BenchProject& p = Project()) {
  const fs::path target = p.folder / "copy";
  fs::remove_all(target);
  const auto start = std::chrono::steady_clock::now();
  if (!Run({"cp", "-r", (p.folder / "song" / "audio").string(), target.string()})) std::abort();
  if (fsynced) {
    for (const auto& entry : fs::directory_iterator(target)) {
      const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
    }
    const int dir = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fs::remove_all(target);
  return seconds;
}

void BM_CopyAudio(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(CopySeconds(false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Project().bytes));
}
BENCHMARK(BM_CopyAudio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CopyAudioFsynced(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(CopySeconds(true));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Project().bytes));
}
BENCHMARK(BM_CopyAudioFsynced)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ProjectLoad(benchmark::State& state) {
  const BenchProject& p = Project(state.range(0) != 0);
  auto song = std::make_unique<tw::Song>();
  double total = 0.0;
  double copyTotal = 0.0;
  for (auto _ : state) {
    song->cleanup_song();
    const auto start = std::chrono::steady_clock::now();
    if (!tw::LoadProjectIntoSong(*song, p.file.string(), nullptr)) std::abort();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
    // A copy in every round, beside its load: on a shared machine one copy timed up front can
    // be far from the conditions the loads run in.
    state.PauseTiming();
    copyTotal += CopySeconds(false, p);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.bytes));
  state.counters["cp_s"] = copyTotal / static_cast<double>(state.iterations());
  if (copyTotal > 0.0) state.counters["vsCp"] = total / copyTotal;
}
BENCHMARK(BM_ProjectLoad)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The memory side of the load alone: the previous round's buffers are freed first, as the load's
// round clears the session first, then each buffer is reserved as the loader reserves it and filled.
void BM_FreshSampleMemory(benchmark::State& state) {
  const BenchProject& p = Project();
  const size_t floatsPerClip = p.bytes / kClipCount / sizeof(float);
  std::vector<std::vector<float>> buffers;
  for (auto _ : state) {
    buffers.clear();
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < kClipCount; ++c) {
      std::vector<float>& b = buffers.emplace_back();
      tw::ReserveClipSamples(b, floatsPerClip);
      b.resize(floatsPerClip, 0.25f);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(buffers.back().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.bytes));
}
BENCHMARK(BM_FreshSampleMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
