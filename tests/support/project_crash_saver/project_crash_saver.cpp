// The crash test's child program. Saves session A and session B alternately over one project,
// each save synchronous or handed to the background writer as the seed picks, so that its
// parent can kill it anywhere in a save. One run per request line,
// "<project.twp> <A|B: first session> <saves> <seed> <kill at call>", run in a forked saver
// (support/crash_child.h); the saver prints "calls <seam calls made>" when it finished. A saver
// given a kill call above 0 kills itself with SIGKILL just before that call of the file-system
// seam; one whose saves all succeeded exits 0.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/preferences.h"
#include "runtime/runtime_ui_hooks.h"
#include "engine/audio_server.h"
#include "persistence/project_assets.h"
#include "persistence/project_files.h"
#include "persistence/project_save.h"
#include "session/song/song.h"
#include "support/crash_child.h"
#include "support/crash_session.h"
#include "support/fake_audio_config.h"
#include "support/fake_port_audio.h"
#include "support/output_ring_feeder.h"
#include "support/recording_file_system.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

bool IsUiThreadHere() { return true; }

// One save over `path`: a fresh song holding the session, opened on the project when it exists
// so that the save retires the previous save's assets as a save over an open project does.
bool SaveOnce(const std::string& path, bool b, bool async, test::FakeAudioConfig& audioCfg) {
  auto song = std::make_unique<Song>();
  song->audioCfg_ = &audioCfg;
  test::BuildCrashSession(*song, b);
  if (fs::exists(path)) song->update_project_paths(path.c_str());
  if (!async) return song->save_project_consistent(path);

  // The background writer's path: the writer hands its files over, the worker writes and
  // fsyncs them, the poll renames.
  const nlohmann::json previous = ReadProjectJsonFile(song->projectPath);
  const std::vector<std::string> previousAssets =
      song->projectPath.empty() ? std::vector<std::string>{}
                                : CollectReferencedProjectAssets(previous, (fs::path(path).parent_path() / "audio").string());
  std::shared_ptr<PendingProjectSave> record;
  std::vector<std::string> retired;
  if (!song->save_project(path, retired, previous, previousAssets, [] {}, &record) || !record) return false;
  song->pendingManualSave = record;
  song->projectSaveWorker = std::jthread([record] { RunPendingProjectSaveWorker_(record); });
  AudioServer::instance()->setSong(std::shared_ptr<Song>(song.get(), [](Song*) {}));
  Song::ManualSaveResult r;
  while (!r.done) {
    r = song->poll_manual_project_save_async();
    if (!r.done) std::this_thread::yield();
  }
  AudioServer::instance()->setSong(nullptr);
  return r.success;
}

// The forked saver: runs the saves; 0 when all succeeded.
int RunSaver(const std::string& path, bool b, int saves, uint64_t seed, long killAt) {
  std::mt19937_64 rng(seed);
  test::RecordingFileSystem recorder;
  long calls = 0;
  recorder.onCall([&calls, killAt](const std::string&) {
    if (++calls == killAt) ::kill(::getpid(), SIGKILL);
  });
  int status = 0;
  {
    platform::ScopedFileSystemOverride seam(recorder);
    test::FakeAudioConfig audioCfg;
    for (int i = 0; i < saves; ++i) {
      const bool async = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
      if (!SaveOnce(path, b, async, audioCfg)) {
        std::fprintf(stderr, "save %d (%s, %s) failed\n", i, b ? "B" : "A", async ? "async" : "sync");
        status = 1;
        break;
      }
      b = !b;
    }
  }
  std::printf("calls %ld\n", calls);
  return status;
}

int Run(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s, then one run per line on stdin\n", argv[0]);
    return 2;
  }

  test::FakePortAudio fakePa;
  test::ScopedFakePortAudio installed(fakePa);
  test::ResetAudioStreamStateForTest();
  ResetPreferencesForTesting();
  SongSettings prefs = GetPreferencesSnapshot();
  prefs.internalAudioSaveFormat = 1;
  PublishPreferences(prefs);
  InstallProjectFiles();
  RuntimeUiHooks hooks;
  hooks.isUiThread = &IsUiThreadHere;
  PublishRuntimeUiHooks(hooks);
  {
    // The first song pays the one-time start-up costs here, not in every saver.
    test::FakeAudioConfig audioCfg;
    Song warm;
    warm.audioCfg_ = &audioCfg;
    test::BuildCrashSession(warm, true);
  }

  const int status = test::RunCrashChildRequests([](const std::string& request) {
    std::istringstream in(request);
    std::string path;
    std::string first;
    int saves = 0;
    uint64_t seed = 0;
    long killAt = 0;
    if (!(in >> path >> first >> saves >> seed >> killAt)) return 2;
    return RunSaver(path, first == "B", saves, seed, killAt);
  });
  ClearRuntimeUiHooks();
  ResetPreferencesForTesting();
  return status;
}

}  // namespace
}  // namespace tw

int main(int argc, char** argv) { return tw::Run(argc, argv); }
