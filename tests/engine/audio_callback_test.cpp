// The device callback driven with scripted buffers, time info and status flags.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio_server.h"
#include "support/output_ring_feeder.h"

namespace tw {
namespace {

using test::PushOutputBlock;

// Drives audioStreamCallback by hand, one call per block, against a real AudioServer. The stream
// state from GetAudioStreamState is shared and outlives a single test, so it is reset both before
// and after; otherwise a mute or fade set in one test would carry into the next.
class AudioCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ResetAudioStreamStateForTest();
    server_.init(44100, 512, 2, 2);
    server_.streamInputChannels.store(2);
    server_.streamOutputChannels.store(2);
    // Playing needs both engineEnabled and streamRunning. With either at 0 the callback drains the
    // ring silently, as StoppedEngineDrainsOneBlockPerCallbackWithoutPlaying checks.
    server_.engineEnabled.store(1);
    GetAudioStreamState().streamRunning.store(1);
  }
  void TearDown() override { test::ResetAudioStreamStateForTest(); }

  // One callback of `frames` frames whose input holds `inputValue` everywhere.
  std::vector<float> Run(unsigned long frames = 512, float inputValue = 0.25f,
                         PaStreamCallbackFlags flags = 0, bool withTime = true) {
    const uint32_t inCh = server_.streamInputChannels.load();
    const uint32_t outCh = server_.streamOutputChannels.load();
    std::vector<float> in(frames * inCh, inputValue);
    // The output starts at -7 so that a sample the callback failed to write can't pass for
    // silence.
    std::vector<float> out(frames * outCh, -7.0f);
    PaStreamCallbackTimeInfo time{};
    // The two times are distinct and non-zero, so the timing record shows whether they were
    // stored, swapped or left at 0.
    time.inputBufferAdcTime = 1.5;
    time.outputBufferDacTime = 1.75;
    EXPECT_EQ(audioStreamCallback(in.data(), out.data(), frames, withTime ? &time : nullptr,
                                  flags, &server_),
              paContinue);
    // The depth must be back at 0 after the call, whichever path the callback took.
    EXPECT_EQ(GetAudioStreamState().callbackDepth.load(), 0);
    return out;
  }

  // `channels` is the number of interleaved device channels in `out`, which must match
  // streamOutputChannels at the time of the run.
  static float Sample(const std::vector<float>& out, uint32_t channels, size_t frame, uint32_t c) {
    return out[frame * channels + c];
  }

  // Silence has to be exactly zero, without a tolerance. An empty buffer counts as silent.
  static bool AllZero(const std::vector<float>& out) {
    for (float v : out) {
      if (v != 0.0f) return false;
    }
    return true;
  }

  // Each test gets a new fixture and so a new server, whose ring indices and counters start
  // afresh.
  AudioServer server_;
};

// PushOutputBlock fills channel 0 with the given value and channel 1 with that value plus one, so
// a sample identifies both its block and its channel: 5 and 6 belong to the second block.
TEST_F(AudioCallbackTest, PlaysQueuedBlocksInOrderOnEveryChannel) {
  ASSERT_TRUE(PushOutputBlock(server_, 1.0f));
  ASSERT_TRUE(PushOutputBlock(server_, 5.0f));
  auto first = Run();
  auto second = Run();
  for (size_t f : {size_t{0}, size_t{200}, size_t{511}}) {
    EXPECT_FLOAT_EQ(Sample(first, 2, f, 0), 1.0f);
    EXPECT_FLOAT_EQ(Sample(first, 2, f, 1), 2.0f);
    EXPECT_FLOAT_EQ(Sample(second, 2, f, 0), 5.0f);
    EXPECT_FLOAT_EQ(Sample(second, 2, f, 1), 6.0f);
  }
  EXPECT_EQ(server_.outputReadIndex.load(), 2u);
  EXPECT_EQ(server_.currentOutputSlot.load(), 1);
  EXPECT_EQ(server_.streamFramePosition.load(), 1024u);
  EXPECT_EQ(server_.underrunCount.load(), 0u);
}

// `timingValid` is the expected result. It holds only for a callback with time info, no status
// flags and exactly one engine block of 512 frames; each of the other cases breaks one of these
// conditions.
struct CaptureCase {
  const char* name;
  unsigned long frames;
  PaStreamCallbackFlags flags;
  bool withTime;
  bool timingValid;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CaptureCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.name; }

class AudioCallbackCaptureTest : public AudioCallbackTest,
                                 public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(AudioCallbackCaptureTest, CapturesInputIntoNextSlotWithTimingRecord) {
  const CaptureCase& c = GetParam();
  // Only one output block is queued, so the second callback finds the output ring empty. Its input
  // must be captured all the same.
  PushOutputBlock(server_, 1.0f);
  Run(512, 0.0f);  // a first block, so the record below carries non-zero positions
  Run(c.frames, 0.5f, c.flags, c.withTime);
  ASSERT_EQ(server_.inputWriteIndex.load(), 2u);
  EXPECT_EQ(server_.lastInputSlotWritten.load(), 1);
  float** slot = server_.inputSlots[1];
  // A short device buffer leaves the rest of the slot zeroed: with 300 frames, frames 300 to 511
  // must read 0. Of a 700-frame buffer only the first 512 frames are kept.
  const unsigned long copied = std::min<unsigned long>(c.frames, 512);
  for (unsigned long f = 0; f < 512; ++f) {
    const float want = f < copied ? 0.5f : 0.0f;
    ASSERT_EQ(slot[0][f], want) << "frame " << f;
    ASSERT_EQ(slot[1][f], want) << "frame " << f;
  }
  const InputTimingRecord& rec = server_.inputTiming[1];
  EXPECT_EQ(rec.inputBlockSequence, 1u);
  // The record holds the position at the start of its callback, before its own frames are added:
  // 512 after one full block.
  EXPECT_EQ(rec.streamFramePosition, 512u);
  EXPECT_EQ(rec.outputReadIndex, 1u);
  EXPECT_EQ(rec.timingValid, c.timingValid ? 1 : 0);
  EXPECT_DOUBLE_EQ(rec.adcTime, c.timingValid ? 1.5 : 0.0);
  EXPECT_DOUBLE_EQ(rec.dacTime, c.timingValid ? 1.75 : 0.0);
  EXPECT_EQ(server_.lastStatusFlags.load(), static_cast<uint32_t>(c.flags));
  EXPECT_EQ(server_.statusFlagCount.load(), c.flags != 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioCallbackCaptureTest,
    ::testing::Values(CaptureCase{"exact_block", 512, 0, true, true},
                      CaptureCase{"status_flag", 512, paOutputUnderflow, true, false},
                      CaptureCase{"short_device_buffer", 300, 0, true, false},
                      CaptureCase{"long_device_buffer", 700, 0, true, false},
                      CaptureCase{"no_time_info", 512, 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioCallbackTest, UnderrunPlaysSilenceDropsRenderedBlocksThenFadesIn) {
  // The counts below rest on these lengths. At 44100 Hz with 512-frame blocks, 60 ms is 2646
  // frames or 5.2 blocks, rounded up to 6, and 6 ms fits in 1 block.
  ASSERT_EQ(server_.recoveryLengthBlocks.load(), 6);
  ASSERT_EQ(server_.fadeInLengthBlocks.load(), 1);
  EXPECT_TRUE(AllZero(Run()));
  EXPECT_EQ(server_.underrunCount.load(), 1u);
  EXPECT_EQ(server_.underrunCountU32.load(), 1u);
  EXPECT_EQ(server_.underrunCountU64.load(), 1u);
  EXPECT_EQ(server_.recoverySilentBlocks.load(), 5);  // the underrun callback was the first
  EXPECT_EQ(server_.underrunSnapshot.outputReadIndex.load(), 0u);
  EXPECT_NE(server_.underrunSnapshot.qpcStamp.load(), 0);

  for (int i = 0; i < 5; ++i) {
    // A block is queued before each run, so the silence here comes from the pending recovery and
    // not from an empty ring.
    PushOutputBlock(server_, 1.0f);
    EXPECT_TRUE(AllZero(Run())) << "silent block " << i;
  }
  EXPECT_EQ(server_.outputReadIndex.load(), 5u);  // rendered blocks were dropped
  EXPECT_EQ(server_.recoverySilentBlocks.load(), 0);
  EXPECT_EQ(server_.fadeInBlocksLeft.load(), 1);
  EXPECT_EQ(server_.underrunCount.load(), 1u);

  PushOutputBlock(server_, 1.0f);
  auto fade = Run();
  // The fade gain is the frame index over 512: 0 at the first frame, 0.5 at frame 256 and 511/512
  // at the last. The next block then starts at full level.
  EXPECT_FLOAT_EQ(Sample(fade, 2, 0, 0), 0.0f);
  EXPECT_NEAR(Sample(fade, 2, 256, 0), 0.5f, 1e-6);
  EXPECT_NEAR(Sample(fade, 2, 511, 0), 511.0f / 512.0f, 1e-6);
  EXPECT_NEAR(Sample(fade, 2, 511, 1), 2.0f * 511.0f / 512.0f, 1e-5);
  EXPECT_EQ(server_.fadeInBlocksLeft.load(), 0);

  PushOutputBlock(server_, 1.0f);
  EXPECT_FLOAT_EQ(Sample(Run(), 2, 0, 0), 1.0f);
}

TEST_F(AudioCallbackTest, UnderrunDuringSilenceRaisesCountBackToRecoveryLength) {
  Run();
  Run();
  // The first underrun sets 6 and uses one, leaving 5. The second raises the count to 6 again and
  // uses one; without that it would read 4 here.
  EXPECT_EQ(server_.recoverySilentBlocks.load(), 5);  // an empty ring during silence re-arms
  EXPECT_EQ(server_.underrunCount.load(), 2u);
}

// Silence and a fade are both pending when three blocks are forced. The fourth block isn't forced,
// yet it must play at full level from frame 0, which shows that forcing cancels the pending states
// and doesn't just postpone them.
TEST_F(AudioCallbackTest, ForcedBlocksBypassAndCancelPendingSilence) {
  server_.armOutputRecovery();
  server_.fadeInBlocksLeft.store(1);
  server_.forcePlayBlocks.store(3);
  for (int i = 0; i < 4; ++i) PushOutputBlock(server_, 1.0f);
  for (int i = 0; i < 4; ++i) {
    auto out = Run();
    EXPECT_FLOAT_EQ(Sample(out, 2, 0, 0), 1.0f) << "block " << i;
    EXPECT_FLOAT_EQ(Sample(out, 2, 511, 0), 1.0f) << "block " << i;
  }
  EXPECT_EQ(server_.recoverySilentBlocks.load(), 0);
  EXPECT_EQ(server_.fadeInBlocksLeft.load(), 0);
  EXPECT_EQ(server_.forcePlayBlocks.load(), 0);
  EXPECT_EQ(server_.outputReadIndex.load(), 4u);
}

TEST_F(AudioCallbackTest, ArmOutputRecoveryNeverLowersPendingSilence) {
  // The return value is the silence that was pending before the call: 0 the first time, 10 the
  // second. The stored count becomes the larger of the pending value and the recovery length of 6.
  EXPECT_EQ(server_.armOutputRecovery(), 0);
  EXPECT_EQ(server_.recoverySilentBlocks.load(), 6);
  server_.recoverySilentBlocks.store(10);
  EXPECT_EQ(server_.armOutputRecovery(), 10);
  EXPECT_EQ(server_.recoverySilentBlocks.load(), 10);
}

TEST_F(AudioCallbackTest, SaveFadeOutRampsToSilenceOverFourBlocksWhileRingDrains) {
  AudioStreamState& st = GetAudioStreamState();
  // State -1 is a fade-out in progress, -2 is fully faded out and 0 is normal playing. The 2048
  // frames left are four blocks of 512.
  st.outputFadeState.store(-1);
  st.outputFadeFramesLeft.store(2048);
  for (int i = 0; i < 6; ++i) PushOutputBlock(server_, 1.0f);
  auto first = Run();
  for (size_t m : {size_t{0}, size_t{1}, size_t{300}, size_t{511}}) {
    // The frame counter is lowered before it is used as the gain, so the first frame already plays
    // at 2047/2048 and the last of the four blocks ends at exactly 0.
    EXPECT_NEAR(Sample(first, 2, m, 0), (2047.0f - static_cast<float>(m)) / 2048.0f, 1e-6);
  }
  EXPECT_EQ(st.outputFadeFramesLeft.load(), 1536);
  EXPECT_EQ(st.outputFadeState.load(), -1);
  for (int i = 0; i < 3; ++i) Run();
  EXPECT_EQ(st.outputFadeState.load(), -2);
  EXPECT_EQ(st.outputFadeFramesLeft.load(), 0);
  EXPECT_TRUE(AllZero(Run()));
  // Four faded blocks and one silent block were taken from the ring, so reading goes on after the
  // fade has ended.
  EXPECT_EQ(server_.outputReadIndex.load(), 5u);
}

TEST_F(AudioCallbackTest, FadeInFromFadedOutReachesFullGainAfter2048Frames) {
  GetAudioStreamState().outputFadeState.store(-2);
  AudioServer::startOutputFadeIn();
  for (int i = 0; i < 5; ++i) PushOutputBlock(server_, 1.0f);
  auto first = Run();
  // The rise mirrors the fade-out: frame m plays at (m + 1)/2048, which gives 512/2048 = 0.25 at
  // the end of the first block and full gain at the end of the fourth.
  EXPECT_NEAR(Sample(first, 2, 0, 0), 1.0f / 2048.0f, 1e-6);
  EXPECT_NEAR(Sample(first, 2, 511, 0), 512.0f / 2048.0f, 1e-6);
  for (int i = 0; i < 3; ++i) Run();
  EXPECT_EQ(GetAudioStreamState().outputFadeState.load(), 0);
  auto after = Run();
  EXPECT_FLOAT_EQ(Sample(after, 2, 0, 0), 1.0f);
}

TEST_F(AudioCallbackTest, OutputMapSilencesDeviceChannelsWithoutEngineChannel) {
  server_.streamOutputChannels.store(4);
  // The map is indexed by device channel and names an engine channel. The engine has two outputs,
  // so -1 and 7 name none, and those device channels must be written with zeros and not left
  // untouched.
  server_.outputChannelMap = {0, 1, -1, 7};
  PushOutputBlock(server_, 1.0f);
  auto out = Run();
  for (size_t f : {size_t{0}, size_t{511}}) {
    EXPECT_FLOAT_EQ(Sample(out, 4, f, 0), 1.0f);
    EXPECT_FLOAT_EQ(Sample(out, 4, f, 1), 2.0f);
    EXPECT_FLOAT_EQ(Sample(out, 4, f, 2), 0.0f);
    EXPECT_FLOAT_EQ(Sample(out, 4, f, 3), 0.0f);
  }
}

TEST_F(AudioCallbackTest, InputMapEntryOutsideStreamSilencesThatEngineChannel) {
  // The input map runs the other way: it is indexed by engine channel and names a device channel.
  // Engine channel 0 takes device channel 1, hence 0.9, while 5 lies beyond the two device
  // channels.
  server_.inputChannelMap = {1, 5};
  const uint32_t inCh = 2;
  std::vector<float> in(512 * inCh);
  for (size_t f = 0; f < 512; ++f) {
    in[f * inCh] = 0.1f;
    in[f * inCh + 1] = 0.9f;
  }
  std::vector<float> out(512 * 2);
  // The callback is called directly because Run puts the same value on every input channel, which
  // would hide a wrong mapping.
  audioStreamCallback(in.data(), out.data(), 512, nullptr, 0, &server_);
  float** slot = server_.inputSlots[0];
  EXPECT_FLOAT_EQ(slot[0][0], 0.9f);
  EXPECT_FLOAT_EQ(slot[0][511], 0.9f);
  EXPECT_FLOAT_EQ(slot[1][0], 0.0f);
  EXPECT_FLOAT_EQ(slot[1][511], 0.0f);
}

TEST_F(AudioCallbackTest, MutedCallbackMovesNothingAndDiscardDropsQueuedBlocks) {
  for (int i = 0; i < 3; ++i) PushOutputBlock(server_, 1.0f);
  // With the read index still at 0 this makes four input blocks pending, so the discard below has
  // something to drop on both rings.
  server_.inputWriteIndex.store(4);
  GetAudioStreamState().outputMute.store(1);
  EXPECT_TRUE(AllZero(Run()));
  EXPECT_EQ(GetAudioStreamState().mutedCallbackCount.load(), 1u);
  EXPECT_EQ(server_.outputReadIndex.load(), 0u);
  EXPECT_EQ(server_.inputWriteIndex.load(), 4u);
  // Even the stream position stands still while muted, unlike in the silent callbacks of a hold.
  EXPECT_EQ(server_.streamFramePosition.load(), 0u);

  server_.discardStaleBlocksIfMuted();
  EXPECT_EQ(server_.outputRingDepth(), 0u);
  EXPECT_EQ(server_.inputRingDepth(), 0u);
}

TEST_F(AudioCallbackTest, DiscardDoesNothingWhenNotMuted) {
  PushOutputBlock(server_, 1.0f);
  server_.discardStaleBlocksIfMuted();
  EXPECT_EQ(server_.outputRingDepth(), 1u);
}

TEST_F(AudioCallbackTest, StoppedEngineDrainsOneBlockPerCallbackWithoutPlaying) {
  // One switch is off in each pass while the other stays on, so either alone must stop playback.
  for (bool engineOff : {true, false}) {
    SCOPED_TRACE(engineOff ? "engine disabled" : "stream not running");
    server_.engineEnabled.store(engineOff ? 0 : 1);
    GetAudioStreamState().streamRunning.store(engineOff ? 1 : 0);
    // The read index carries over from the first pass, so the check is relative to its value here.
    const uint64_t before = server_.outputReadIndex.load();
    PushOutputBlock(server_, 1.0f);
    EXPECT_TRUE(AllZero(Run()));
    EXPECT_EQ(server_.outputReadIndex.load(), before + 1);
    EXPECT_EQ(server_.inputWriteIndex.load(), 0u);
    EXPECT_EQ(server_.underrunCount.load(), 0u);
    EXPECT_TRUE(AllZero(Run()));  // empty ring while stopped is no underrun
    EXPECT_EQ(server_.underrunCount.load(), 0u);
  }
}

// The engine held for an edit: the stream plays on from the ring, then silence that is neither
// counted nor recovered from, also in the callbacks between the end of the hold and the next
// block, which fades in.
TEST_F(AudioCallbackTest, AHeldEnginePlaysTheRingThenSilenceWithoutUnderrunThenFadesIn) {
  PushOutputBlock(server_, 1.0f);
  PushOutputBlock(server_, 3.0f);
  // The returned value must be handed back to release_engine, which uses it to restore the enabled
  // state; AHoldOfAStoppedEngineKeepsDrainingTheRing covers the case where it is false.
  const bool wasEnabled = server_.hold_engine();
  EXPECT_TRUE(wasEnabled);
  EXPECT_FLOAT_EQ(Sample(Run(), 2, 100, 0), 1.0f);
  EXPECT_FLOAT_EQ(Sample(Run(), 2, 100, 0), 3.0f);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(AllZero(Run())) << "held " << i;
  // Two playing and three silent callbacks make five captured blocks.
  EXPECT_EQ(server_.inputWriteIndex.load(), 5u) << "the input is captured on";
  server_.release_engine(wasEnabled);
  EXPECT_TRUE(AllZero(Run()));
  EXPECT_EQ(server_.underrunCount.load(), 0u);
  EXPECT_EQ(server_.recoverySilentBlocks.load(), 0);

  PushOutputBlock(server_, 1.0f);
  auto fade = Run();
  EXPECT_FLOAT_EQ(Sample(fade, 2, 0, 0), 0.0f);
  EXPECT_NEAR(Sample(fade, 2, 256, 0), 0.5f, 1e-6);
  PushOutputBlock(server_, 1.0f);
  EXPECT_FLOAT_EQ(Sample(Run(), 2, 0, 0), 1.0f);
  EXPECT_EQ(server_.underrunCount.load(), 0u);
  // Eight callbacks ran: two with sound, three held, one after the release and two with new
  // blocks. Each advances the position by 512 frames, silent or not.
  EXPECT_EQ(server_.streamFramePosition.load(), 8u * 512u);
}

// A core thread that still renders nothing a recovery length after a hold ended is late, and so
// was one whose ring had run dry before the hold began: both are underruns as ever.
TEST_F(AudioCallbackTest, AnEmptyRingBeforeOrLongAfterAHoldIsAnUnderrun) {
  server_.hold_engine();
  EXPECT_TRUE(AllZero(Run()));
  EXPECT_EQ(server_.underrunCount.load(), 1u);
  server_.release_engine(true);
  // Clears the recovery silence left by the first underrun, which would otherwise swallow the
  // block queued next. underrunCount isn't reset by this, so it is still 1 further down.
  server_.clearOutputRing();

  PushOutputBlock(server_, 1.0f);
  server_.hold_engine();
  // This plays the queued block during the hold, so the ring runs dry within the hold and not
  // before it.
  Run();
  EXPECT_TRUE(AllZero(Run()));
  server_.release_engine(true);
  // After the release, six empty callbacks, one recovery length, are still tolerated. The seventh
  // counts as an underrun and arms recovery.
  for (int i = 0; i < server_.recoveryLengthBlocks.load(); ++i) EXPECT_TRUE(AllZero(Run()));
  EXPECT_EQ(server_.underrunCount.load(), 1u);
  EXPECT_TRUE(AllZero(Run()));
  EXPECT_EQ(server_.underrunCount.load(), 2u);
  EXPECT_GT(server_.recoverySilentBlocks.load(), 0);
}

// An engine held while it was off (a reset or a save holding the audio back) is not started by
// the hold: the callback keeps draining the ring without playing it.
TEST_F(AudioCallbackTest, AHoldOfAStoppedEngineKeepsDrainingTheRing) {
  server_.engineEnabled.store(0);
  const bool wasEnabled = server_.hold_engine();
  EXPECT_FALSE(wasEnabled);
  EXPECT_EQ(server_.playThroughHold.load(), 0);
  PushOutputBlock(server_, 1.0f);
  EXPECT_TRUE(AllZero(Run()));
  EXPECT_EQ(server_.outputReadIndex.load(), 1u);
  server_.release_engine(wasEnabled);
  EXPECT_EQ(server_.engineEnabled.load(), 0);
  EXPECT_EQ(server_.underrunCount.load(), 0u);
}

TEST_F(AudioCallbackTest, WithoutServerOutputsStereoSilence) {
  // With no server there is no channel count to read, so the buffer is sized for the two channels
  // the callback assumes.
  std::vector<float> out(2 * 64, -1.0f);
  EXPECT_EQ(audioStreamCallback(nullptr, out.data(), 64, nullptr, paInputOverflow, nullptr),
            paContinue);
  EXPECT_TRUE(AllZero(out));
  EXPECT_EQ(GetAudioStreamState().callbackDepth.load(), 0);
}

TEST_F(AudioCallbackTest, FullInputRingCountsOverrunAndCapturesNothing) {
  // 40 - 8 = 32 pending blocks make the input ring full. The new block is then dropped and the
  // write index stays at 40, so unread input isn't overwritten.
  server_.inputWriteIndex.store(40);
  server_.inputReadIndex.store(8);
  PushOutputBlock(server_, 1.0f);
  Run();
  EXPECT_EQ(server_.overrunCount.load(), 1u);
  EXPECT_EQ(server_.overrunCountU64.load(), 1u);
  EXPECT_EQ(server_.inputWriteIndex.load(), 40u);
  EXPECT_EQ(server_.outputReadIndex.load(), 1u);  // output still plays
}

TEST_F(AudioCallbackTest, LongerDeviceBufferPlaysOneBlockAndSilenceAfterIt) {
  PushOutputBlock(server_, 1.0f);
  PushOutputBlock(server_, 3.0f);
  // The 700 frames take one block of 512 and zeros for the remaining 188. The second block isn't
  // started early, so the read index is 1, while the stream position counts all 700 device frames.
  auto out = Run(700);
  EXPECT_FLOAT_EQ(Sample(out, 2, 511, 0), 1.0f);
  EXPECT_FLOAT_EQ(Sample(out, 2, 512, 0), 0.0f);
  EXPECT_FLOAT_EQ(Sample(out, 2, 699, 1), 0.0f);
  EXPECT_EQ(server_.outputReadIndex.load(), 1u);
  EXPECT_EQ(server_.streamFramePosition.load(), 700u);
}

TEST_F(AudioCallbackTest, MissingOutputStorageGivesSilence) {
  server_.freeAudioBuffers();
  // Makes the ring claim one block although its storage is gone, so the callback gets past the
  // empty-ring case and has to cope with the absent buffers.
  server_.outputWriteIndex.store(1);
  EXPECT_TRUE(AllZero(Run()));
}

TEST_F(AudioCallbackTest, ClearOutputRingEmptiesRingAndCounters) {
  for (int i = 0; i < 3; ++i) PushOutputBlock(server_, 1.0f);
  // The counters are set to non-zero values first; otherwise the zeros checked below would prove
  // nothing.
  server_.underrunCountU32.store(4);
  server_.overrunCount.store(2);
  server_.recoverySilentBlocks.store(3);
  server_.forcePlayBlocks.store(2);
  server_.clearOutputRing();
  EXPECT_EQ(server_.outputRingDepth(), 0u);
  EXPECT_EQ(server_.underrunCountU32.load(), 0u);
  EXPECT_EQ(server_.overrunCount.load(), 0u);
  EXPECT_EQ(server_.recoverySilentBlocks.load(), 0);
  EXPECT_EQ(server_.forcePlayBlocks.load(), 0);
  // The sample storage is wiped as well, so an old block can't be heard again from a slot.
  EXPECT_EQ(server_.outputSlots[0][0][0], 0.0f);
  // The ring takes a full lead of blocks again.
  int pushed = 0;
  while (PushOutputBlock(server_, 1.0f)) ++pushed;
  EXPECT_EQ(pushed, AudioServer::kRingSize);
}

// A reset from the core thread while callbacks keep running must never leave the read index
// above the write index: the ring would then look full for good and nothing would be rendered.
TEST(AudioRingRaceTest, ResetsWhileCallbacksRunNeverLeaveRingLookingFull) {
  test::ResetAudioStreamStateForTest();
  AudioServer server;
  // Blocks of 16 frames keep each callback short, so many of them meet the resets. There are no
  // input channels, which is why the callback gets a null input.
  server.init(44100, 16, 0, 2);
  server.streamOutputChannels.store(2);
  server.engineEnabled.store(1);
  GetAudioStreamState().streamRunning.store(1);

  std::atomic<bool> stop{false};
  // The thread uses `server` and `stop` by reference, so it has to be joined before either goes
  // out of scope. No fatal assertion may stand between here and the join, since destroying a
  // joinable thread ends the program.
  std::thread device([&] {
    std::vector<float> out(16 * 2);
    while (!stop.load()) audioStreamCallback(nullptr, out.data(), 16, nullptr, 0, &server);
  });
  bool sawBadDepth = false;
  for (int i = 0; i < 300000 && !sawBadDepth; ++i) {
    test::PushOutputBlock(server, 1.0f);
    // Clearing on every seventh push lets the ring hold varying amounts when a reset meets a
    // running callback.
    if (i % 7 == 0) server.clearOutputRing();
    // A read index above the write index shows up as a depth beyond kRingSize, so one comparison
    // covers both ways of being wrong.
    sawBadDepth = server.outputRingDepth() > AudioServer::kRingSize;
  }
  stop.store(true);
  device.join();
  EXPECT_FALSE(sawBadDepth);
  EXPECT_LE(server.outputReadIndex.load(), server.outputWriteIndex.load());
  server.clearOutputRing();
  EXPECT_TRUE(test::PushOutputBlock(server, 1.0f));
  test::ResetAudioStreamStateForTest();
}

// The callback must finish while another thread holds every lock the engine has.
TEST_F(AudioCallbackTest, CallbackCompletesWhileEngineLocksAreHeld) {
  PushOutputBlock(server_, 1.0f);
  std::lock_guard config(server_.configMutex);
  std::lock_guard stream(GetAudioStreamState().streamMutex);
  // The callback runs on another thread because this one owns the locks; a callback that tried to
  // take either of them would wait and miss the time limit.
  auto done = std::async(std::launch::async, [this] {
    std::vector<float> in(512 * 2, 0.0f);
    std::vector<float> out(512 * 2);
    audioStreamCallback(in.data(), out.data(), 512, nullptr, 0, &server_);
    return out[0];
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Checking for 1 and not just for completion shows that the block was really played, and not
  // skipped because the locks were taken.
  EXPECT_FLOAT_EQ(done.get(), 1.0f);
}

// `recovery` and `fade` are the expected block counts for a sample rate and a block size in
// frames.
struct RecoveryLengthCase {
  uint64_t rate;
  uint64_t fpb;
  int recovery;
  int fade;
};

// Readable case names in test lists and failure messages: "sr44100_bs512".
void PrintTo(const RecoveryLengthCase& c, std::ostream* os) {
  *os << "sr" << c.rate << "_bs" << c.fpb;
}

class RecoveryLengthTest : public ::testing::TestWithParam<RecoveryLengthCase> {};

// Both lengths are rounded up to whole blocks. At 48000 Hz with 64 frames, 60 ms is 2880 frames or
// exactly 45 blocks, and 6 ms is 288 frames or 4.5 blocks, hence 5.
TEST_P(RecoveryLengthTest, LengthsAreWholeBlocksOfSixtyAndSixMilliseconds) {
  const RecoveryLengthCase& c = GetParam();
  AudioServer server;
  server.init(c.rate, c.fpb, 0, 2);
  EXPECT_EQ(server.recoveryLengthBlocks.load(), c.recovery);
  EXPECT_EQ(server.fadeInLengthBlocks.load(), c.fade);
}

// Blocks of 2048 frames show that the fade is at least one block, and 37 frames that block sizes
// needn't be powers of two. A rate of 0 must give the same lengths as 44100.
INSTANTIATE_TEST_SUITE_P(Rates, RecoveryLengthTest,
                         ::testing::Values(RecoveryLengthCase{44100, 512, 6, 1},
                                           RecoveryLengthCase{48000, 64, 45, 5},
                                           RecoveryLengthCase{44100, 2048, 2, 1},
                                           RecoveryLengthCase{96000, 37, 156, 16},
                                           RecoveryLengthCase{0, 512, 6, 1}),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

}  // namespace
}  // namespace tw
