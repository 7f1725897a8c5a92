// Session edits from the page while a clip plays, heard end to end: the real AudioServer on JACK's
// dummy backend, the real CoreThread, the dispatcher and the event pump (this thread is the UI
// thread), and a JACK client of the test that listens to the engine's outputs. One request at a
// time: scene and track structure, a cell clear, the undo and redo of a recorded take, a clip
// import, every "midiMap:" request and a MIDI learn that completes. The clip never holds an exact
// zero, so every run of exact zeros the listener hears is output the engine did not deliver.
//
// The test prints, per request, how long it held the engine (all its holds together, as the
// engine counts them), the runs of zeros, the frames heard while the engine's callback did not
// run and the underruns, and asks that a hold shorter than the output's lead leaves no run of
// zeros, that no run outlasts its hold by more than one block, and that the stream never stops.
// A request whose window saw the JACK server run late, or an underrun (a hold's silence never
// counts as one, so the core thread was late on its own: a busy machine keeps it off the CPU now
// and then), is printed but not judged: either drops output whatever the hold does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus/ui_buses.h"
#include "core/loop/core_clock.h"
#include "core/loop/core_thread.h"
#include "core/loop/render_pacer.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "engine/midi_server.h"
#include "midimap/midi_map_actions.h"
#include "midimap_model/midi_mapping.h"
#include "records/session_modes.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "session/layers/layer.h"
#include "session/media/audio_clip.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "support/fake_file_dialog_service.h"
#include "support/fake_port_midi.h"
#include "support/fake_ui_publish_host.h"
#include "support/fake_web_view.h"
#include "support/jack_capture_client.h"
#include "support/jack_system_device.h"
#include "support/output_ring_feeder.h"
#include "support/scoped_env.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/web_message.h"
#include "ui/host/web_message_dispatcher.h"
#include "ui/publish/ui_event_pump.h"
#include "ui/requests/file_requests_fixture.h"
#include "ui/ui_publish_rig.h"

namespace tw {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kBlock = 512;
constexpr int kPlayingTrack = 0;  // plays the clip all along
constexpr int kTakeTrack = 1;     // records the take that is undone and redone
constexpr int kSpareTrack = 2;    // holds the cell that is cleared and the imported clip
// A run of exact zeros at least this long is output the engine did not deliver.
constexpr size_t kMinZeroRun = 8;

// The stretches of the listener's recording where both channels are exactly zero.
struct ZeroRuns {
  size_t count = 0;
  size_t longest = 0;  // frames
};
ZeroRuns FindZeroRuns(const std::vector<float>& left, const std::vector<float>& right, size_t begin, size_t end) {
  ZeroRuns runs;
  size_t run = 0;
  auto close = [&] {
    if (run >= kMinZeroRun) {
      ++runs.count;
      runs.longest = std::max(runs.longest, run);
    }
    run = 0;
  };
  for (size_t i = begin; i < end; ++i) {
    if (left[i] == 0.0f && right[i] == 0.0f) {
      ++run;
    } else {
      close();
    }
  }
  close();
  return runs;
}

// This thread as the UI thread: what other threads post to it, and the calls it schedules (their
// delays ignored), wait in a queue until pump() runs them here.
class TestUiThread {
 public:
  TestUiThread() {
    thread() = std::this_thread::get_id();
    RuntimeUiHooks hooks;
    hooks.isUiThread = [] { return std::this_thread::get_id() == thread(); };
    hooks.dispatcherPost = [](std::function<void()> fn) { push(std::move(fn)); };
    hooks.schedulerSchedule = [](int, std::function<void()> fn) { push(std::move(fn)); };
    PublishRuntimeUiHooks(hooks);
  }
  ~TestUiThread() {
    ClearRuntimeUiHooks();
    std::lock_guard<std::mutex> lock(mutex());
    queue().clear();
  }
  TestUiThread(const TestUiThread&) = delete;
  TestUiThread& operator=(const TestUiThread&) = delete;

  void pump() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mutex());
        if (queue().empty()) return;
        fn = std::move(queue().front());
        queue().pop_front();
      }
      fn();
    }
  }

 private:
  static void push(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex());
    queue().push_back(std::move(fn));
  }
  static std::thread::id& thread() {
    static std::thread::id id;
    return id;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::deque<std::function<void()>>& queue() {
    static std::deque<std::function<void()>> q;
    return q;
  }
};

// One request of the table and the condition that says the core has carried it out.
struct Step {
  std::string name;
  std::function<void()> request;
  std::function<bool()> done = [] { return true; };
};

// What one request did to the sound.
struct Heard {
  double holdMs = 0.0;
  ZeroRuns zeros;
  uint64_t underruns = 0;
  // Frames the listener heard while the engine's callback did not run: the stream was stopped.
  int64_t stoppedFrames = 0;
  bool serverLate = false;  // the JACK server ran late in the window
  bool done = false;
};

class SessionEditHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("JACK_DEFAULT_SERVER")) GTEST_SKIP() << "needs the JACK dummy server (scripts/test starts it)";
    ClearRuntimeContext();
    ResetPreferencesForTesting();
    DestroyUiBuses();
    CreateUiBuses();
    test::ForgetPublishingState();
    test::ResetAudioStreamStateForTest();
    InstallMidiMapActions();
    server_ = AudioServer::instance();
    test::SelectJackSystemDevice(*server_, kBlock);
    if (HasFatalFailure()) return;
    rate_ = static_cast<int>(server_->getSampleRate());

    song_ = std::make_shared<Song>();
    song_->audioCfg_ = server_;
    song_->metro->set_bpm(120.0f, 1.0f);
    song_->metro->set_is_muted(true);
    song_->set_scene_count(4);
    AddTrack(kPlayingTrack);
    Track* take = AddTrack(kTakeTrack);
    AddTrack(kSpareTrack);
    ASSERT_FALSE(HasFailure()) << "a track could not be added";
    take->quantizeMode = QuantizeMode::kImmediate;
    take->set_armed(true);
    AddClip(kPlayingTrack, 0, true);
    AddClip(kSpareTrack, 1, false);
    if (HasFatalFailure()) return;
    song_->propagate_audio_config_to_tracks();
    ASSERT_TRUE(song_->midiServer->rebuildInputPorts({{"Remote", false, false, true}}));
    server_->setSong(song_);

    ASSERT_EQ(server_->start_audio(0), paNoError);
    started_ = true;
    song_->transportRunning.store(true);
    song_->fire_pending_tracks(false);

    core_ = std::make_unique<CoreThread>(song_.get(), server_, song_->midiServer, SystemCoreClock());
    RuntimeContext context;
    context.song = song_.get();
    context.coreThread = core_.get();
    context.published = true;
    PublishRuntimeContext(context);
    SetMainShellWebView(view_);
    SetMainShellPageLive(true);
    AdvanceMainShellSessionGeneration();
    ASSERT_TRUE(core_->resumePreservingDeferredState());

    std::string error;
    ASSERT_TRUE(capture_.open("tarnwick-hold-listener", error)) << error;
    ASSERT_TRUE(capture_.connect("PortAudio:out_0", 0));
    ASSERT_TRUE(capture_.connect("PortAudio:out_1", 1));
    capture_.setRecording(true);
  }

  void TearDown() override {
    capture_.close();
    if (core_) core_->stop();
    SetMainShellWebView(nullptr);
    SetMainShellPageLive(false);
    ClearRuntimeContext();
    core_.reset();
    if (started_) test::CloseJackSystemDevice(*server_);
    if (server_) server_->setSong(nullptr);
    test::ResetAudioStreamStateForTest();
    song_.reset();
    DestroyUiBuses();
    test::ForgetPublishingState();
    ResetPreferencesForTesting();
  }

  Track* AddTrack(int id) {
    Track* track = song_->add_track(id, 0, QuantizeMode::kOneBar, true);
    EXPECT_NE(track, nullptr);
    if (!track) return nullptr;
    track->resetInputBuffer();
    track->resizeBuffers(2, kBlock);
    track->set_monitor_style(MonitorStyle::kOff);
    return track;
  }

  // A one-second square wave of +-0.1 (never zero) in the track's cell, without fades; fired
  // when `play`.
  void AddClip(int trackId, int scene, bool play) {
    std::vector<float> samples(static_cast<size_t>(rate_) * 2);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i / 2 / 64) % 2 == 0 ? 0.1f : -0.1f;
    AudioClip* clip = song_->create_AudioClip(std::move(samples), 2, rate_, rate_, -1);
    ASSERT_NE(clip, nullptr);
    if (play) playingClipId_ = clip->id;
    Track* track = song_->get_track_by_id(trackId);
    Layer* layer = track->scenes[static_cast<size_t>(scene)]->add_layer_from_pool(clip->id);
    ASSERT_NE(layer, nullptr);
    layer->FadeIn = 0;
    layer->FadeOut = 0;
    layer->playing = false;
    if (play) track->fire(false);
  }

  // The UI thread's part for `ms`: posted work and the event pump every 16 ms.
  void Idle(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      ui_.pump();
      host_.now += 16;
      PumpMainShellSpaEvents(view_.get());
      host_.pending.clear();
      view_->Clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
  }
  // Runs the UI thread's part until `done` holds, at most 3 s; false when it never did.
  bool IdleUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 190; ++i) {
      if (done()) return true;
      Idle(16);
    }
    return done();
  }

  void Send(json request) {
    HandleMainShellWebMessageReceived(view_, view_.get(), test::FakeWebView::kEntryUri, request.dump());
    ui_.pump();
  }

  int SceneCount() {
    std::lock_guard lock(song_->structureMutex);
    return song_->sceneCount;
  }
  size_t TrackCount() {
    std::lock_guard lock(song_->structureMutex);
    return song_->tracks.size();
  }
  // The used layers of a cell, and how many of them record.
  int UsedLayers(int trackId, int scene, int* recording = nullptr) {
    std::lock_guard lock(song_->structureMutex);
    Scene* cell = song_->get_scene(trackId, scene);
    int used = 0;
    if (recording) *recording = 0;
    for (const Layer* l : cell ? cell->layers : std::vector<Layer*>{}) {
      if (!l || l->slotFree) continue;
      ++used;
      if (recording && l->recording) ++*recording;
    }
    return used;
  }
  bool HasMapping(int parent, const std::string& name) {
    MidiMappingLock lock(*song_);
    return song_->find_midi_mapping(parent, name) != nullptr;
  }

  // Runs the step and listens to what it did; the window lasts until the core carried it out
  // and the output of that moment has reached the listener.
  Heard Listen(const Step& step) {
    // Counted from before the quiet lead-in: the silence of an underrun or a late server cycle in
    // it can still be on its way to the listener when the window opens.
    const uint64_t underruns = server_->underrunCount.load();
    const int xruns = capture_.xruns();
    Idle(200);
    Heard heard;
    const size_t firstFrame = capture_.frames();
    const uint64_t firstPlayed = server_->streamFramePosition.load();
    const uint64_t heldBefore = server_->engineHeldNs.load();
    step.request();
    heard.done = IdleUntil(step.done);
    Idle(400);
    const size_t lastFrame = capture_.frames();
    const uint64_t lastPlayed = server_->streamFramePosition.load();
    heard.holdMs = static_cast<double>(server_->engineHeldNs.load() - heldBefore) / 1e6;
    heard.zeros = FindZeroRuns(capture_.channel(0), capture_.channel(1), firstFrame, lastFrame);
    heard.underruns = server_->underrunCount.load() - underruns;
    heard.stoppedFrames = static_cast<int64_t>(lastFrame - firstFrame) - static_cast<int64_t>(lastPlayed - firstPlayed);
    heard.serverLate = capture_.xruns() != xruns;
    return heard;
  }

  AudioServer* server_ = nullptr;
  int rate_ = 0;
  int playingClipId_ = -1;
  std::shared_ptr<Song> song_;
  std::unique_ptr<CoreThread> core_;
  bool started_ = false;
  test::ScopedTempDir dir_;
  test::ScopedEnv appData_{"LOCALAPPDATA", (dir_.path() / "appdata").string()};
  test::ScopedEnv runtimeDir_{"XDG_RUNTIME_DIR", std::nullopt};
  test::FakePortMidiDevices midi_{{{"Remote", true, false}}};
  test::ScopedFakePortMidi midiSeam_{midi_};
  TestUiThread ui_;
  test::FakeUiPublishHost host_;
  test::FakeFileDialogService dialogs_;
  std::shared_ptr<test::FakeWebView> view_ = std::make_shared<test::FakeWebView>();
  test::JackCaptureClient capture_{static_cast<size_t>(48000) * 90};  // 90 s at rates up to 48 kHz
};

TEST_F(SessionEditHoldTest, AnEditHeldShorterThanTheLeadLeavesNoGapAndNoGapOutlastsItsHold) {
  LeadInputs quiet;
  quiet.framesPerBuffer = kBlock;
  quiet.playing = true;
  const double leadFrames = static_cast<double>(ComputeTargetLead(quiet)) * kBlock;
  const std::string wav = test::ReadFile(test::WriteTestWav(dir_.path() / "loop.wav"));
  const std::string mapFile = (dir_.path() / "map.json").string();

  // The take the undo and redo steps move: recorded into the take track's first cell.
  Idle(500);
  Send({{"type", "recordCell"}, {"trackId", kTakeTrack}, {"sceneId", "sc1"}});
  ASSERT_TRUE(IdleUntil([&] {
    int recording = 0;
    UsedLayers(kTakeTrack, 0, &recording);
    return recording == 1;
  })) << "the take did not start";
  Idle(500);
  Send({{"type", "stopTrack"}, {"trackId", kTakeTrack}});
  ASSERT_TRUE(IdleUntil([&] {
    int recording = 0;
    return UsedLayers(kTakeTrack, 0, &recording) == 1 && recording == 0;
  })) << "the take did not end";
  Idle(300);

  const std::vector<Step> steps = {
      {"sessionUndo (take)", [&] { Send({{"type", "sessionUndo"}}); }, [&] { return UsedLayers(kTakeTrack, 0) == 0; }},
      {"sessionRedo (take)", [&] { Send({{"type", "sessionRedo"}}); }, [&] { return UsedLayers(kTakeTrack, 0) == 1; }},
      {"addScene", [&] { Send({{"type", "addScene"}}); }, [&] { return SceneCount() == 5; }},
      {"addTrack", [&] { Send({{"type", "addTrack"}}); }, [&] { return TrackCount() == 4; }},
      {"deleteScene", [&] { Send({{"type", "deleteScene"}, {"sceneIndex", 4}}); }, [&] { return SceneCount() == 4; }},
      {"cellClear", [&] { Send({{"type", "cellClear"}, {"trackId", kSpareTrack}, {"sceneId", "sc2"}}); },
       [&] { return UsedLayers(kSpareTrack, 1) == 0; }},
      {"addAudioClipFromDrop",
       [&] {
         Send({{"type", "addAudioClipFromDrop"}, {"trackId", kSpareTrack}, {"sceneId", "sc3"}, {"fileName", "loop.wav"},
               {"dataUrl", "data:audio/wav;base64," + test::Base64(wav)}, {"where", "grid"}});
       },
       [&] { return UsedLayers(kSpareTrack, 2) == 1; }},
      {"clipsPool:addToCell",
       [&] {
         Send({{"type", "clipsPool:addToCell"}, {"clipId", playingClipId_}, {"targetTrackId", std::to_string(kSpareTrack)},
               {"targetSceneId", "sc4"}, {"sessionGeneration", song_->projectSessionGeneration.load()}});
       },
       [&] { return UsedLayers(kSpareTrack, 3) == 1; }},
      {"midiMap:getAll", [&] { Send({{"type", "midiMap:getAll"}}); }},
      {"midiMap:getGlobal", [&] { Send({{"type", "midiMap:getGlobal"}}); }},
      {"midiMap:add",
       [&] {
         Send({{"type", "midiMap:add"}, {"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"}, {"note", 60},
               {"channel", 0}, {"messageKind", "cc"}, {"gesture", "single"}});
       },
       [&] { return HasMapping(-1, "PLAY_SONG"); }},
      {"midiMap:updateGesture",
       [&] {
         Send({{"type", "midiMap:updateGesture"}, {"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"},
               {"gesture", "double"}});
       }},
      {"midiMap:updateGlobal", [&] { Send({{"type", "midiMap:updateGlobal"}, {"controlName", "PLAY_SONG"}, {"note", 61}}); }},
      {"midiMap:updateCcValues",
       [&] {
         Send({{"type", "midiMap:updateCcValues"}, {"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"}, {"press", 100},
               {"release", 0}});
       }},
      {"midiMap:learnCcButton",
       [&] { Send({{"type", "midiMap:learnCcButton"}, {"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"}}); }},
      {"midiMap:cancelCapture (cc)", [&] { Send({{"type", "midiMap:cancelCapture"}}); }},
      {"midiMap:add (track)",
       [&] {
         Send({{"type", "midiMap:add"}, {"parentTrackIndex", 0}, {"controlName", "MUTE"}, {"note", 5}, {"channel", 0}});
       },
       [&] { return HasMapping(0, "MUTE"); }},
      {"midiMap:updateTrack",
       [&] {
         Send({{"type", "midiMap:updateTrack"}, {"parentTrackIndex", 0}, {"controlName", "MUTE"},
               {"visibleTrackNumber", 2}});
       },
       [&] { return HasMapping(1, "MUTE"); }},
      {"midiMap:update",
       [&] { Send({{"type", "midiMap:update"}, {"parentTrackIndex", 1}, {"controlName", "MUTE"}, {"note", 6}}); }},
      {"midiMap:updateInput",
       [&] {
         Send({{"type", "midiMap:updateInput"}, {"parentTrackIndex", 1}, {"controlName", "MUTE"}, {"ctrlType", "toggle"},
               {"messageKind", "cc"}});
       }},
      {"midiMap:capture", [&] { Send({{"type", "midiMap:capture"}, {"scope", "global"}, {"controlName", "STOP_SONG"}}); },
       [&] { return song_->learnActive.load(); }},
      {"learn completion", [&] { midi_.queueInput(0, {test::MidiIn(0xB2, 20, 127)}); },
       [&] { return HasMapping(-1, "STOP_SONG"); }},
      {"midiMap:capture (again)",
       [&] { Send({{"type", "midiMap:capture"}, {"scope", "global"}, {"controlName", "TAP_TEMPO"}}); },
       [&] { return song_->learnActive.load(); }},
      {"midiMap:cancelCapture", [&] { Send({{"type", "midiMap:cancelCapture"}}); },
       [&] { return !song_->learnActive.load(); }},
      {"midiMap:delete",
       [&] { Send({{"type", "midiMap:delete"}, {"parentTrackIndex", 1}, {"controlName", "MUTE"}}); },
       [&] { return !HasMapping(1, "MUTE"); }},
      {"midiMap:exportAll",
       [&] {
         dialogs_.answers.push_back(mapFile);
         Send({{"type", "midiMap:exportAll"}});
       },
       [&] { return std::filesystem::exists(mapFile); }},
      {"midiMap:exportGlobal",
       [&] {
         dialogs_.answers.push_back(mapFile);
         Send({{"type", "midiMap:exportGlobal"}});
       },
       [&] { return dialogs_.answers.empty(); }},
      {"midiMap:importAll",
       [&] {
         dialogs_.answers.push_back(mapFile);
         Send({{"type", "midiMap:importAll"}});
       },
       [&] { return dialogs_.answers.empty(); }},
      {"midiMap:importGlobal",
       [&] {
         dialogs_.answers.push_back(mapFile);
         Send({{"type", "midiMap:importGlobal"}});
       },
       [&] { return dialogs_.answers.empty(); }},
      {"midiMap:clearGlobal", [&] { Send({{"type", "midiMap:clearGlobal"}}); },
       [&] { return !HasMapping(-1, "PLAY_SONG"); }},
      {"midiMap:clearAll", [&] { Send({{"type", "midiMap:clearAll"}}); }},
  };

  std::printf("[ HOLD     ] lead %.0f frames (%.2f ms) at %d Hz, %d-frame blocks\n", leadFrames,
              leadFrames * 1000.0 / rate_, rate_, kBlock);
  std::printf("[ HOLD     ] %-26s %8s %6s %14s %8s %9s\n", "request", "hold ms", "zeros", "longest (blk)", "stopped",
              "underruns");
  for (const Step& step : steps) {
    const Heard heard = Listen(step);
    const double holdFrames = heard.holdMs * rate_ / 1000.0;
    std::string excuse;
    if (heard.serverLate) excuse = "  (server late: not judged)";
    if (heard.underruns > 0) excuse = "  (underrun: the core was late; not judged)";
    std::printf("[ HOLD     ] %-26s %8.2f %6zu %7zu (%4.1f) %8lld %9llu%s\n", step.name.c_str(), heard.holdMs,
                heard.zeros.count, heard.zeros.longest, static_cast<double>(heard.zeros.longest) / kBlock,
                static_cast<long long>(heard.stoppedFrames), static_cast<unsigned long long>(heard.underruns),
                excuse.c_str());
    EXPECT_TRUE(heard.done) << step.name << " was not carried out";
    if (!excuse.empty()) continue;
    // The stream plays on through every edit: the engine's callback ran in every cycle the
    // listener heard (up to the one in progress when either count was read).
    EXPECT_LE(heard.stoppedFrames, kBlock) << step.name << " stopped the stream";
    if (holdFrames < leadFrames) {
      EXPECT_EQ(heard.zeros.count, 0u) << step.name << ": a hold of " << heard.holdMs << " ms left a gap";
    }
    EXPECT_LE(static_cast<double>(heard.zeros.longest), holdFrames + kBlock)
        << step.name << ": a gap of " << heard.zeros.longest << " frames after a hold of " << heard.holdMs << " ms";
  }
}

}  // namespace
}  // namespace tw
