/*
 * Checks the guess of bar count and tempo from a loop's length, counting four beats to a bar.
 * Among the candidate bar counts, the one whose tempo is nearest 120 wins. Unusable lengths or
 * rates give one bar at 120 from the estimate, but 0 from BpmFromLengthAndBars.
 */
#include "session/media/tempo_estimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tw {
namespace {

TEST(TempoEstimateTest, PicksTheBarCountNearest120WithinRange) {
  struct Case {
    int frames;
    double rate;
    double bars;
    double bpm;
  };
  const Case cases[] = {
      {88200, 44100, 1, 120},          // exactly 120 for one bar
      {100000, 44100, 1, 105.84},      // 1 bar 105.84 beats 2 bars 211.68
      {44100, 44100, 0.5, 120},        // 1 second
      {11025, 44100, 0.125, 120},      // a quarter second
      {264600, 44100, 2, 80},          // 80 and 160 tie: the earlier candidate wins
      {441, 44100, 0.0625, 1500},      // nothing in range: nearest overall
      {0, 44100, 1, 120},              // invalid length
      {44100, 0, 1, 120},              // invalid rate
      {44100, std::numeric_limits<double>::quiet_NaN(), 1, 120},
  };
  for (const auto& c : cases) {
    double bars = -1, bpm = -1;
    EstimateBarsAndBpm(c.frames, &bars, &bpm, c.rate);
    EXPECT_DOUBLE_EQ(bars, c.bars) << c.frames << " @ " << c.rate;
    EXPECT_NEAR(bpm, c.bpm, 1e-9) << c.frames << " @ " << c.rate;
  }
  // Either result may be declined by passing null.
  EstimateBarsAndBpm(88200, nullptr, nullptr, 44100);
}

TEST(TempoEstimateTest, BpmFromLengthAndBarsRefusesInvalidInput) {
  EXPECT_DOUBLE_EQ(BpmFromLengthAndBars(88200, 1, 44100), 120.0);
  EXPECT_DOUBLE_EQ(BpmFromLengthAndBars(88200, 2, 44100), 240.0);
  EXPECT_EQ(BpmFromLengthAndBars(-5, 1, 44100), 0.0);
  EXPECT_EQ(BpmFromLengthAndBars(100, 0, 44100), 0.0);
  EXPECT_EQ(BpmFromLengthAndBars(100, INFINITY, 44100), 0.0);
  EXPECT_EQ(BpmFromLengthAndBars(100, 1, -1), 0.0);
  double bpm = -1;
  // Two seconds make one bar 120 and half a bar 60, neither between 100 and 110, so the nearest is
  // taken: 0.125 * 8 is one bar.
  EXPECT_DOUBLE_EQ(PickBarCountForTempo(88200, 100, 110, 105, &bpm, 44100), 0.125 * 8);
}

}  // namespace
}  // namespace tw
