#pragma once
// The rig of the tests that listen to the engine end to end while the page edits the session:
// the real AudioServer on JACK's dummy backend, the real CoreThread, the dispatcher and the event
// pump (the test's thread is the UI thread), and a JACK client of the test that listens to the
// engine's outputs. Three tracks: one plays a one-second clip all along, one (armed, quantize
// mode 0) records the takes a test ends, undoes or redoes, one holds a cell to clear and a clip
// to import. The clip never holds an exact zero, so every run of exact zeros the listener hears
// is output the engine did not deliver. Listen() runs one request and reports what it did to the
// sound, and the CPU time the core thread spent meanwhile.
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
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

namespace tw::test {

// A run of exact zeros at least this long is output the engine did not deliver.
inline constexpr size_t kMinZeroRun = 8;

// The stretches of the listener's recording where both channels are exactly zero.
struct ZeroRuns {
  size_t count = 0;
  size_t longest = 0;  // frames
};
inline ZeroRuns FindZeroRuns(const std::vector<float>& left, const std::vector<float>& right, size_t begin, size_t end) {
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

class SessionEditHoldRig : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  using Clock = std::chrono::steady_clock;

  static constexpr int kBlock = 512;
  static constexpr int kPlayingTrack = 0;  // plays the clip all along
  static constexpr int kTakeTrack = 1;     // records the takes that the tests end, undo and redo
  static constexpr int kSpareTrack = 2;    // holds the cell that is cleared and the imported clip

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
    // From the request to the end of the window: its length and the CPU time the core thread
    // spent in it (rendering, and whatever the request made it do).
    double windowMs = 0.0;
    double coreCpuMs = 0.0;
  };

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
    // The core thread's CPU clock, taken on the thread itself.
    core_->setThreadStarterForTesting([this](std::function<void()> body) {
      return std::thread([this, body = std::move(body)] {
        clockid_t clock{};
        if (pthread_getcpuclockid(pthread_self(), &clock) == 0) {
          coreClock_ = clock;
          coreClockKnown_.store(true, std::memory_order_release);
        }
        body();
      });
    });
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

  // The CPU time the core thread has used so far, in ms (0 before it started).
  double CoreCpuMs() const {
    timespec t{};
    if (!coreClockKnown_.load(std::memory_order_acquire) || clock_gettime(coreClock_, &t) != 0) return 0.0;
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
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
    const Clock::time_point requested = Clock::now();
    const double cpuBefore = CoreCpuMs();
    step.request();
    heard.done = IdleUntil(step.done);
    Idle(400);
    heard.coreCpuMs = CoreCpuMs() - cpuBefore;
    heard.windowMs = std::chrono::duration<double, std::milli>(Clock::now() - requested).count();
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
  clockid_t coreClock_{};  // written by the core thread before coreClockKnown_
  std::atomic<bool> coreClockKnown_{false};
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

}  // namespace tw::test
