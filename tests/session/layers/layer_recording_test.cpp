#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "runtime/preferences.h"
#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "session/layer_block_driver.h"
#include "session/media/midi_clip.h"
#include "support/allocation_count.h"
#include "support/take_supply.h"

namespace tw {
namespace {

// A stereo input whose left channel counts frames from `first` and whose right channel is the
// negated count, so every recorded frame names the input frame it came from.
struct CountingInput {
  explicit CountingInput(int block) : left(static_cast<size_t>(block)), right(static_cast<size_t>(block)) {}
  const float* const* next(int frames) {
    for (int i = 0; i < frames; ++i) {
      left[static_cast<size_t>(i)] = static_cast<float>(count + i);
      right[static_cast<size_t>(i)] = -static_cast<float>(count + i);
    }
    count += frames;
    return channels;
  }
  std::vector<float> left, right;
  float* channels[2] = {left.data(), right.data()};
  int64_t count = 0;
};

const int kMap[2] = {0, 1};

struct TakeConfig {
  double rate;
  int block;
  double bpm;
  int prefix;  // frames of the first bar that pass before capture begins
};

std::ostream& operator<<(std::ostream& os, const TakeConfig& c) {
  return os << c.rate << "Hz/" << c.block << "/" << c.bpm << "bpm/d" << c.prefix;
}

class LayerBarAlignedTakeTest : public testing::TestWithParam<TakeConfig> {
 protected:
  void SetUp() override {
    const TakeConfig& c = GetParam();
    rig = std::make_unique<test::LayerRig>(c.rate, c.block, 2, c.bpm);
    rig->track->set_inChs({0, 1});
    rig->set_bar_position(5, c.prefix);
  }

  // Records one take: starts it, captures whole blocks until the transport has passed `bars` bar
  // lines, then stops it in the bar pass at the end of that block, as the launch logic does.
  Layer* RecordBars(int bars, CountingInput& input) {
    Layer* layer = rig->cell->start_recording_new_layer();
    EXPECT_NE(layer, nullptr);
    const int stopBar = rig->bar() + bars;
    const int k = GetParam().block;
    while (rig->bar() < stopBar) {
      rig->stamp_block(k);
      EXPECT_EQ(layer->capture_input(input.next(k), kMap, 2, 2, static_cast<uint64_t>(k)), static_cast<uint64_t>(k));
      layer->playhead += static_cast<float>(k);
      rig->advance(k);
      test::ServiceTakeAndCatchUp(*layer);
    }
    layer->stop_recording();
    return layer;
  }

  std::unique_ptr<test::LayerRig> rig;
};

TEST_P(LayerBarAlignedTakeTest, TakesBecomeWholeBarsAndKeepEveryInputFrame) {
  const TakeConfig& c = GetParam();
  const auto spb = static_cast<int64_t>(std::llround(rig->samples_per_bar()));
  CountingInput input(c.block);
  Layer* first = RecordBars(4, input);
  ASSERT_TRUE(first->playing);
  ASSERT_EQ(first->clip->frames, 4 * spb);
  EXPECT_DOUBLE_EQ(first->PlaybackBars.load(), 4.0);
  EXPECT_DOUBLE_EQ(first->OriginalBars, 4.0);
  EXPECT_EQ(first->loopIndex, 0);
  EXPECT_TRUE(rig->track->isPlaying.load());
  EXPECT_FALSE(rig->track->isRecording.load());
  const ClipSamples& a = first->clip->samples;
  // The bar's frames before capture began are silence (no earlier take to borrow them from).
  for (int64_t i = 0; i < c.prefix; ++i) ASSERT_FLOAT_EQ(a[static_cast<size_t>(2 * i)], 0.0f) << i;
  for (int64_t i = c.prefix; i < 4 * spb; ++i) {
    ASSERT_FLOAT_EQ(a[static_cast<size_t>(2 * i)], static_cast<float>(i - c.prefix)) << i;
    ASSERT_FLOAT_EQ(a[static_cast<size_t>(2 * i + 1)], -static_cast<float>(i - c.prefix)) << i;
  }
  // What came in past the closing bar line is kept for the next take on the same inputs.
  const int64_t tail = input.count - (4 * spb - c.prefix);
  EXPECT_EQ(static_cast<int64_t>(first->carryTail.size()), 2 * tail);

  // The next take starts in the block right after: it begins with that tail, so across both takes
  // every input frame is present exactly once.
  Layer* second = RecordBars(2, input);
  ASSERT_NE(second, first);
  ASSERT_EQ(second->clip->frames, 2 * spb);
  EXPECT_TRUE(first->carryTail.empty());
  const ClipSamples& b = second->clip->samples;
  const int64_t firstKept = 4 * spb - c.prefix;
  for (int64_t i = 0; i < 2 * spb; ++i) {
    ASSERT_FLOAT_EQ(b[static_cast<size_t>(2 * i)], static_cast<float>(firstKept + i)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(RatesBlocksAndPrefixes, LayerBarAlignedTakeTest,
                         testing::Values(TakeConfig{48000, 512, 120, 130}, TakeConfig{44100, 256, 120, 17},
                                         TakeConfig{44100, 333, 90, 200}, TakeConfig{96000, 1024, 100, 1}));

// The arithmetic of the example take: J = 383910 frames, 130 frames after the bar line, stopped
// 40 frames into the fifth bar, at 48000 Hz and 120 BPM with 512-frame blocks.
TEST(LayerBarAlignmentTest, ExampleTakeIsTrimmedToFourBars) {
  test::LayerRig rig(48000, 512, 2);
  rig.track->set_inChs({0, 1});
  rig.set_bar_position(1, 130);
  Layer* layer = rig.cell->start_recording_new_layer();
  CountingInput input(512);
  int64_t remaining = 383910;
  while (remaining > 0) {
    const int n = static_cast<int>(std::min<int64_t>(512, remaining));
    rig.stamp_block(n);
    ASSERT_EQ(layer->capture_input(input.next(n), kMap, 2, 2, static_cast<uint64_t>(n)), static_cast<uint64_t>(n));
    rig.advance(n);
    test::ServiceTakeAndCatchUp(*layer);
    remaining -= n;
  }
  ASSERT_EQ(rig.bar(), 5);
  ASSERT_EQ(rig.bar_frames(), 40);
  layer->stop_recording();
  ASSERT_EQ(layer->clip->frames, 384000);
  EXPECT_FLOAT_EQ(layer->clip->samples[2 * 129], 0.0f);
  EXPECT_FLOAT_EQ(layer->clip->samples[2 * 130], 0.0f);  // input frame 0
  EXPECT_FLOAT_EQ(layer->clip->samples[2 * 131], 1.0f);
  EXPECT_FLOAT_EQ(layer->clip->samples[2 * 383999], 383869.0f);  // N = 383870 frames kept
  EXPECT_EQ(layer->carryTail.size(), 2u * 40u);                  // trimmed tail
  EXPECT_FLOAT_EQ(layer->carryTail[0], 383870.0f);
}

TEST(LayerBarAlignmentTest, TailIsBorrowedOnlyByATakeOnTheSameInputs) {
  test::LayerRig rig(48000, 512, 2);
  rig.track->set_inChs({0, 1});
  rig.set_bar_position(1, 130);
  CountingInput input(512);
  auto record = [&](const int* map, int bars) {
    Layer* layer = rig.cell->start_recording_new_layer();
    const int stopBar = rig.bar() + bars;
    while (rig.bar() < stopBar) {
      rig.stamp_block(512);
      layer->capture_input(input.next(512), map, 2, 2, 512);
      rig.advance(512);
      test::ServiceTakeAndCatchUp(*layer);
    }
    layer->stop_recording();
    return layer;
  };
  const int swapped[2] = {1, 0};
  Layer* first = record(kMap, 1);
  const int64_t tail = rig.bar_frames();
  const int64_t firstFrames = input.count;
  ASSERT_EQ(static_cast<int64_t>(first->carryTail.size()), 2 * tail);
  Layer* second = record(swapped, 1);
  EXPECT_EQ(static_cast<int64_t>(first->carryTail.size()), 2 * tail);  // not taken: other inputs
  for (int64_t i = 0; i < tail; ++i) ASSERT_FLOAT_EQ(second->clip->samples[static_cast<size_t>(2 * i)], 0.0f) << i;
  // The take begins with its own first frame: the right input, now on the left.
  EXPECT_FLOAT_EQ(second->clip->samples[static_cast<size_t>(2 * tail)], -static_cast<float>(firstFrames));
}

TEST(LayerRecordingStartTest, StartPreparesTheTakeByQuantizeMode) {
  for (int mode : {0, 1, 2, 3}) {
    test::LayerRig rig(44100, 256, mode);
    rig.track->set_inChs({0, 1});
    Layer* layer = rig.cell->start_recording_new_layer();
    ASSERT_NE(layer, nullptr);
    EXPECT_TRUE(layer->recording);
    EXPECT_TRUE(rig.track->isRecording.load());
    if (mode == 3) {
      // Mode 3 writes straight into the clip up to a random length, in whole input frames.
      EXPECT_FALSE(layer->is_recording_audio());
      EXPECT_GE(layer->qRandomTargetFrames, 22050);
      EXPECT_LE(layer->qRandomTargetFrames, 132300);
      EXPECT_EQ(layer->qRandomTargetFrames % 2, 0);
      EXPECT_GE(layer->clip->samples.capacity(), static_cast<size_t>(layer->qRandomTargetFrames) * 2);
    } else {
      EXPECT_TRUE(layer->is_recording_audio());
      EXPECT_EQ(layer->recordChannels, 2);
    }
    if (mode == 1 || mode == 2) {
      EXPECT_DOUBLE_EQ(layer->PlaybackBars.load(), 0.0);
      EXPECT_DOUBLE_EQ(layer->OriginalBars, 0.0);
    }
  }
}

// Takes that miss a condition of the alignment stay exactly as captured.
TEST(LayerBarAlignmentTest, TakesOutsideTheConditionsAreLeftAsCaptured) {
  enum Fault { kStopLate, kSpeedRatio, kNoBlockStamp };
  for (Fault fault : {kStopLate, kSpeedRatio, kNoBlockStamp}) {
    test::LayerRig rig(48000, 512, 2);
    rig.track->set_inChs({0, 1});
    rig.set_bar_position(1, 100);
    if (fault == kSpeedRatio) rig.song->metro->speedRatio.store(1.5f);
    Layer* layer = rig.cell->start_recording_new_layer();
    CountingInput input(512);
    const int64_t frames = fault == kStopLate ? 96000 - 100 + 600 : 96000;
    int64_t remaining = frames;
    while (remaining > 0) {
      const int n = static_cast<int>(std::min<int64_t>(512, remaining));
      if (fault != kNoBlockStamp) rig.stamp_block(n);
      layer->capture_input(input.next(n), kMap, 2, 2, static_cast<uint64_t>(n));
      rig.advance(n);
      test::ServiceTakeAndCatchUp(*layer);
      remaining -= n;
    }
    layer->stop_recording();
    EXPECT_EQ(layer->clip->frames, frames) << fault;
    EXPECT_FLOAT_EQ(layer->clip->samples[0], 0.0f) << fault;  // input frame 0, no prefix
    EXPECT_FLOAT_EQ(layer->clip->samples[2], 1.0f) << fault;
    EXPECT_TRUE(layer->carryTail.empty()) << fault;
  }
}

class LayerRecordingTest : public testing::Test {
 protected:
  test::LayerRig rig{44100, 256, 0};
};

// A take longer than its capture ring: the render copies each block into the ring, the take's
// worker drains it into the take's space, and the stop hands every frame to the clip in order
// and makes it play; the take's space goes back to the worker.
TEST_F(LayerRecordingTest, ATakeLongerThanItsRingBecomesAPlayingLayerWithEveryFrame) {
  rig.track->set_inChs({1});
  Layer* layer = rig.cell->start_recording_new_layer();
  ASSERT_TRUE(layer->is_recording_audio());
  EXPECT_TRUE(rig.track->isRecording.load());
  CountingInput input(256);
  const int blocks = 600;  // 153600 frames of one channel: more than the ring holds
  ASSERT_GT(blocks * 256, static_cast<int>(TakeSpace::kRingFloats));
  for (int i = 0; i < blocks; ++i) {
    const float* const* in = input.next(256);
    ASSERT_EQ(layer->capture_input(in, rig.track->inChannels.data(), 1, 2, 256), 256u);
    if (i % 64 == 63) test::ServiceTakeAndCatchUp(*layer);
  }
  layer->stop_recording();
  EXPECT_FALSE(layer->is_recording_audio());
  EXPECT_FALSE(layer->recording);
  EXPECT_EQ(layer->takeSpace, nullptr) << "the take's space was not handed back";
  ASSERT_EQ(layer->clip->frames, blocks * 256);
  test::WaitForTakeFinished(*layer);
  for (int i = 0; i < blocks * 256; ++i) ASSERT_FLOAT_EQ(layer->clip->samples[static_cast<size_t>(i)], -static_cast<float>(i));
  EXPECT_TRUE(layer->playing);
  EXPECT_FLOAT_EQ(layer->EndPoint, static_cast<float>(blocks * 256 - 1));
  EXPECT_FLOAT_EQ(layer->playhead, 0.0f);
  EXPECT_EQ(rig.track->lastRecordedLayer, layer->Id);
}

// A take with no frame is not played; its end is still finalised, by the take's worker.
TEST_F(LayerRecordingTest, EmptyTakeIsNotPlayedButIsStillFinalised) {
  CreateUiBuses();
  Layer* layer = rig.cell->start_recording_new_layer();
  layer->stop_recording();
  EXPECT_FALSE(layer->playing);
  EXPECT_FLOAT_EQ(layer->playhead, -1.0f);
  bool finalised = false;
  test::WaitUntil([&] {
    if (CoreCommandBusRef bus = AcquireCoreCommandBus()) {
      CoreCommand command;
      while (bus->tryPop(command)) {
        if (const auto* f = command.getIf<cmd::FinalizeRecordedLayer>()) {
          finalised = f->layerId == layer->Id && !f->recordHistory;
        }
        ReleaseCoreCommand(command);
      }
    }
    return finalised;
  });
  DestroyUiBuses();
  EXPECT_TRUE(finalised);
}

TEST_F(LayerRecordingTest, PercentFadeReplacesOnlyAnUntouchedFade) {
  SongSettings prefs = GetPreferencesSnapshot();
  prefs.layerFadeInDefaultMode = "PERCENT";
  prefs.layerFadeInPercent = 10;
  prefs.layerFadeOutDefaultMode = "PERCENT";
  prefs.layerFadeOutPercent = 10;
  PublishPreferences(prefs);
  for (bool edited : {false, true}) {
    Layer* layer = rig.cell->start_recording_new_layer();
    if (edited) layer->FadeIn = 123;
    CountingInput input(4000);
    for (int i = 0; i < 24; ++i) {
      layer->capture_input(input.next(4000), kMap, 1, 2, 4000);
      test::ServiceTakeAndCatchUp(*layer);
    }
    layer->stop_recording();
    ASSERT_EQ(layer->clip->frames, 96000);
    EXPECT_EQ(layer->FadeIn, edited ? 123 : 9600);
    EXPECT_EQ(layer->FadeOut, 9600);
  }
}

// Recording and ending a long take on the core thread: the take allocates nothing while it
// records, the clip takes over the memory the take was captured into where it lies, so the stop
// allocates only a small fixed amount and copies nothing however long the take, and the clip
// holds and plays every captured frame in order. Mode 0 ends the take
// as captured; mode 2 ends it in the bar pass, which cuts it to whole bars behind a prefix.
struct LongTakeCase {
  int mode;
  int prefix;        // frames of the first bar that pass before capture begins (mode 2)
  int64_t frames;    // mode 0: frames captured
  int bars;          // mode 2: bars captured
};

std::ostream& operator<<(std::ostream& os, const LongTakeCase& c) { return os << "mode" << c.mode; }

class LayerLongTakeEndTest : public testing::TestWithParam<LongTakeCase> {};

TEST_P(LayerLongTakeEndTest, StopHandsTheCapturedMemoryToTheClipAndItPlaysEveryFrame) {
  const LongTakeCase& c = GetParam();
  constexpr int kBlock = 512;
  // The rate a new take's clip gets when no device runs.
  test::LayerRig rig(44100, kBlock, c.mode);
  rig.track->set_inChs({0, 1});
  rig.set_bar_position(3, c.prefix);
  const auto spb = static_cast<int64_t>(std::llround(rig.samples_per_bar()));
  Layer* layer = rig.cell->start_recording_new_layer();
  ASSERT_NE(layer, nullptr);
  ASSERT_TRUE(layer->is_recording_audio());
  gCountedAllocations.store(0);
  gCountedAllocationBytes.store(0);
  tCountAllocations = true;
  delete new int(1);  // the counter itself sees allocations
  tCountAllocations = false;
  ASSERT_EQ(gCountedAllocations.exchange(0), 1) << "allocations are not counted in this program";
  gCountedAllocationBytes.store(0);

  // The render and the service pass, both on this thread as on the core thread, allocate
  // nothing while the take records: its worker drains its ring into its space.
  CountingInput input(kBlock);
  const float* firstFrame = layer->takeSpace->data() + layer->takeLeadFloats;
  const int stopBar = rig.bar() + c.bars;
  auto more = [&] { return c.mode == 2 ? rig.bar() < stopBar : input.count < c.frames; };
  while (more()) {
    const int n = static_cast<int>(c.mode == 2 ? kBlock : std::min<int64_t>(kBlock, c.frames - input.count));
    rig.stamp_block(n);
    tCountAllocations = true;
    const uint64_t written = layer->capture_input(input.next(n), kMap, 2, 2, static_cast<uint64_t>(n));
    tCountAllocations = false;
    ASSERT_EQ(written, static_cast<uint64_t>(n));
    rig.advance(n);
    tCountAllocations = true;
    test::ServiceTakeAndCatchUp(*layer);
    tCountAllocations = false;
  }
  const int64_t captured = input.count;
  ASSERT_GT(captured, int64_t{40} * 32768);  // more than 10 MB
  EXPECT_EQ(gCountedAllocations.exchange(0), 0) << "the take allocated while it recorded";
  gCountedAllocationBytes.store(0);

  tCountAllocations = true;
  layer->stop_recording();
  tCountAllocations = false;
  EXPECT_LT(gCountedAllocationBytes.load(), 64u * 1024u) << gCountedAllocations.load() << " allocations";

  // The clip's first frame is the take's first frame in its space (mode 2: the prefix lies in
  // front of it, in room the take kept for it): nothing was copied.
  const int64_t prefix = c.mode == 2 ? c.prefix : 0;
  EXPECT_EQ(layer->clip->samples.data() + 2 * prefix, firstFrame);
  test::WaitForTakeFinished(*layer);
  const int64_t frames = c.mode == 2 ? c.bars * spb : captured;
  ASSERT_EQ(layer->clip->frames, frames);
  ASSERT_EQ(layer->clip->samples.size(), static_cast<size_t>(2 * frames));
  const auto& x = layer->clip->samples;
  int64_t wrong = -1;
  for (int64_t i = 0; i < frames && wrong < 0; ++i) {
    const float expected = i < prefix ? 0.0f : static_cast<float>(i - prefix);
    if (x[static_cast<size_t>(2 * i)] != expected || x[static_cast<size_t>(2 * i + 1)] != -expected) wrong = i;
  }
  EXPECT_EQ(wrong, -1) << "first wrong frame";
  if (c.mode != 0) return;

  // Played as a free-running loop, the layer gives back every frame.
  ASSERT_TRUE(layer->playing);
  layer->FadeIn = 0;
  layer->FadeOut = 0;
  std::vector<float> left, right;
  left.reserve(static_cast<size_t>(frames));
  right.reserve(static_cast<size_t>(frames));
  for (int64_t done = 0; done < frames; done += 4096) {
    rig.render_block(layer, static_cast<uint64_t>(std::min<int64_t>(4096, frames - done)), left, right);
  }
  ASSERT_EQ(left.size(), static_cast<size_t>(frames));
  for (int64_t i = 0; i < frames && wrong < 0; ++i) {
    const auto f = static_cast<size_t>(i);
    if (left[f] != static_cast<float>(i) || right[f] != -static_cast<float>(i)) wrong = i;
  }
  EXPECT_EQ(wrong, -1) << "first wrong frame played";
}

INSTANTIATE_TEST_SUITE_P(StopAndBarPass, LayerLongTakeEndTest,
                         testing::Values(LongTakeCase{0, 0, 40 * 32768 + 1000, 0}, LongTakeCase{2, 130, 0, 16}));

TEST(LayerMidiRecordingTest, MidiTakeGetsWholeBarsFromItsLength) {
  struct Case {
    double bars;
    double expected;
  };
  for (const Case& c : {Case{3.2, 3.0}, Case{0.4, 1.0}}) {
    test::LayerRig rig(48000, 256, 2, 120.0, 1);
    Layer* layer = rig.cell->start_recording_new_layer();
    ASSERT_TRUE(layer->is_recording_midi());
    const auto length = static_cast<uint32_t>(std::llround(c.bars * 96000.0));
    ASSERT_TRUE(layer->capture_midi_event(MidiEvent{0x90, 60, 100, 10}));
    ASSERT_TRUE(layer->capture_midi_event(MidiEvent{0x80, 60, 0, 500}));
    test::ServiceTakeAndCatchUp(*layer);
    layer->playhead = static_cast<float>(length);  // the track keeps the write position here
    layer->stop_recording();
    EXPECT_EQ(layer->midi->lengthSamples, length) << c.bars;
    ASSERT_EQ(layer->midi->events.size(), 2u);
    EXPECT_EQ(layer->midi->events[1].sampleOffset, 500u);
    EXPECT_DOUBLE_EQ(layer->PlaybackBars.load(), c.expected) << c.bars;
    EXPECT_TRUE(layer->playing);
  }
}

}  // namespace
}  // namespace tw
