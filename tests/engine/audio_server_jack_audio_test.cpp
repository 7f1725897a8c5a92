// The AudioServer on a real PortAudio stream: JACK's dummy backend through PortAudio's JACK
// host API. The device thread is real, so every wait here is bounded generously and timing is
// only checked loosely.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "engine/audio_server.h"
#include "engine/pa_device_lookup.h"
#include "engine/port_audio_api.h"
#include "support/forwarding_port_audio.h"
#include "support/jack_system_device.h"
#include "support/output_ring_feeder.h"

namespace tw {
namespace {

using Clock = std::chrono::steady_clock;

// What one device callback played on channel 0.
struct PlayedBlock {
  float first = 0.0f;
  float last = 0.0f;
  // The largest absolute sample, so 0 means the whole block was silent on channel 0.
  float peak = 0.0f;
  unsigned long frames = 0;
};

// The real PortAudio, noting what each device callback played on channel 0.
class RecordingPortAudio final : public test::ForwardingPortAudio {
 public:
  // Blocks beyond this many are not recorded. At 48000 Hz and 512 frames a callback lasts about
  // 10.7 ms, so 8192 entries cover roughly 87 seconds, far longer than a test here runs.
  static constexpr size_t kCapacity = 8192;

  // The acquire load pairs with the release store in afterEngineCallback: every block below the
  // returned count is completely written and may be read while the stream runs.
  size_t count() const { return std::min(count_.load(std::memory_order_acquire), kCapacity); }
  // Valid only for i below a count() already read; later entries may still be in the device
  // thread's hands.
  const PlayedBlock& at(size_t i) const { return played_[i]; }

 private:
  // Runs on the device thread, the only writer, so a relaxed load of its own counter is enough.
  // Skipped callbacks take no entry, which means an index is not a callback number.
  void afterEngineCallback(const float* o, unsigned long frames, int channels) override {
    const size_t i = count_.load(std::memory_order_relaxed);
    if (i >= kCapacity || !o || frames == 0 || channels <= 0) return;
    const auto stride = static_cast<unsigned long>(channels);
    PlayedBlock& b = played_[i];
    b.first = o[0];
    // Samples are interleaved: with 512 frames and 2 channels the last frame of channel 0 is
    // o[1022].
    b.last = o[(frames - 1) * stride];
    b.peak = 0.0f;
    for (unsigned long f = 0; f < frames; ++f) b.peak = std::max(b.peak, std::fabs(o[f * stride]));
    b.frames = frames;
    // Published last, after all fields are filled in.
    count_.store(i + 1, std::memory_order_release);
  }

  std::array<PlayedBlock, kCapacity> played_{};
  std::atomic<size_t> count_{0};
};

// Keeps the output ring at a lead of `lead` blocks of `value` until stopped.
class Feeder {
 public:
  Feeder(AudioServer& server, float value, uint64_t lead = 24) : server_(server) {
    thread_ = std::thread([this, value, lead] {
      while (!stop_.load()) {
        // Tops the ring up in one go and stops early when a push is refused. At 48000 Hz a lead of
        // 24 blocks of 512 frames is 256 ms, which covers late wake-ups of this thread.
        while (server_.outputRingDepth() < lead && test::PushOutputBlock(server_, value)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~Feeder() { stop(); }
  // May be called more than once: after the first join the thread is no longer joinable, so the
  // destructor's call does nothing.
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  AudioServer& server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Polls `done` every millisecond for at most `limit`.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    // The condition is tested again after each sleep and before the deadline, so one that came
    // true during the last sleep still counts.
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Gives each test a running stream of 512-frame blocks. recorder_ is declared before server_ and
// so outlives it.
class JackAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("JACK_DEFAULT_SERVER")) {
      GTEST_SKIP() << "needs the JACK dummy server (scripts/test starts it)";
    }
    test::ResetAudioStreamStateForTest();
    rate_ = test::JackServerSampleRate();
    ASSERT_GT(rate_, 0.0) << "no JACK server answers";
    // The recorder has to be in place before the library is initialised, so that the stream is
    // opened through it.
    previous_ = SetPortAudioApi(&recorder_);
    ASSERT_TRUE(server_.ensurePortAudioInitialized());
    ASSERT_TRUE(server_.selectHostApiByName("JACK Audio Connection Kit"));
    const int device = getPaDeviceIndexByNameForHostType(
        std::string("system"), hostApiTypeIdFromName("JACK Audio Connection Kit"));
    ASSERT_GE(device, 0);
    server_.selectInputDevice(device);
    server_.selectOutputDevice(device);
    ASSERT_TRUE(server_.reconfigure(rate_, 512));
    server_.applyAudioIoPairs({}, {}, {}, {});
    ASSERT_EQ(server_.start_audio(0), paNoError);
    ASSERT_TRUE(AudioServer::isStreamActive());
    started_ = true;
  }

  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when there is no stream to stop and no API to put
    // back.
    if (started_) {
      server_.stop_audio();
      RealPortAudioApi().terminate();
      SetPortAudioApi(previous_);
    }
    test::ResetAudioStreamStateForTest();
  }

  // Derived from the stream position and the 512 frames set in SetUp: position 10240 means 20
  // callbacks.
  uint64_t Callbacks() const { return server_.streamFramePosition.load() / 512; }

  RecordingPortAudio recorder_;
  double rate_ = 0.0;  // the server's
  IPortAudioApi* previous_ = nullptr;
  AudioServer server_;
  bool started_ = false;
};

TEST_F(JackAudioTest, FedStreamRunsAtDeviceRateWithoutUnderrun) {
  EXPECT_EQ(server_.getHostApiName(), "JACK Audio Connection Kit");
  EXPECT_EQ(server_.getSelectedOutputName(), "system");
  EXPECT_EQ(server_.streamOutputChannels.load(), 2u);
  EXPECT_EQ(server_.streamInputChannels.load(), 2u);
  Feeder feeder(server_, 0.25f);
  const auto begin = Clock::now();
  const uint64_t before = Callbacks();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const uint64_t ran = Callbacks() - before;
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  feeder.stop();
  // At 48000 Hz two seconds make 187.5 callbacks, so any number from 47 to 562 passes.
  const double expected = seconds * rate_ / 512.0;
  EXPECT_GT(static_cast<double>(ran), expected * 0.25) << "callbacks " << ran;
  EXPECT_LT(static_cast<double>(ran), expected * 3.0) << "callbacks " << ran;
  EXPECT_EQ(server_.underrunCount.load(), 0u);
  // Captured input went round the input ring.
  EXPECT_GT(server_.inputWriteIndex.load(), 0u);
  EXPECT_GE(server_.lastInputSlotWritten.load(), 0);
  // Played blocks carried the fed value.
  bool sawFed = false;
  // An exact comparison works because 0.25 has an exact binary representation.
  for (size_t i = 0; i < recorder_.count(); ++i) sawFed |= recorder_.at(i).peak == 0.25f;
  EXPECT_TRUE(sawFed);
}

TEST_F(JackAudioTest, StarvedRingPlaysSilenceThenRecoversWithFadeIn) {
  {
    Feeder feeder(server_, 0.5f);
    // Leaving the scope stops the feeder; the blocks still in the ring play out and then the
    // underruns begin.
    ASSERT_TRUE(WaitFor([&] { return Callbacks() > 20; }));
  }
  ASSERT_TRUE(WaitFor([&] { return server_.underrunCount.load() >= 3; }));
  // Each starved callback re-arms the full recovery and then counts itself.
  const int pending = server_.recoverySilentBlocks.load();
  EXPECT_GE(pending, server_.recoveryLengthBlocks.load() - 1);
  EXPECT_LE(pending, server_.recoveryLengthBlocks.load());
  // Splits the recording: blocks from this index on were played after the starvation was seen.
  const size_t starvedAt = recorder_.count();
  ASSERT_GT(starvedAt, 0u);
  EXPECT_EQ(recorder_.at(starvedAt - 1).peak, 0.0f);

  {
    Feeder feeder(server_, 0.5f);
    ASSERT_TRUE(WaitFor([&] { return recorder_.count() > starvedAt + 12; }));
  }
  // After the starvation: silent callbacks, then one block rising from 0, then full level.
  size_t firstSound = 0;
  for (size_t i = starvedAt; i < recorder_.count(); ++i) {
    if (recorder_.at(i).peak > 0.0f) {
      firstSound = i;
      break;
    }
  }
  // Also fails when no sound was found, since firstSound is then still 0.
  ASSERT_GT(firstSound, starvedAt);
  const PlayedBlock& fade = recorder_.at(firstSound);
  EXPECT_EQ(fade.first, 0.0f);
  EXPECT_GT(fade.last, 0.4f);
  // The ramp stops just short of the full level; a linear one over 512 frames would end at 0.5 *
  // 511 / 512, about 0.4995.
  EXPECT_LT(fade.last, 0.5f);
  ASSERT_LT(firstSound + 1, recorder_.count());
  EXPECT_EQ(recorder_.at(firstSound + 1).first, 0.5f);
  // At least the recovery length of silent callbacks came before the fade.
  size_t silent = 0;
  // Counts backwards from the fade, past starvedAt if need be, so silent blocks of the starvation
  // itself are included.
  for (size_t i = firstSound; i > 0 && recorder_.at(i - 1).peak == 0.0f; --i) ++silent;
  EXPECT_GE(silent, static_cast<size_t>(server_.recoveryLengthBlocks.load()));
  EXPECT_EQ(server_.recoverySilentBlocks.load(), 0);
  EXPECT_EQ(server_.fadeInBlocksLeft.load(), 0);
}

TEST_F(JackAudioTest, PauseStopsCallbacksResumeRestartsAndStopCloses) {
  Feeder feeder(server_, 0.25f);
  ASSERT_TRUE(WaitFor([&] { return Callbacks() > 10; }));
  server_.pause_engine(false);
  EXPECT_TRUE(AudioServer::isStreamStopped());
  EXPECT_TRUE(AudioServer::isCallbackIdle());
  EXPECT_TRUE(AudioServer::hasStream());
  const uint64_t paused = Callbacks();
  // About nine callbacks' time at 48000 Hz, enough for a stream that still ran to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Callbacks(), paused);

  server_.resume_engine();
  EXPECT_TRUE(AudioServer::isStreamActive());
  // The feeder kept the ring filled during the pause, so the resumed stream has blocks to play.
  EXPECT_TRUE(WaitFor([&] { return Callbacks() > paused + 10; }));
  feeder.stop();

  const auto begin = Clock::now();
  EXPECT_EQ(server_.stop_audio(), paNoError);
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5));
  EXPECT_FALSE(AudioServer::hasStream());
  EXPECT_TRUE(AudioServer::isCallbackIdle());
  const uint64_t closed = Callbacks();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Callbacks(), closed);
}

}  // namespace
}  // namespace tw
