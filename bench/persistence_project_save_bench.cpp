// Saving a project that holds 1 GB of float clip audio, against `cp` of the same bytes to the
// same file system in the same run, with and without the copy fsynced. The save always makes
// its files durable (fsync of every file and folder), so "ratio_vs_cp_fsync" is the fair
// comparison; "ratio_vs_cp" shows what durability costs. Set TW_BENCH_DIR to measure on another
// file system (default: the temporary folder).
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

#include "bench_audio_config.h"
#include "persistence/project_assets.h"
#include "persistence/project_files.h"
#include "session/media/audio_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kSamples = (1ull << 30) / sizeof(float);  // 1 GB of float samples
constexpr int kChannels = 2;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

bool RunCp(const std::string& from, const std::string& to) {
  const char* argv[] = {"cp", from.c_str(), to.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool FsyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void BM_SaveOneGigabyteProject(benchmark::State& state) {
  const char* base = std::getenv("TW_BENCH_DIR");
  std::string pattern = ((base ? fs::path(base) : fs::temp_directory_path()) / "tw-save-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path dir = pattern;
  tw::InstallProjectFiles();
  tw::bench::BenchAudioConfig audio;
  auto song = std::make_unique<tw::Song>();
  song->audioCfg_ = &audio;
  song->set_scene_count(1);
  tw::Track* track = song->add_track(0, 0, 0, false);
  std::vector<float> samples(kSamples);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 4099) / 4099.0f - 0.5f;
  auto* clip = new tw::AudioClip(std::move(samples), kChannels, static_cast<int>(kSamples / kChannels), 48000);
  clip->id = 1;
  song->clipPool.push_back(clip);
  track->scenes[0]->add_layer_from_pool(1);

  // The bytes `cp` copies: the WAV the save writes, as a plain file.
  const std::string source = (dir / "source.wav").string();
  tw::ClipAssetRecord shell;
  shell.channels = kChannels;
  shell.sampleRate = 48000;
  shell.format = 1;
  if (!tw::WriteClipAssetSamples(shell, clip->samples, source)) {
    state.SkipWithError("cannot write the source file");
    return;
  }

  int n = 0;
  double saveSum = 0.0;
  double cpSum = 0.0;
  double cpFsyncSum = 0.0;
  for (auto _ : state) {
    // Appended: "r" + a temporary string makes GCC 12 warn of a false overlap (-Wrestrict).
    std::string roundName = "r";
    roundName += std::to_string(n++);
    const fs::path round = dir / roundName;
    fs::create_directories(round);
    const Clock::time_point s0 = Clock::now();
    const bool saved = song->save_project_consistent((round / "project.twp").string());
    const Clock::time_point s1 = Clock::now();
    const std::string copy = (round / "copy.wav").string();
    const bool copied = RunCp(source, copy);
    const Clock::time_point c1 = Clock::now();
    const std::string synced = (round / "copy_synced.wav").string();
    const bool copiedSynced = RunCp(source, synced) && FsyncFile(synced);
    const Clock::time_point c2 = Clock::now();
    if (!saved || !copied || !copiedSynced) {
      state.SkipWithError("save or copy failed");
      break;
    }
    const double save = Seconds(s0, s1);
    state.SetIterationTime(save);
    saveSum += save;
    cpSum += Seconds(s1, c1);
    cpFsyncSum += Seconds(c1, c2);
    std::error_code ec;
    fs::remove_all(round, ec);
  }
  const double rounds = n > 0 ? n : 1;
  state.counters["save_s"] = saveSum / rounds;
  state.counters["cp_s"] = cpSum / rounds;
  state.counters["cp_fsync_s"] = cpFsyncSum / rounds;
  if (cpSum > 0.0 && cpFsyncSum > 0.0) {
    state.counters["ratio_vs_cp"] = saveSum / cpSum;
    state.counters["ratio_vs_cp_fsync"] = saveSum / cpFsyncSum;
  }
  song.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_SaveOneGigabyteProject)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
