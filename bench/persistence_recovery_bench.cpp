// The recovery tick when it has nothing to write (a clean project, and a changed one still
// inside its quiet time); a preferences save followed by a load; and checkpoints of a session
// holding 48 MiB and 256 MiB of clip audio (32-bit float assets), the larger beside `cp` of the
// asset it wrote, in the same run. A checkpoint runs its whole write inside the save barrier, so
// its time is also the time the session is held quiet.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_audio_config.h"
#include "runtime/log.h"
#include "runtime/preferences.h"
#include "engine/audio_server.h"
#include "persistence/project_files.h"
#include "persistence/project_recovery.h"
#include "session/media/audio_clip.h"
#include "session/song/preferences_file.h"
#include "session/song/song.h"

extern char** environ;

namespace {

// The per-user folder of every benchmark here: a new temporary folder, removed with all the
// checkpoints and copies in it when the program ends.
class TemporaryUserFolder {
 public:
  TemporaryUserFolder() {
    char pattern[] = "/tmp/tw_recovery_bench_XXXXXX";
    if (const char* made = ::mkdtemp(pattern)) path_ = made;
    ::setenv("LOCALAPPDATA", path_.empty() ? "/tmp" : path_.c_str(), 1);
  }
  ~TemporaryUserFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::filesystem::path UseTemporaryUserFolder() {
  static const TemporaryUserFolder folder;
  return folder.path().empty() ? std::filesystem::path("/tmp") : folder.path();
}

class IdleHost final : public tw::IProjectRecoveryTickHost {
 public:
  explicit IdleHost(tw::Song* song) : song_(song) {}
  bool appGoneOrShuttingDown() override { return false; }
  tw::Song* song() override { return song_; }
  bool coreRunning() override { return true; }
  bool pluginLoadsPending() override { return false; }
  bool commandsQueued() override { return false; }
  // The clock stands still, so a changed project never reaches its quiet time and no
  // checkpoint is written in the middle of the measurement.
  int64_t steadyNowNs() override { return 1'000'000'000; }
  tw::ProjectRecoveryTracking& tracking() override { return tracking_; }
  void scheduleNext() override { ++scheduled_; }
  int64_t scheduled_ = 0;

 private:
  tw::Song* song_;
  tw::ProjectRecoveryTracking tracking_;
};

void BM_RecoveryTickIdle(benchmark::State& state) {
  UseTemporaryUserFolder();
  auto song = std::make_unique<tw::Song>();
  if (state.range(0) != 0) song->bump_edit_revision();  // changed, waiting for quiet
  IdleHost host(song.get());
  for (auto _ : state) {
    tw::RunProjectRecoveryTick(host);
    benchmark::DoNotOptimize(host.scheduled_);
  }
  state.SetLabel(state.range(0) != 0 ? "dirty, not quiet" : "clean");
  tw::AudioServer::instance()->setSong(nullptr);
}
BENCHMARK(BM_RecoveryTickIdle)->Arg(0)->Arg(1);

void BM_PreferencesSaveThenLoad(benchmark::State& state) {
  UseTemporaryUserFolder();
  tw::SongSettings settings;
  settings.pluginDirectories = {"/opt/vst3", "/usr/lib/vst3"};
  for (auto _ : state) {
    tw::SavePreferencesFile(settings, "SettingsPreferences.xml");
    tw::LoadSettingsPreferences("SettingsPreferences.xml");
  }
}
BENCHMARK(BM_PreferencesSaveThenLoad)->Unit(benchmark::kMicrosecond);

// Checkpoints of a session whose one clip (kept in the pool) holds `bytes` of audio, each into an
// emptied slot as the recovery tick writes them. Reports the time the session was held quiet.
void RunCheckpoints(benchmark::State& state, size_t bytes) {
  UseTemporaryUserFolder();
  tw::SongSettings prefs = tw::GetPreferencesSnapshot();
  prefs.internalAudioSaveFormat = 1;
  tw::PublishPreferences(prefs);
  tw::InstallProjectFiles();
  static tw::bench::BenchAudioConfig audio;
  auto song = std::make_unique<tw::Song>();
  song->audioCfg_ = &audio;
  const int frames = static_cast<int>(bytes / sizeof(float) / 2);
  tw::AudioClip* clip =
      song->create_AudioClip(std::vector<float>(static_cast<size_t>(frames) * 2, 0.25f), 2, frames, 48000, 1);
  // A save writes only the clips it references; a clip kept in the pool is one of them.
  clip->keepInPool = true;
  const std::string payload = tw::GetProjectRecoveryPayloadPath("A").string();
  const std::filesystem::path slot = std::filesystem::path(payload).parent_path();
  // The save logs how long it held the session quiet ("protectedUs="); read it back from the log.
  tw::StopLogWriter();
  tw::StartLogWriter();
  tw::ExchangeDiagnosticLoggingEnabled(true);
  tw::SetDiagnosticLogLevel(1);
  for (auto _ : state) {
    // Like the recovery tick, each checkpoint goes into an emptied slot; the last one stays for
    // the copy below.
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::remove_all(slot, ec);
    std::filesystem::create_directories(slot, ec);
    song->bump_edit_revision();
    state.ResumeTiming();
    if (!song->save_recovery_checkpoint_consistent(payload)) state.SkipWithError("checkpoint failed");
  }
  tw::StopLogWriter();
  tw::ExchangeDiagnosticLoggingEnabled(false);
  std::ifstream log(tw::GetLogFilePath());
  double protectedUs = 0;
  int saves = 0;
  for (std::string line; std::getline(log, line);) {
    const size_t at = line.find(" protectedUs=");
    if (at == std::string::npos) continue;
    protectedUs += std::strtod(line.c_str() + at + 13, nullptr);
    ++saves;
  }
  if (saves > 0) state.counters["protected_ms"] = protectedUs / saves / 1000.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  tw::AudioServer::instance()->setSong(nullptr);
}

// Within the writer's 64 MiB budget for audio written after an early release; a checkpoint has
// no early release.
void BM_Checkpoint48MiB(benchmark::State& state) { RunCheckpoints(state, size_t{48} << 20); }
BENCHMARK(BM_Checkpoint48MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Checkpoint256MiB(benchmark::State& state) { RunCheckpoints(state, size_t{256} << 20); }
BENCHMARK(BM_Checkpoint256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// `cp` of the largest asset the checkpoint above wrote, then an fsync of the copy: a save's
// files are durable when it returns, so the copy is made durable too.
void BM_Cp256MiB(benchmark::State& state) {
  const std::filesystem::path assets = tw::GetProjectRecoveryPayloadPath("A").parent_path() / "audio";
  std::filesystem::path source;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(assets, ec)) {
    if (source.empty() || e.file_size() > std::filesystem::file_size(source)) source = e.path();
  }
  if (source.empty()) {
    state.SkipWithError("run the checkpoint benchmark first");
    return;
  }
  const std::string from = source.string();
  const std::string to = (UseTemporaryUserFolder() / "copy.wav").string();
  for (auto _ : state) {
    char* argv[] = {const_cast<char*>("cp"), const_cast<char*>(from.c_str()), const_cast<char*>(to.c_str()), nullptr};
    pid_t pid = 0;
    int status = 0;
    if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
        status != 0) {
      state.SkipWithError("cp failed");
    }
    const int fd = ::open(to.c_str(), O_RDONLY);
    if (fd < 0 || ::fsync(fd) != 0) state.SkipWithError("fsync failed");
    if (fd >= 0) ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(source, ec)));
}
BENCHMARK(BM_Cp256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
