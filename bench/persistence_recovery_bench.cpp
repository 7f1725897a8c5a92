// The recovery tick when it has nothing to write (a clean project, and a changed one still
// inside its quiet time), and a preferences save followed by a load, in a private per-user
// folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/runtime/preferences.h"
#include "engine/audio_server.h"
#include "persistence/project_recovery.h"
#include "session/preferences_file.h"
#include "session/song.h"

namespace {

std::filesystem::path UseTemporaryUserFolder() {
  static const std::filesystem::path folder = [] {
    char pattern[] = "/tmp/tw_recovery_bench_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    const std::filesystem::path path = made ? made : "/tmp";
    ::setenv("LOCALAPPDATA", path.c_str(), 1);
    return path;
  }();
  return folder;
}

class IdleHost final : public tw::IProjectRecoveryTickHost {
 public:
  explicit IdleHost(tw::Song* song) : song_(song) {}
  bool appGoneOrShuttingDown() override { return false; }
  tw::Song* song() override { return song_; }
  bool coreRunning() override { return true; }
  bool pluginLoadsPending() override { return false; }
  bool commandsQueued() override { return false; }
  int64_t steadyNowNs() override { return now_ += 2'000'000; }  // never 8 s apart in a run
  tw::ProjectRecoveryTracking& tracking() override { return tracking_; }
  void scheduleNext() override { ++scheduled_; }
  int64_t scheduled_ = 0;

 private:
  tw::Song* song_;
  int64_t now_ = 0;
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

}  // namespace
