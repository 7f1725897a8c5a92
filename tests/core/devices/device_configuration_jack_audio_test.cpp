// The page's device apply on the real PortAudio over JACK's dummy server (which opens at the
// server's rate only): a refused rate rolls back to the device that played, a block-size change
// is applied and saved, and the device list and inventory show the JACK host with its "system"
// device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/devices/audio_midi_settings_apply.h"
#include "core/loop/core_dispatch.h"
#include "core/devices/device_configuration.h"
#include "engine/audio_server.h"
#include "engine/pa_device_lookup.h"
#include "engine/port_audio_api.h"
#include "support/device_apply_rig.h"
#include "support/fake_port_midi.h"
#include "support/jack_system_device.h"
#include "support/log_capture.h"
#include "support/output_ring_feeder.h"

namespace tw {
namespace {

constexpr const char* kJack = "JACK Audio Connection Kit";
constexpr int kConfig = kUiEventIndex<AudioEngineConfig>;
constexpr int kSelection = kUiEventIndex<AudioDeviceSelection>;
constexpr int kList = kUiEventIndex<AudioDeviceList>;

AudioMidiSettings JackSystem(double rate, int frames) {
  AudioMidiSettings s;
  s.hostApiName = kJack;
  s.inputDeviceName = "system";
  s.outputDeviceName = "system";
  s.sampleRate = rate;
  s.framesPerBuffer = frames;
  return s;
}

// Feeds the output ring as the core's render would, for as long as it lives.
class RingFeeder {
 public:
  explicit RingFeeder(AudioServer& audio)
      : thread_([this, &audio] {
          while (running_.load()) {
            if (!test::PushOutputBlock(audio, 0.05f)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~RingFeeder() {
    running_.store(false);
    thread_.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

class DeviceApplyJack : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("JACK_DEFAULT_SERVER")) {
      GTEST_SKIP() << "needs the JACK dummy server (scripts/test starts it)";
    }
    rate_ = test::JackServerSampleRate();
    ASSERT_GT(rate_, 0.0) << "no JACK server answers";
    rig_ = std::make_unique<test::DeviceApplyRig>();
    // The page's first apply: no stream is open, so it runs.
    rig().core().audioMidiSettings_ = JackSystem(rate_, 512);
    ASSERT_TRUE(applyAudioConfigFromUi(rig().core(), rig().core().audioMidiSettings_, nullptr));
    ASSERT_TRUE(AudioServer::isStreamActive());
    rig().takeEvents();
  }
  void TearDown() override {
    rig_.reset();
    // PortAudio's JACK client keeps its name only when each test ends PortAudio.
    RealPortAudioApi().terminate();
  }

  test::DeviceApplyRig& rig() { return *rig_; }

  // The page's apply as the core loop runs it.
  void PostApply(double rate, int frames) {
    cmd::ApplyAudioConfig payload;
    payload.sampleRate = rate;
    payload.framesPerBuffer = frames;
    CoreCommand command(payload);
    CoreDispatchContext ctx{rig().core(), rig().loop(), &rig().song(), true};
    DispatchCoreCommand(ctx, command);
    ReleaseCoreCommand(command);
  }

  // While fed, the stream advances and never underruns (after a short settle).
  void ExpectPlaysWhileFed() {
    AudioServer& audio = rig().audio();
    RingFeeder feeder(audio);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const uint64_t frames = audio.streamFramePosition.load();
    const uint64_t underruns = audio.underrunCount.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_GT(audio.streamFramePosition.load(), frames + static_cast<uint64_t>(rate_ / 4));
    EXPECT_EQ(audio.underrunCount.load(), underruns);
  }

  AudioMidiSettings Saved() {
    AudioMidiSettings saved;
    EXPECT_TRUE(rig().song().load_settings_audiomidi({}, saved));
    return saved;
  }

  double rate_ = 0.0;  // the server's
  test::FakePortMidiDevices pm_{{}};
  test::ScopedFakePortMidi pmScope_{pm_};
  std::unique_ptr<test::DeviceApplyRig> rig_;
};

TEST_F(DeviceApplyJack, RefusedRateRollsBackAndThePreviousDevicePlaysAgain) {
  test::LogCapture log;
  PostApply(rate_ == 48000.0 ? 44100.0 : 48000.0, 0);  // a rate the server does not run at
  const std::string text = log.Finish();
  EXPECT_NE(text.find("[DIAG] AudioConfigApplyError code=format_not_supported"), std::string::npos);
  EXPECT_NE(text.find("[DIAG] AudioConfigRollbackResult result=success"), std::string::npos);

  EXPECT_TRUE(AudioServer::isStreamActive());
  EXPECT_EQ(rig().core().audioMidiSettings_.sampleRate, rate_);
  EXPECT_EQ(rig().audio().getSampleRate(), rate_);
  EXPECT_EQ(rig().audio().getSelectedOutputName(), "system");
  ExpectPlaysWhileFed();

  const AudioMidiSettings saved = Saved();
  EXPECT_EQ(saved.sampleRate, rate_);
  EXPECT_EQ(saved.outputDeviceName, "system");
  EXPECT_EQ(saved.hostApiName, kJack);

  EXPECT_EQ(rig().takeEventIndices(),
            (std::vector<int>{kConfig, kSelection, kList, kConfig, kSelection}));
  const AudioDeviceSelection* selection = rig().last<AudioDeviceSelection>();
  ASSERT_NE(selection, nullptr);
  EXPECT_EQ(selection->sampleRate, rate_);
  EXPECT_EQ(selection->outputDevice, "system");
  EXPECT_EQ(selection->hostApi, kJack);
}

TEST_F(DeviceApplyJack, BlockSizeChangeIsAppliedInOrderAndSaved) {
  PostApply(0.0, 256);
  EXPECT_TRUE(AudioServer::isStreamActive());
  EXPECT_EQ(rig().audio().getFramesPerBuffer(), 256);
  EXPECT_EQ(rig().takeEventIndices(),
            (std::vector<int>{kConfig, kSelection, kList, kConfig, kSelection}));
  EXPECT_EQ(rig().last<AudioEngineConfig>()->framesPerBuffer, 256);
  ExpectPlaysWhileFed();

  const AudioMidiSettings saved = Saved();
  EXPECT_EQ(saved.framesPerBuffer, 256);
  EXPECT_EQ(saved.sampleRate, rate_);
  EXPECT_EQ(saved.hostApiName, kJack);
  EXPECT_EQ(saved.inputDeviceName, "system");
  EXPECT_EQ(saved.outputDeviceName, "system");
}

TEST_F(DeviceApplyJack, DeviceListAndInventoryShowTheJackSystemDevice) {
  rig().core().emitAudioDeviceListFromPA_();
  rig().takeEvents();
  const AudioDeviceList* list = rig().last<AudioDeviceList>();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->selectedHostApi, kJack);
  EXPECT_EQ(list->inputDevices, (std::vector<std::string>{"system"}));
  EXPECT_EQ(list->outputDevices, (std::vector<std::string>{"system"}));
  EXPECT_EQ(list->selectedInput, "system");
  EXPECT_EQ(list->selectedOutput, "system");

  test::LogCapture log;
  LogAudioMidiInventoryVerboseOnce();
  LogAudioMidiInventoryVerboseOnce();
  const std::string text = log.Finish();
  const std::string device =
      "[CFG][INVENTORY][AUDIO][DEVICE] host='JACK Audio Connection Kit' name='system' inCh=2 outCh=2";
  const size_t first = text.find(device);
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(text.find(device, first + 1), std::string::npos);  // once per process
  EXPECT_EQ(text.find("[CFG][INVENTORY] begin", text.find("[CFG][INVENTORY] end")), std::string::npos);
}

}  // namespace
}  // namespace tw
