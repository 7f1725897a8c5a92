#include "video/master_audio_tap.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tw {
namespace {

constexpr unsigned kRate = 48000;

class MasterAudioTapTest : public ::testing::Test {
 protected:
  MasterAudioTapTest() : tap(std::make_unique<MasterAudioTap>()) { tap->active = true; }

  void Push(size_t frames, float value = 0.5f, unsigned rate = kRate, bool missing = false) {
    left.assign(frames == 0 ? 1 : frames, value);
    right.assign(frames == 0 ? 1 : frames, 0.0f);
    tap->push(MasterAudioOffer{left.data(), missing ? nullptr : right.data(), frames, rate}, kRate, startMs,
              [this] { return nowMs; });
  }
  // Takes every stored block, noting its position; returns how many there were.
  size_t Pending() {
    size_t n = 0;
    while (const MasterAudioBlock* b = tap->front()) {
      positions.push_back(b->position);
      tap->advance();
      ++n;
    }
    return n;
  }

  std::unique_ptr<MasterAudioTap> tap;
  std::vector<float> left, right;
  std::vector<uint64_t> positions;
  int64_t startMs = 0;
  int64_t nowMs = 0;
};

TEST_F(MasterAudioTapTest, MalformedBlocksAreIgnoredWithoutCounting) {
  struct Case {
    size_t frames;
    bool missing;
  } cases[] = {{0, false}, {2049, false}, {512, true}};
  for (const Case& c : cases) {
    Push(c.frames, 0.5f, kRate, c.missing);
    EXPECT_EQ(tap->audioBlocks.load(), 0) << c.frames;
    EXPECT_EQ(tap->droppedAudioBlocks.load(), 0) << c.frames;
    EXPECT_EQ(tap->nextPosition.load(), 0u) << c.frames;
  }
  Push(2048);
  EXPECT_EQ(tap->audioBlocks.load(), 1);
}

TEST_F(MasterAudioTapTest, AnInactiveTapTakesNothing) {
  tap->active = false;
  Push(512);
  EXPECT_EQ(tap->audioBlocks.load(), 0);
  EXPECT_EQ(tap->front(), nullptr);
}

TEST_F(MasterAudioTapTest, TheBlockBeyondAFullRingIsLostButKeepsItsPlace) {
  for (int i = 0; i < 129; ++i) Push(512);
  EXPECT_EQ(tap->audioBlocks.load(), 128);
  EXPECT_EQ(tap->droppedAudioBlocks.load(), 1);
  EXPECT_EQ(Pending(), 128u);
  Push(512);
  ASSERT_EQ(Pending(), 1u);
  EXPECT_EQ(positions.back(), 129u * 512u);  // after the lost block's place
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
    tap->push(MasterAudioOffer{left.data(), right.data(), 512, kRate}, kRate, 0, [] { return int64_t{0}; });
    EXPECT_EQ(tap->audioBlocks.load(), 1);
    EXPECT_EQ(tap->nonSilentAudioBlocks.load(), c.signal ? 1 : 0) << c.left << " " << c.right;
  }
}

TEST_F(MasterAudioTapTest, AnotherRateIsMarkedAndNotStored) {
  Push(512, 0.5f, 44100);
  EXPECT_TRUE(tap->sampleRateChanged.load());
  EXPECT_EQ(tap->audioBlocks.load(), 0);
  EXPECT_EQ(tap->front(), nullptr);
}

TEST_F(MasterAudioTapTest, BlocksAreStampedOnTheClockAfterMoreThanAQuarterSecondBehind) {
  struct Case {
    int64_t pauseMs;
    uint64_t expectedPosition;  // of the block after the pause
  } cases[] = {
      {200, 512},                   // within a quarter second: follows on
      {1000, 1010ull * kRate / 1000},  // a second's pause: the clock's place
  };
  for (const Case& c : cases) {
    tap->reset();
    tap->active = true;
    positions.clear();
    startMs = 5000;
    nowMs = 5010;
    Push(512);
    nowMs += c.pauseMs;
    Push(512);
    Pending();
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_EQ(positions[0], 0u) << c.pauseMs;
    EXPECT_EQ(positions[1], c.expectedPosition) << c.pauseMs;
  }
}

TEST_F(MasterAudioTapTest, SamplesAreInterleavedLeftRight) {
  left = {0.1f, 0.2f, 0.3f};
  right = {-0.1f, -0.2f, -0.3f};
  tap->push(MasterAudioOffer{left.data(), right.data(), 3, kRate}, kRate, 0, [] { return int64_t{0}; });
  const MasterAudioBlock* b = tap->front();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->frames, 3u);
  const float expected[] = {0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(b->samples[i], expected[i]);
}

}  // namespace
}  // namespace tw
