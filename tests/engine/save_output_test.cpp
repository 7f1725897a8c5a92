// Save-time fade and mute, and the engine pause guard (a hold of the engine with the stream
// playing on), over a scripted PortAudio whose device runs one callback per engine wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "engine/audio_server.h"
#include "engine/scoped_audio_engine_pause.h"
#include "support/fake_port_audio.h"
#include "support/output_ring_feeder.h"

namespace tw {
namespace {

using test::FakePortAudio;

// The stream state is global, so it is reset before and after each test to keep a fade or mute
// from leaking into the next. Member order matters: installed_ is built from fake_, and server_ is
// declared last so that it is destroyed first, while the fake is still installed.
class SaveOutputTest : public ::testing::Test {
 protected:
  SaveOutputTest() : installed_(fake_) { test::ResetAudioStreamStateForTest(); }
  ~SaveOutputTest() override {
    server_.stop_audio();
    test::ResetAudioStreamStateForTest();
  }

  // A failed ASSERT in here returns from Start alone; the calling test carries on.
  void Start(double rate = 48000, int fpb = 512) {
    fake_.setHostApis({{"ALSA", paALSA}});
    fake_.setDevices({{"card", 0, 2, 2, rate, 0.004, 0.004}}, 0, 0);
    server_.selectOutputDevice(0);
    ASSERT_TRUE(server_.reconfigure(rate, fpb));
    ASSERT_EQ(server_.start_audio(0), paNoError);
  }

  bool SleptFor(long ms) const {
    return std::find(fake_.sleeps.begin(), fake_.sleeps.end(), ms) != fake_.sleeps.end();
  }

  FakePortAudio fake_;
  test::ScopedFakePortAudio installed_;
  AudioServer server_;
};

TEST_F(SaveOutputTest, FadeOutWaitsForDeviceDrainFromBlockTimeAndLatency) {
  Start(48000, 512);
  fake_.streamOutputLatency = 0.010;
  EXPECT_TRUE(AudioServer::fadeOutForProjectSave(&server_));
  // -2 means the fade-out has finished, -1 that it is still running, 1 a fade-in and 0 no fade.
  EXPECT_EQ(GetAudioStreamState().outputFadeState.load(), -2);
  EXPECT_TRUE(SleptFor(24));  // max(ceil(10.67 + 10) + 3, 20)
}

TEST_F(SaveOutputTest, FadeOutWithUnusableLatencyReturnsFalseWithoutDrain) {
  // Both latencies let the fade itself reach -2 but give no usable drain time, so the result is
  // false and the recorded waits are the 1 ms polling ones.
  for (double latency : {0.2, 0.0}) {
    SCOPED_TRACE(latency);
    Start(48000, 512);
    fake_.streamOutputLatency = latency;
    fake_.sleeps.clear();
    EXPECT_FALSE(AudioServer::fadeOutForProjectSave(&server_));
    EXPECT_EQ(GetAudioStreamState().outputFadeState.load(), -2);
    EXPECT_TRUE(std::all_of(fake_.sleeps.begin(), fake_.sleeps.end(),
                            [](long ms) { return ms == 1; }));
    AudioServer::clearOutputFade();
  }
}

TEST_F(SaveOutputTest, FadeOutThatCannotFinishGivesUp) {
  Start(44100, 512);
  // Callbacks move the fade forward, so with none running it stays at -1 until the limit of 120
  // waits ends the call.
  fake_.callbacksPerSleep = 0;  // the device stalls
  EXPECT_FALSE(AudioServer::fadeOutForProjectSave(&server_));
  EXPECT_EQ(GetAudioStreamState().outputFadeState.load(), -1);
  EXPECT_EQ(fake_.sleeps.size(), 120u);
}

TEST_F(SaveOutputTest, SaveOperationsRefuseAPausedEngineOrMissingServer) {
  Start();
  server_.pause_engine(false);
  EXPECT_FALSE(AudioServer::fadeOutForProjectSave(&server_));
  EXPECT_FALSE(AudioServer::muteStreamForProjectSave(&server_));
  // A refused call leaves mute and fade untouched, so the caller has nothing to undo.
  EXPECT_EQ(GetAudioStreamState().outputMute.load(), 0);
  EXPECT_EQ(GetAudioStreamState().outputFadeState.load(), 0);
  EXPECT_FALSE(AudioServer::fadeOutForProjectSave(nullptr));
  EXPECT_FALSE(AudioServer::muteStreamForProjectSave(nullptr));
  EXPECT_FALSE(AudioServer::unmuteStreamAfterProjectSave(nullptr));
}

TEST_F(SaveOutputTest, MuteWaitsForAMutedCallbackThenRingsStandStill) {
  Start();
  const uint64_t queued = server_.outputRingDepth();
  EXPECT_TRUE(AudioServer::muteStreamForProjectSave(&server_));
  EXPECT_EQ(GetAudioStreamState().outputMute.load(), 1);
  EXPECT_GE(GetAudioStreamState().mutedCallbackCount.load(), 1u);
  // Once muted, the callback takes nothing from the ring, so the depth is the one read before the
  // mute. Emptying it is a separate step.
  EXPECT_EQ(server_.outputRingDepth(), queued);
  server_.discardStaleBlocksIfMuted();
  EXPECT_EQ(server_.outputRingDepth(), 0u);
}

TEST_F(SaveOutputTest, MuteWithStalledDeviceGivesUpStillMuted) {
  Start();
  fake_.callbacksPerSleep = 0;
  EXPECT_FALSE(AudioServer::muteStreamForProjectSave(&server_));
  // False does not mean unmuted here: after 60 waits without a muted callback the flag is still
  // set, and the caller has to clear it.
  EXPECT_EQ(GetAudioStreamState().outputMute.load(), 1);
  EXPECT_EQ(fake_.sleeps.size(), 60u);
}

TEST_F(SaveOutputTest, UnmuteWaitsForQueuedBlocksThenFadesIn) {
  Start();
  ASSERT_TRUE(AudioServer::muteStreamForProjectSave(&server_));
  server_.discardStaleBlocksIfMuted();
  fake_.sleeps.clear();
  std::thread render([this] {
    for (int i = 0; i < 3; ++i) test::PushOutputBlock(server_, 1.0f);
  });
  // Joining first guarantees that the three blocks are queued before the unmute, which therefore
  // has no need to wait.
  render.join();
  EXPECT_TRUE(AudioServer::unmuteStreamAfterProjectSave(&server_));
  EXPECT_TRUE(fake_.sleeps.empty());
  EXPECT_EQ(GetAudioStreamState().outputMute.load(), 0);
  EXPECT_EQ(GetAudioStreamState().outputFadeState.load(), 1);
  // No wait means no callback has run, so none of the fade-in has been used up yet.
  EXPECT_EQ(GetAudioStreamState().outputFadeFramesLeft.load(), 2048);
}

TEST_F(SaveOutputTest, UnmuteWithoutStreamStillClearsMuteAndStartsFadeIn) {
  GetAudioStreamState().outputMute.store(1);
  // The result is false for lack of a stream, yet the mute is lifted and the fade-in set; neither
  // depends on success.
  EXPECT_FALSE(AudioServer::unmuteStreamAfterProjectSave(&server_));
  EXPECT_EQ(GetAudioStreamState().outputMute.load(), 0);
  EXPECT_EQ(GetAudioStreamState().outputFadeState.load(), 1);
  AudioServer::clearOutputMute();
  AudioServer::clearOutputFade();
  EXPECT_EQ(GetAudioStreamState().outputFadeState.load(), 0);
  EXPECT_EQ(GetAudioStreamState().outputFadeFramesLeft.load(), 0);
}

TEST_F(SaveOutputTest, NestedGuardsOnOneThreadHoldOnceAndReleaseOnceWithTheStreamPlaying) {
  Start();
  {
    ScopedAudioEnginePause outer(&server_);
    EXPECT_TRUE(outer.paused());
    {
      ScopedAudioEnginePause inner(&server_);
      // paused() is true just for the guard that took the hold; a nested one finds the engine
      // already held and only adds to the open count.
      EXPECT_FALSE(inner.paused());
      EXPECT_EQ(ScopedAudioEnginePause::openGuardCount(), 2);
    }
    EXPECT_EQ(server_.engineHeld.load(), 1);
    EXPECT_EQ(server_.engineEnabled.load(), 0);
    EXPECT_EQ(server_.playThroughHold.load(), 1);
  }
  // This counts holds taken, not holds in force, so it stays at 1 after the release and shows that
  // the inner guard took none.
  EXPECT_EQ(server_.engineHoldCount.load(), 1u);
  EXPECT_EQ(server_.engineHeld.load(), 0);
  EXPECT_EQ(server_.engineEnabled.load(), 1);
  EXPECT_EQ(fake_.stopCalls, 0);
  EXPECT_EQ(fake_.startCalls, 1);
  EXPECT_TRUE(AudioServer::isStreamActive());
  EXPECT_EQ(ScopedAudioEnginePause::openGuardCount(), 0);
}

// A guard closing on one thread must not release the engine while a guard on another thread is
// still open; it is released when the last one closes.
TEST_F(SaveOutputTest, GuardsOnTwoThreadsReleaseOnlyWhenTheLastOneCloses) {
  Start();
  std::promise<void> secondOpen;
  std::promise<void> firstClosed;
  // Declared outside the block so that the thread outlives the first guard and can be joined after
  // it closes.
  std::thread other;
  {
    ScopedAudioEnginePause first(&server_);
    other = std::thread([&] {
      ScopedAudioEnginePause second(&server_);
      secondOpen.set_value();
      firstClosed.get_future().wait();
      EXPECT_EQ(server_.engineHeld.load(), 1);
      EXPECT_EQ(server_.engineEnabled.load(), 0);
    });
    // The two promises fix the order: the first guard closes only after the second has opened, and
    // the second stays open until the checks on the held engine are done.
    secondOpen.get_future().wait();
  }
  EXPECT_EQ(server_.engineHeld.load(), 1);
  firstClosed.set_value();
  // The join ensures that the second guard's destructor has run before the release is checked.
  other.join();
  EXPECT_EQ(server_.engineHeld.load(), 0);
  EXPECT_EQ(server_.engineEnabled.load(), 1);
  EXPECT_EQ(server_.engineHoldCount.load(), 1u);
  EXPECT_EQ(fake_.stopCalls, 0);
  EXPECT_TRUE(AudioServer::isStreamActive());
}

// A guard gives back the engine state it found: the stream runs on either way, and an engine
// that was off before the hold (held back by a reset or a save) stays off.
TEST_F(SaveOutputTest, GuardLeavesTheEngineEnabledFlagAsItFoundIt) {
  for (const uint8_t enabled : {uint8_t{1}, uint8_t{0}}) {
    SCOPED_TRACE(enabled ? "enabled" : "held back");
    Start();
    // Set after Start, so this is the value the guard finds. With 0, a release that simply
    // switched the engine on would fail the check below.
    server_.engineEnabled.store(enabled);
    { ScopedAudioEnginePause guard(&server_); }
    EXPECT_TRUE(AudioServer::isStreamActive());
    EXPECT_EQ(server_.engineEnabled.load(), enabled);
    server_.stop_audio();
  }
}

}  // namespace
}  // namespace tw
