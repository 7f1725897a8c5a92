#pragma once
// A session that plays on the real stream, heard end to end: the real AudioServer on JACK's dummy
// backend, the real CoreThread, the dispatcher and the event pump (the test's thread is the UI
// thread), and a JACK client of the test that listens to the engine's outputs. A fixture derives
// from PlayingSessionRig, builds its tracks in BuildSession and drives the page with Send and Idle;
// CoreCpuMs() reads the core thread's CPU clock. The clips it adds never hold an exact zero, so
// every run of exact zeros the listener hears is output the engine did not deliver.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus/ui_buses.h"
#include "core/loop/core_clock.h"
#include "core/loop/core_thread.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "engine/midi_server.h"
#include "midimap/midi_map_actions.h"
#include "plugins/plugin_factory.h"
#include "records/session_modes.h"
#include "runtime/pi_mutex.h"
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
inline ZeroRuns FindZeroRuns(const std::vector<float>& left, const std::vector<float>& right, size_t begin,
                             size_t end) {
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
// delays ignored), wait in a queue until pump() runs them here. The queue's lock inherits
// priority, as the application's own does: the core thread posts to it.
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
    std::lock_guard<PiMutex> lock(mutex());
    queue().clear();
  }
  TestUiThread(const TestUiThread&) = delete;
  TestUiThread& operator=(const TestUiThread&) = delete;

  void pump() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<PiMutex> lock(mutex());
        if (queue().empty()) return;
        fn = std::move(queue().front());
        queue().pop_front();
      }
      fn();
    }
  }

 private:
  static void push(std::function<void()> fn) {
    std::lock_guard<PiMutex> lock(mutex());
    queue().push_back(std::move(fn));
  }
  static std::thread::id& thread() {
    static std::thread::id id;
    return id;
  }
  static PiMutex& mutex() {
    static PiMutex m;
    return m;
  }
  static std::deque<std::function<void()>>& queue() {
    static std::deque<std::function<void()>> q;
    return q;
  }
};

class PlayingSessionRig : public ::testing::Test {
 public:
  static constexpr int kBlock = 512;

 protected:
  using Clock = std::chrono::steady_clock;

  // `midiDevices`: the fake PortMidi devices; `midiInputs`: the routing of the inputs opened.
  explicit PlayingSessionRig(std::vector<FakeMidiDevice> midiDevices = {{"Remote", true, false}},
                             std::vector<MidiRoutingEntry> midiInputs = {{"Remote", false, false, true}})
      : midi_(std::move(midiDevices)), midiInputs_(std::move(midiInputs)) {}

  // Makes the tracks and clips of the session, before the stream starts. The song has four
  // scenes, 120 BPM and a muted metronome.
  virtual void BuildSession() = 0;
  // The engine's block, in frames; the JACK server runs at the same size for the test.
  virtual int BlockFrames() const { return kBlock; }
  // Runs once the stream plays and the listener hears it, before the core thread starts (which
  // is made by this thread, and so takes its CPU mask).
  virtual void StreamStarted() {}

  void SetUp() override {
    if (!std::getenv("JACK_DEFAULT_SERVER")) GTEST_SKIP() << "needs the JACK dummy server (scripts/test starts it)";
    ClearRuntimeContext();
    ResetPreferencesForTesting();
    DestroyUiBuses();
    CreateUiBuses();
    ForgetPublishingState();
    ResetAudioStreamStateForTest();
    InstallMidiMapActions();
    server_ = AudioServer::instance();
    serverBlock_.emplace(BlockFrames());
    SelectJackSystemDevice(*server_, BlockFrames());
    if (HasFatalFailure()) return;
    rate_ = static_cast<int>(server_->getSampleRate());

    song_ = std::make_shared<Song>();
    song_->audioCfg_ = server_;
    song_->metro->set_bpm(120.0f, 1.0f);
    song_->metro->set_is_muted(true);
    song_->set_scene_count(4);
    BuildSession();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(HasFailure()) << "the session could not be built";
    song_->propagate_audio_config_to_tracks();
    ASSERT_TRUE(song_->midiServer->rebuildInputPorts(midiInputs_));
    server_->setSong(song_);

    ASSERT_EQ(server_->start_audio(0), paNoError);
    started_ = true;
    std::string error;
    ASSERT_TRUE(capture_.open("tarnwick-session-listener", error)) << error;
    ASSERT_TRUE(capture_.connect("PortAudio:out_0", 0));
    ASSERT_TRUE(capture_.connect("PortAudio:out_1", 1));
    capture_.setRecording(true);
    StreamStarted();
    if (HasFatalFailure()) return;
    song_->transportRunning.store(true);
    song_->fire_pending_tracks(false);

    core_ = std::make_unique<CoreThread>(song_.get(), server_, song_->midiServer, SystemCoreClock());
    // The core thread's CPU clock, taken on the thread itself.
    core_->setThreadStarterForTesting([this](std::function<void()> body) {
      return std::thread([this, body = std::move(body)] {
        coreThreadId_.store(gettid(), std::memory_order_release);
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
  }

  void TearDown() override {
    capture_.close();
    if (core_) core_->stop();
    SetMainShellWebView(nullptr);
    SetMainShellPageLive(false);
    ClearRuntimeContext();
    core_.reset();
    if (started_) CloseJackSystemDevice(*server_);
    if (server_) server_->setSong(nullptr);
    ResetAudioStreamStateForTest();
    serverBlock_.reset();
    song_.reset();
    DestroyUiBuses();
    ForgetPublishingState();
    ResetPreferencesForTesting();
  }

  // An audio track with block-sized buffers and its input monitor off, its cells' slot pools
  // made for its quantize mode.
  Track* AddTrack(int id, int quantizeMode = QuantizeMode::kOneBar) {
    Track* track = song_->add_track(id, 0, quantizeMode, true);
    EXPECT_NE(track, nullptr);
    if (!track) return nullptr;
    track->resetInputBuffer();
    track->resizeBuffers(2, BlockFrames());
    track->set_monitor_style(MonitorStyle::kOff);
    return track;
  }

  // A one-second square wave of +-0.1 (never zero) in the track's cell, without fades; fired
  // when `play`. Returns the clip's id (-1 on failure).
  int AddClip(int trackId, int scene, bool play) {
    std::vector<float> samples(static_cast<size_t>(rate_) * 2);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i / 2 / 64) % 2 == 0 ? 0.1f : -0.1f;
    AudioClip* clip = song_->create_AudioClip(std::move(samples), 2, rate_, rate_, -1);
    EXPECT_NE(clip, nullptr);
    if (!clip) return -1;
    Track* track = song_->get_track_by_id(trackId);
    Layer* layer = track->scenes[static_cast<size_t>(scene)]->add_layer_from_pool(clip->id);
    EXPECT_NE(layer, nullptr);
    if (!layer) return -1;
    layer->FadeIn = 0;
    layer->FadeOut = 0;
    layer->playing = false;
    if (play) track->fire(false);
    return clip->id;
  }

  // Loads the built-in effect `path` ("native:delay", ...), or a plug-in file the plug-in rule
  // allows, into the track's slot as the page does, and waits until it is in; a fatal failure
  // when it never is. Once the core runs.
  void LoadEffect(int trackId, const std::string& path, int slot = 0) {
    Send({{"type", "trackLoadPlugin"}, {"trackId", trackId}, {"slot", slot}, {"path", path}, {"openWindowWhenReady", false}});
    ASSERT_TRUE(IdleUntil([&] {
      std::lock_guard lock(song_->structureMutex);
      Track* track = song_->get_track_by_id(trackId);
      PluginFactory* holder = track ? track->plugin_slot_holder(slot) : nullptr;
      return holder && holder->hasPlugin();
    })) << path << " did not load on track " << trackId;
  }

  // The layer of the track's cell at `scene` that records now, or null.
  Layer* RecordingLayer(int trackId, int scene) {
    std::lock_guard lock(song_->structureMutex);
    Scene* cell = song_->get_scene(trackId, scene);
    for (Layer* l : cell ? cell->layers : std::vector<Layer*>{}) {
      if (l && !l->slotFree && l->recording) return l;
    }
    return nullptr;
  }

  // The UI thread's part for `ms`, a turn every 16 ms: posted work, the calls the publishing
  // scheduled before the turn (a large refresh's next slice; their delays are within a turn) and
  // the event pump.
  void Idle(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      ui_.pump();
      host_.now += 16;
      host_.runScheduled();
      PumpMainShellSpaEvents(view_.get());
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

  void Send(const nlohmann::json& request) {
    HandleMainShellWebMessageReceived(view_, view_.get(), FakeWebView::kEntryUri, request.dump());
    ui_.pump();
  }

  // The CPU time the core thread has used so far, in ms (0 before it started).
  double CoreCpuMs() const {
    timespec t{};
    if (!coreClockKnown_.load(std::memory_order_acquire) || clock_gettime(coreClock_, &t) != 0) return 0.0;
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  }

  AudioServer* server_ = nullptr;
  int rate_ = 0;
  std::shared_ptr<Song> song_;
  std::unique_ptr<CoreThread> core_;
  clockid_t coreClock_{};  // written by the core thread before coreClockKnown_
  std::atomic<bool> coreClockKnown_{false};
  std::atomic<pid_t> coreThreadId_{0};  // the core thread's id, once it runs
  std::optional<ScopedJackBufferSize> serverBlock_;
  bool started_ = false;
  ScopedTempDir dir_;
  ScopedEnv appData_{"LOCALAPPDATA", (dir_.path() / "appdata").string()};
  ScopedEnv runtimeDir_{"XDG_RUNTIME_DIR", std::nullopt};
  FakePortMidiDevices midi_;
  ScopedFakePortMidi midiSeam_{midi_};
  std::vector<MidiRoutingEntry> midiInputs_;
  TestUiThread ui_;
  FakeUiPublishHost host_;
  FakeFileDialogService dialogs_;
  std::shared_ptr<FakeWebView> view_ = std::make_shared<FakeWebView>();
  JackCaptureClient capture_{static_cast<size_t>(48000) * 90};  // 90 s at rates up to 48 kHz
};

}  // namespace tw::test
