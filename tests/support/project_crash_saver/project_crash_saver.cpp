// The crash test's child program. Saves session A and session B alternately over one project,
// each save synchronous or handed to the background writer as the seed picks, so that its
// parent can kill it anywhere in a save. Started once, it reads one run per line on stdin,
// "<project.twp> <A|B: first session> <saves> <seed> <kill at call>", and
// forks a saver for each (one start-up for many runs). It answers "pid <saver>", then the saver
// prints "calls <seam calls made>" when it finished, and last "status <wait status>". A saver
// given a kill call above 0 kills itself with SIGKILL just before that call of the file-system
// seam; one whose saves all succeeded exits 0.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime/preferences.h"
#include "app/runtime/runtime_ui_hooks.h"
#include "dsp/native_effect_catalog.h"
#include "engine/audio_server.h"
#include "persistence/project_assets.h"
#include "persistence/project_files.h"
#include "persistence/project_save.h"
#include "plugins/api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/audio_clip.h"
#include "session/layer.h"
#include "session/midi_clip.h"
#include "session/scene.h"
#include "session/song.h"
#include "session/track.h"
#include "support/fake_audio_config.h"
#include "support/fake_port_audio.h"
#include "support/output_ring_feeder.h"
#include "support/recording_file_system.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

bool IsUiThreadHere() { return true; }

AudioClip* AddClip(Song& song, int id, int frames, int channels, float step) {
  std::vector<float> samples(static_cast<size_t>(frames * channels));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 101) * step - 0.5f;
  auto* clip = new AudioClip(std::move(samples), channels, frames, 48000);
  clip->id = id;
  clip->name = "Clip_" + std::to_string(id);
  song.clipPool.push_back(clip);
  return clip;
}

void AddGain(Track& track, int slot, double value) {
  std::shared_ptr<IPlugin> gain(
      CreateNativeEffect("native:gain", track.plugin_slot_holder(slot), 48000, 256).release());
  gain->setNativeParameter(0, value);
  track.plugin_slot_holder(slot)->adoptPlugin(std::move(gain));
}

// Session A and session B: the same kinds of content (clips, audio and MIDI layers, built-in
// effects with state files) in different amounts and values, so every asset name changes too.
void BuildSession(Song& song, bool b) {
  song.set_scene_count(b ? 3 : 2);
  song.refresh_scene_names();
  song.set_bpm(b ? 96.0 : 120.0);
  Track* audio = song.add_track(0, 0, 0, false);
  audio->set_name(b ? "Bass" : "Drums");
  Track* midi = song.add_track(1, 0, 0, false);
  midi->set_name(b ? "Keys B" : "Keys A");
  midi->set_type(1);
  AddClip(song, 7, b ? 3000 : 4000, 2, b ? 0.007f : 0.009f);
  Layer* l = audio->scenes[0]->add_layer_from_pool(7);
  l->Id = 1;
  if (b) {
    AddClip(song, 8, 2500, 1, 0.011f);
    Layer* second = audio->scenes[2]->add_layer_from_pool(8);
    second->Id = 2;
  }
  Layer* m = midi->scenes[1]->add_layer();
  m->Id = 3;
  m->midi = new MidiClip();
  const uint8_t note = b ? 64 : 60;
  std::vector<MidiEvent> events{{0x90, note, 100, 0}, {0x80, note, 0, 480}};
  MidiClip::set_events(m->midi, events, 960);
  AddGain(*audio, 0, b ? 0.25 : 0.75);
  if (b) AddGain(*midi, 0, 0.5);
}

// One save over `path`: a fresh song holding the session, opened on the project when it exists
// so that the save retires the previous save's assets as a save over an open project does.
bool SaveOnce(const std::string& path, bool b, bool async, test::FakeAudioConfig& audioCfg) {
  auto song = std::make_unique<Song>();
  song->audioCfg_ = &audioCfg;
  BuildSession(*song, b);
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

// The forked saver: runs the saves and never returns.
[[noreturn]] void RunSaver(const std::string& path, bool b, int saves, uint64_t seed, long killAt) {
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
  std::fflush(stdout);
  // Skips the exit-time leak check and destructors that belong to the parent's copy.
  ::_exit(status);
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
    BuildSession(warm, true);
  }

  std::string path;
  std::string first;
  int saves = 0;
  uint64_t seed = 0;
  long killAt = 0;
  int status = 0;
  while (std::cin >> path >> first >> saves >> seed >> killAt) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      status = 1;
      break;
    }
    if (pid == 0) RunSaver(path, first == "B", saves, seed, killAt);
    std::printf("pid %d\n", static_cast<int>(pid));
    std::fflush(stdout);
    int waitStatus = 0;
    while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    std::printf("status %d\n", waitStatus);
    std::fflush(stdout);
  }
  ClearRuntimeUiHooks();
  ResetPreferencesForTesting();
  return status;
}

}  // namespace
}  // namespace tw

int main(int argc, char** argv) { return tw::Run(argc, argv); }
