#include "video/master_audio_tap.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <vector>

namespace tw {
namespace {

constexpr unsigned kRate = 48000;

class MasterAudioTapTest : public ::testing::Test {
 protected:
  MasterAudioTapTest() : tap(std::make_unique<MasterAudioTap>()) {
    tap->prepare(kRate);
    tap->active = true;
  }

  void Push(size_t frames, float value = 0.5f, unsigned rate = kRate, bool missing = false) {
    left.assign(frames == 0 ? 1 : frames, value);
    right.assign(frames == 0 ? 1 : frames, 0.0f);
    tap->push(MasterAudioOffer{left.data(), missing ? nullptr : right.data(), frames, rate}, kRate);
  }
  // Takes every stored block, noting its position; returns how many there were.
  size_t Pending() {
    size_t n = 0;
    MasterAudioBlock b;
    while (tap->front(b)) {
      positions.push_back(b.position);
      tap->advance();
      ++n;
    }
    return n;
  }

  std::unique_ptr<MasterAudioTap> tap;
  std::vector<float> left, right;
  std::vector<uint64_t> positions;
};

TEST_F(MasterAudioTapTest, MalformedBlocksAreIgnoredWithoutCounting) {
  struct Case {
    size_t frames;
    bool missing;
  } cases[] = {{0, false}, {512, true}};
  for (const Case& c : cases) {
    Push(c.frames, 0.5f, kRate, c.missing);
    EXPECT_EQ(tap->audioBlocks.load(), 0) << c.frames;
    EXPECT_EQ(tap->droppedAudioBlocks.load(), 0) << c.frames;
    EXPECT_EQ(tap->nextPosition.load(), 0u) << c.frames;
  }
  Push(2048);
  EXPECT_EQ(tap->audioBlocks.load(), 1);
}

// A device period longer than a stored block (4096, 8192 frames) still records: the block goes
// in as pieces of at most 2048 frames, one after the other, with every sample in its place.
TEST_F(MasterAudioTapTest, ABlockLongerThanAStoredOneGoesInAsPiecesInTheirPlaces) {
  for (const size_t frames : {size_t{2049}, size_t{4100}, size_t{8192}}) {
    SCOPED_TRACE(frames);
    tap = std::make_unique<MasterAudioTap>();
    tap->prepare(kRate);
    tap->active = true;
    left.resize(frames);
    right.resize(frames);
    for (size_t i = 0; i < frames; ++i) {
      left[i] = static_cast<float>(i + 1) / 16384.0f;
      right[i] = -left[i];
    }
    for (int round = 0; round < 2; ++round) {
      tap->push(MasterAudioOffer{left.data(), right.data(), frames, kRate}, kRate);
    }
    EXPECT_EQ(tap->nextPosition.load(), 2 * frames);
    EXPECT_EQ(tap->audioBlocks.load(), 2 * static_cast<int64_t>((frames + 2047) / 2048));
    uint64_t expected = 0;
    MasterAudioBlock b;
    while (tap->front(b)) {
      ASSERT_EQ(b.position, expected);
      ASSERT_LE(b.frames, MasterAudioBlock::kMaxFrames);
      for (uint32_t i = 0; i < b.frames; ++i) {
        const size_t sample = (b.position + i) % frames;
        ASSERT_EQ(b.samples[2 * i], left[sample]) << b.position + i;
        ASSERT_EQ(b.samples[2 * i + 1], right[sample]) << b.position + i;
      }
      expected += b.frames;
      tap->advance();
    }
    EXPECT_EQ(expected, 2 * frames);
  }
}

TEST_F(MasterAudioTapTest, AnInactiveTapTakesNothing) {
  tap->active = false;
  Push(512);
  EXPECT_EQ(tap->audioBlocks.load(), 0);
  MasterAudioBlock b;
  EXPECT_FALSE(tap->front(b));
}

// The store holds ten seconds at the run's rate whatever the engine's block size; the block
// that no longer fits is lost whole, counted in blocks and frames, and its place on the
// timeline stays taken, so the next stored block keeps its own.
TEST_F(MasterAudioTapTest, TheStoreHoldsTenSecondsAtTheRateAndCountsWhatDoesNotFit) {
  struct Case {
    unsigned rate;
    size_t frames;
  } cases[] = {{44100, 64}, {44100, 2048}, {48000, 512}, {48000, 1024}, {48000, 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.frames << " frames");
    tap = std::make_unique<MasterAudioTap>();
    tap->prepare(c.rate);
    tap->active = true;
    left.assign(c.frames, 0.5f);
    right.assign(c.frames, -0.5f);
    const auto push = [&] {
      tap->push(MasterAudioOffer{left.data(), right.data(), c.frames, c.rate}, c.rate);
    };
    int64_t stored = 0;
    while (tap->droppedAudioBlocks.load() == 0 && stored < 1000000) {
      push();
      stored = tap->audioBlocks.load();
    }
    EXPECT_GE(static_cast<uint64_t>(stored) * c.frames, uint64_t{c.rate} * MasterAudioTap::kStoreSeconds);
    EXPECT_EQ(tap->droppedAudioFrames.load(), static_cast<int64_t>(c.frames));
    positions.clear();
    EXPECT_EQ(Pending(), static_cast<size_t>(stored));
    push();
    ASSERT_EQ(Pending(), 1u);
    EXPECT_EQ(positions.back(), static_cast<uint64_t>(stored + 1) * c.frames);  // after the lost block's place
  }
}

// A stop closes the store at its place: what the engine sends from there on is neither stored
// nor counted as lost, a block across the place is kept (its part before the stop is the run's),
// and what was counted lost before the close at places beyond it (the engine renders ahead of
// the clock) is taken back once the tap is shut.
TEST_F(MasterAudioTapTest, NothingAtOrPastTheCloseIsStoredOrCountedAsLost) {
  tap->closeAt(700);
  Push(512);
  Push(512);
  Push(512);
  EXPECT_EQ(Pending(), 2u) << "the block at 0 and the one across the close";
  EXPECT_EQ(positions, (std::vector<uint64_t>{0, 512}));
  EXPECT_EQ(tap->nextPosition.load(), 1536u) << "the places go on";

  tap = std::make_unique<MasterAudioTap>();
  tap->prepare(kRate);
  tap->active = true;
  while (tap->droppedAudioBlocks.load() == 0) Push(512);
  const uint64_t firstLost = tap->nextPosition.load() - 512;
  Push(512);
  Push(512);
  // A stop whose place lies inside the second of the three lost blocks.
  tap->closeAt(firstLost + 512 + 200);
  tap->closeAt(firstLost);  // the first close holds
  Push(512);
  EXPECT_EQ(tap->droppedAudioBlocks.load(), 3);
  EXPECT_EQ(tap->droppedAudioFrames.load(), 3 * 512);
  tap->active = false;
  tap->uncountDropsFromClose();
  EXPECT_EQ(tap->droppedAudioBlocks.load(), 2);
  EXPECT_EQ(tap->droppedAudioFrames.load(), 512 + 200);
  tap->uncountDropsFromClose();
  EXPECT_EQ(tap->droppedAudioFrames.load(), 512 + 200) << "taken back once";
}

// Blocks of every size go round the store many times, taken as they come or after a backlog,
// and each comes back whole: its frames, its place and its samples.
TEST_F(MasterAudioTapTest, BlocksComeBackWholeAndInOrderAcrossTheStoresEnd) {
  const size_t sizes[] = {1, 37, 512, 2048, 301, 1024, 2047, 64};
  uint64_t pushedFrames = 0, takenFrames = 0;
  size_t next = 0, taken = 0;
  std::vector<size_t> pushedSizes;
  for (int round = 0; round < 250; ++round) {
    // Push a backlog of up to two seconds' worth, then take all but a few of it.
    const int backlog = 1 + round % 50;
    for (int i = 0; i < backlog; ++i) {
      const size_t frames = sizes[next++ % std::size(sizes)];
      left.resize(frames);
      right.resize(frames);
      for (size_t f = 0; f < frames; ++f) {
        left[f] = static_cast<float>((pushedFrames + f) % 1000003);
        right[f] = -left[f];
      }
      tap->push(MasterAudioOffer{left.data(), right.data(), frames, kRate}, kRate);
      pushedSizes.push_back(frames);
      pushedFrames += frames;
    }
    const size_t keep = round % 3;
    MasterAudioBlock b;
    while (pushedSizes.size() - taken > keep && tap->front(b)) {
      ASSERT_EQ(b.frames, pushedSizes[taken]);
      ASSERT_EQ(b.position, takenFrames);
      bool whole = true;
      for (size_t f = 0; f < b.frames; ++f) {
        const auto expected = static_cast<float>((takenFrames + f) % 1000003);
        whole = whole && b.samples[2 * f] == expected && b.samples[2 * f + 1] == -expected;
      }
      ASSERT_TRUE(whole) << "block " << taken;
      takenFrames += b.frames;
      ++taken;
      tap->advance();
    }
  }
  EXPECT_EQ(tap->droppedAudioBlocks.load(), 0);
  EXPECT_GT(pushedFrames, uint64_t{kRate} * MasterAudioTap::kStoreSeconds * 3);  // went round the store
}

TEST_F(MasterAudioTapTest, SignalIsAnySampleBeyondATenThousandth) {
  struct Case {
    float left;
    float right;
    bool signal;
  } cases[] = {{0.0f, 0.0f, false}, {0.0001f, -0.0001f, false}, {0.0002f, 0.0f, true},
               {0.0f, -0.0002f, true}, {-0.00009f, 0.00005f, false}};
  for (const Case& c : cases) {
    tap->reset();
    tap->active = true;
    left.assign(512, 0.0f);
    right.assign(512, 0.0f);
    left[100] = c.left;
    right[511] = c.right;
    tap->push(MasterAudioOffer{left.data(), right.data(), 512, kRate}, kRate);
    EXPECT_EQ(tap->audioBlocks.load(), 1);
    EXPECT_EQ(tap->nonSilentAudioBlocks.load(), c.signal ? 1 : 0) << c.left << " " << c.right;
  }
}

TEST_F(MasterAudioTapTest, AnotherRateIsMarkedAndNotStored) {
  Push(512, 0.5f, 44100);
  EXPECT_TRUE(tap->sampleRateChanged.load());
  EXPECT_EQ(tap->audioBlocks.load(), 0);
  MasterAudioBlock b;
  EXPECT_FALSE(tap->front(b));
}

// The worker holds the blocks to the clock: once they lie more than a quarter second behind it
// (the engine paused), the next block takes the clock's place and later ones follow it.
TEST_F(MasterAudioTapTest, BlocksMoreThanAQuarterSecondBehindTheClockGoOnAtItsPlace) {
  struct Case {
    uint64_t clockFrame;        // where the worker's clock is after the first block
    uint64_t expectedPosition;  // of the block after it
  } cases[] = {
      {512 + 200 * kRate / 1000, 512},      // 200 ms behind: follows on
      {512 + kRate / 4, 512},               // a quarter second: still follows on
      {512 + kRate / 4 + 1, 512 + kRate / 4 + 1},
      {512 + kRate, 512 + kRate},           // a second's pause: the clock's place
  };
  for (const Case& c : cases) {
    tap->reset();
    tap->active = true;
    positions.clear();
    Push(512);
    tap->keepUpWithClock(c.clockFrame, kRate);
    Push(512);
    Push(512);
    Pending();
    ASSERT_EQ(positions.size(), 3u);
    EXPECT_EQ(positions[0], 0u) << c.clockFrame;
    EXPECT_EQ(positions[1], c.expectedPosition) << c.clockFrame;
    EXPECT_EQ(positions[2], c.expectedPosition + 512) << c.clockFrame;
  }
}

TEST_F(MasterAudioTapTest, SamplesAreInterleavedLeftRight) {
  left = {0.1f, 0.2f, 0.3f};
  right = {-0.1f, -0.2f, -0.3f};
  tap->push(MasterAudioOffer{left.data(), right.data(), 3, kRate}, kRate);
  MasterAudioBlock b;
  ASSERT_TRUE(tap->front(b));
  EXPECT_EQ(b.frames, 3u);
  const float expected[] = {0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(b.samples[i], expected[i]);
}

}  // namespace
}  // namespace tw
