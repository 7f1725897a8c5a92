/*
 * Drives a RealTimeStretcher over a stereo sine clip and checks its positions, its state flags and
 * the pitch of its output. start places the head, setFactor asks for a resync when the factor
 * really changes, and resync restarts the output at a given position with the new factor. run then
 * fills the ring ahead of playback, and readFrame takes frames out together with their source
 * position, wrapped into the region when it loops.
 */
#include "dsp/warp/real_time_stretcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace tw {
namespace {

// A stereo clip at 48000 Hz: a 480 Hz sine on the left, 960 Hz on the right.
class RealTimeStretcherTest : public testing::Test {
 protected:
  static constexpr int kFrames = 48000;

  // Samples are interleaved, left first. The periods are 100 and 50 frames, so the clip holds
  // whole periods and joins smoothly where it wraps.
  RealTimeStretcherTest() : samples_(static_cast<size_t>(kFrames) * 2) {
    for (int i = 0; i < kFrames; ++i) {
      const double t = 2.0 * std::numbers::pi * i / 48000.0;
      samples_[static_cast<size_t>(2 * i)] = static_cast<float>(0.5 * std::sin(480.0 * t));
      samples_[static_cast<size_t>(2 * i + 1)] = static_cast<float>(0.5 * std::sin(960.0 * t));
    }
  }

  // Zero crossings of x[from, end).
  static int Crossings(const std::vector<float>& x, size_t from) {
    int n = 0;
    // Zero counts as positive, so a sample of exactly 0 adds no extra crossing, and a sine gives
    // two per period.
    for (size_t k = from + 1; k < x.size(); ++k) n += (x[k - 1] < 0.0f) != (x[k] < 0.0f);
    return n;
  }

  RealTimeStretcher::Source source(double start, double end, bool wraps) const {
    return {samples_.data(), samples_.size(), 2, kFrames, start, end, wraps, 1.0};
  }

  std::vector<float> samples_;
  RealTimeStretcher stretcher_;
};

TEST_F(RealTimeStretcherTest, NothingRunsBeforeStartAndStartBeginsAtTheHead) {
  stretcher_.run(source(0, kFrames, true), 256);
  EXPECT_FALSE(stretcher_.ready());
  EXPECT_EQ(stretcher_.count(), 0u);
  stretcher_.setFactor(0.5);
  stretcher_.resync(100.0);  // not started: nothing
  EXPECT_DOUBLE_EQ(stretcher_.outputPosition(), 0.0);

  stretcher_.start(-5.0);
  EXPECT_TRUE(stretcher_.ready());
  // The source position keeps the raw head of -5, and only the output position is raised to 0.
  EXPECT_DOUBLE_EQ(stretcher_.sourcePosition(), -5.0);
  EXPECT_DOUBLE_EQ(stretcher_.outputPosition(), 0.0);  // a negative head counts as 0
  EXPECT_DOUBLE_EQ(stretcher_.factor(), 1.0);          // the first start sets factor 1
  // Nothing has been run since start, so the read fails, and these marker values show that it
  // leaves its outputs untouched.
  float l = 1.0f, r = 1.0f;
  double position = -1.0;
  EXPECT_FALSE(stretcher_.readFrame(l, r, position, 0.0, kFrames, true));
  EXPECT_EQ(l, 1.0f);
  EXPECT_EQ(position, -1.0);
}

TEST_F(RealTimeStretcherTest, AFactorChangeRequestsAResyncOnceStarted) {
  stretcher_.start(0.0);
  stretcher_.setFactor(1.0 + 1e-7);  // within a millionth
  EXPECT_FALSE(stretcher_.resyncRequested());
  stretcher_.setFactor(0.75);
  EXPECT_TRUE(stretcher_.resyncRequested());
  stretcher_.resync(10.0);
  EXPECT_FALSE(stretcher_.resyncRequested());
  EXPECT_DOUBLE_EQ(stretcher_.outputPosition(), 10.0);
  EXPECT_DOUBLE_EQ(stretcher_.factor(), 0.75);
}

TEST_F(RealTimeStretcherTest, RunsAheadAndReadsAtTheFactorKeepingThePitch) {
  stretcher_.start(0.0);
  stretcher_.setFactor(0.75);
  stretcher_.resync(0.0);
  const int total = 2048 + 4800;
  stretcher_.run(source(0, kFrames, true), total);
  ASSERT_GE(stretcher_.count(), static_cast<uint32_t>(total));
  EXPECT_LE(stretcher_.count(), RealTimeStretcher::kRingFrames);
  std::vector<float> left, right;
  for (int i = 0; i < total; ++i) {
    float l = 0.0f, r = 0.0f;
    double position = 0.0;
    ASSERT_TRUE(stretcher_.readFrame(l, r, position, 0.0, kFrames, true));
    // The reported position belongs to the frame just read: frame 4 is at 3.0. The last one is
    // near 5135, far from the clip's end, so no wrap comes into it.
    ASSERT_DOUBLE_EQ(position, 0.75 * i);
    ASSERT_TRUE(std::isfinite(l) && std::isfinite(r));
    left.push_back(l);
    right.push_back(r);
  }
  // Past the start-up, 48 and 96 periods in 4800 frames, at about the clip's level.
  EXPECT_NEAR(Crossings(left, 2048), 2 * 48, 4);
  // Had the pitch dropped with the factor, the right channel would sound at 720 Hz and give 144
  // crossings instead of 192.
  EXPECT_NEAR(Crossings(right, 2048), 2 * 96, 4);
  double peak = 0.0;
  for (size_t k = 2048; k < left.size(); ++k) peak = std::max(peak, static_cast<double>(std::fabs(left[k])));
  EXPECT_GT(peak, 0.25);
  EXPECT_LT(peak, 1.5);
}

TEST_F(RealTimeStretcherTest, ARegionThatDoesNotWrapRunsOutAndALoopingOneWraps) {
  stretcher_.start(1000.0);
  stretcher_.setFactor(2.0);
  stretcher_.resync(1000.0);
  // The 2000 source frames make only about 1000 output frames at factor 2, so the region runs out
  // before the ring is full.
  stretcher_.run(source(1000, 3000, false), RealTimeStretcher::kRingFrames);
  EXPECT_TRUE(stretcher_.exhausted());
  EXPECT_LT(stretcher_.count(), RealTimeStretcher::kRingFrames);
  float l = 0.0f, r = 0.0f;
  double position = 0.0;
  while (stretcher_.readFrame(l, r, position, 1000.0, 3000.0, false)) {
  }
  EXPECT_GE(stretcher_.outputPosition(), 3000.0);  // a one-shot's position runs on past the end
  stretcher_.clearOutput();
  EXPECT_FALSE(stretcher_.exhausted());

  stretcher_.resync(2990.0);
  stretcher_.run(source(1000, 3000, true), 64);
  EXPECT_FALSE(stretcher_.exhausted());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(stretcher_.readFrame(l, r, position, 1000.0, 3000.0, true));
  EXPECT_DOUBLE_EQ(position, 3008.0 - 2000.0);  // 2990 + 9 x 2, wrapped into [1000, 3000)
  // The output position is already that of the next frame: 2990 + 10 x 2 = 3010, wrapped to 1010.
  EXPECT_DOUBLE_EQ(stretcher_.outputPosition(), 1010.0);
}

}  // namespace
}  // namespace tw
