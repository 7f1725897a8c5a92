/*
 * Renders synthetic clips and checks the results against values that can be worked out by hand:
 * lengths, sample values, tone frequencies, cache counts and error texts. Tests fill a
 * LayerWarpRenderRequest and pass it to RenderLayerWarp, or call RenderPitchWarpSegments directly
 * when they need to choose the segments themselves. Both return false with a message when they
 * refuse, and fill a LayerWarpRenderOutput when they succeed. Stretched tones are judged by their
 * spectrum, since vocoder output has no simple sample-by-sample counterpart in the source. The
 * segment cache belongs to the caller, who has to pass the same vector again for a later render to
 * reuse it.
 */
#include "dsp/warp/warp_renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "dsp/warp/warp_test_signals.h"

namespace tw::warp {
namespace {

using testing::Channel;
using testing::MeasureTone;
using testing::Sine;

// ToneLevel reads this constant instead of taking a rate, so signals given to it must be at this
// rate.
constexpr double kRendererRate = 44100.0;

// Source and output rates are set equal, so no rate conversion mixes into a test that doesn't ask
// for one. Fields not set here keep their defaults, under which a target tempo of 120 means
// natural speed. `channels` divides the sample count, so it must not be zero, and an incomplete
// last frame is dropped.
LayerWarpRenderRequest MakeRenderRequest(const std::vector<float>& samples, int32_t channels,
                                   double rate = kRendererRate) {
  LayerWarpRenderRequest r;
  r.source = samples;
  r.channels = channels;
  r.frames = static_cast<int64_t>(samples.size()) / channels;
  r.sourceSampleRate = rate;
  r.outputSampleRate = rate;
  return r;
}

TEST(WarpRendererTest, CrossfadeBaseLengthFollowsTheSampleRate) {
  struct Case {
    double rate;
    int64_t frames;
  };
  // The expected lengths are 6 ms rounded to whole frames and held within 32 to 512: 44100 * 0.006
  // = 264.6 gives 265, 4000 * 0.006 = 24 is raised to 32, and 192000 * 0.006 = 1152 is cut to 512.
  // The rates 1.0 and 1e12 check that both limits hold far outside real sample rates.
  const Case cases[] = {{44100.0, 265}, {48000.0, 288}, {4000.0, 32}, {192000.0, 512},
                        {1.0, 32},      {1e12, 512}};
  for (const Case& c : cases) EXPECT_EQ(WarpCrossfadeFrames(c.rate), c.frames) << c.rate;
}

TEST(WarpRendererTest, CrossfadesAreAtMostAQuarterOfTheShorterSegment) {
  const std::vector<float> samples = Sine(20000, 1, 500.0, kRendererRate);
  WarpRenderSource source{1, kRendererRate, 20000, samples};
  // The segments are 40, 4000 and 5000 frames long. A quarter of 40 is 10, which is below the base
  // length of 265 and so decides the first boundary; a quarter of 4000 is 1000, so the second
  // boundary keeps the full 265.
  const std::vector<WarpOutputSegment> segments = {
      {0, 40, 0.0, 40.0, 1.0}, {40, 4040, 40.0, 4040.0, 1.0}, {4040, 9040, 4040.0, 9040.0, 1.0}};
  std::vector<LayerWarpSegmentCacheEntry> cache;
  LayerWarpRenderOutput output;
  std::string error;
  ASSERT_TRUE(RenderPitchWarpSegments(source, segments, 9040, kRendererRate, 1.0, false, 0.0, 20000.0,
                                      nullptr, &cache, output, error))
      << error;
  // The two sides of a boundary must agree, so one entry's fadeOut equals the next one's fadeIn.
  // The outer ends have no neighbour to fade with and get 0.
  ASSERT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache[0].fadeIn, 0);
  EXPECT_EQ(cache[0].fadeOut, 10);  // the 40-frame segment limits its boundary
  EXPECT_EQ(cache[1].fadeIn, 10);
  EXPECT_EQ(cache[1].fadeOut, 265);
  EXPECT_EQ(cache[2].fadeIn, 265);
  EXPECT_EQ(cache[2].fadeOut, 0);
  // Entries store the fade frames beyond the segment's own length. The source is mono, so the
  // sample count is also the frame count.
  for (const auto& e : cache) {
    EXPECT_EQ(static_cast<int64_t>(e.samples->size()), e.fadeIn + e.length + e.fadeOut);
  }
  EXPECT_EQ(output.frames, 9040);
  EXPECT_EQ(output.cacheMisses, 3);
}

TEST(WarpRendererTest, TuneRangeIsChecked) {
  const std::vector<float> samples = Sine(8000, 1, 500.0, kRendererRate);
  struct Case {
    double tune;
    bool ok;
  };
  // Both limits are inclusive. NaN needs its own case because it compares false with every number,
  // so a check written as "below -24 or above 24" would let it through.
  const Case cases[] = {{-24.0, true},
                        {24.0, true},
                        {-24.01, false},
                        {24.01, false},
                        {std::numeric_limits<double>::quiet_NaN(), false},
                        {std::numeric_limits<double>::infinity(), false}};
  for (const Case& c : cases) {
    LayerWarpRenderRequest r = MakeRenderRequest(samples, 1);
    r.tune = c.tune;
    LayerWarpRenderOutput output;
    std::string error;
    EXPECT_EQ(RenderLayerWarp(r, output, error), c.ok) << c.tune << ' ' << error;
    if (c.ok) {
      // An octave is 12 semitones, so the limits give ratios of 0.25 and 4. The frame count stays
      // at 8000 either way, because tune changes the pitch and not the duration.
      EXPECT_NEAR(output.pitchRatio, std::pow(2.0, c.tune / 12.0), 1e-12);
      EXPECT_EQ(output.frames, 8000);
    } else {
      EXPECT_EQ(error, "Tune must be between -24.00 and +24.00 semitones.") << c.tune;
    }
  }
}

TEST(WarpRendererTest, AnalysisRateOutsideTheVocoderRangeIsRefused) {
  const std::vector<float> samples = Sine(8000, 1, 500.0, kRendererRate);
  LayerWarpRenderRequest r = MakeRenderRequest(samples, 1);
  r.targetTempo = 120.0 * 100.0;  // rate 100 / K 1 > 64
  LayerWarpRenderOutput output;
  std::string error;
  EXPECT_FALSE(RenderLayerWarp(r, output, error));
  EXPECT_EQ(error, "Warp + Tune is outside the validated Phase Vocoder analysis-rate range.");
}

TEST(WarpRendererTest, CancelledRenderFails) {
  const std::vector<float> samples = Sine(8000, 2, 500.0, kRendererRate);
  // The flag is already set before either render starts, so the outcome doesn't depend on timing.
  // Both entry points must report the same text.
  std::atomic<bool> cancel{true};
  LayerWarpRenderRequest r = MakeRenderRequest(samples, 2);
  r.cancel = &cancel;
  LayerWarpRenderOutput output;
  std::string error;
  EXPECT_FALSE(RenderLayerWarp(r, output, error));
  EXPECT_EQ(error, "Warp render cancelled.");
  EXPECT_FALSE(RenderPitchWarpSegments({2, kRendererRate, 8000, samples}, {{0, 100, 0.0, 100.0, 1.0}},
                                       100, kRendererRate, 1.0, false, 0.0, 8000.0, &cancel, nullptr,
                                       output, error));
  EXPECT_EQ(error, "Warp render cancelled.");
}

TEST(WarpRendererTest, BadPitchWarpArgumentsAreRefused) {
  const std::vector<float> samples = Sine(100, 1, 500.0, kRendererRate);
  LayerWarpRenderOutput output;
  std::string error;
  // An empty segment list is refused even though 100 output frames are asked for.
  EXPECT_FALSE(RenderPitchWarpSegments({1, kRendererRate, 100, samples}, {}, 100, kRendererRate, 1.0, false, 0.0,
                                       100.0, nullptr, nullptr, output, error));
  EXPECT_EQ(error, "Invalid state for PitchWarp rendering.");
  // The source claims 200 frames but holds 100 samples. The single segment would stay within the
  // real samples, so it is the mismatch itself that must be refused.
  EXPECT_FALSE(RenderPitchWarpSegments({1, kRendererRate, 200, samples}, {{0, 10, 0.0, 10.0, 1.0}}, 10,
                                       kRendererRate, 1.0, false, 0.0, 100.0, nullptr, nullptr, output,
                                       error));
  EXPECT_EQ(error, "Invalid state for PitchWarp rendering.");
}

TEST(WarpRendererTest, WarpWithoutStretchResamplesLinearly) {
  // On a straight ramp linear interpolation is exact up to rounding, and a sample's value tells
  // which source position it was read from.
  std::vector<float> samples(4000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) * 0.001f;
  LayerWarpRenderRequest r = MakeRenderRequest(samples, 1);
  r.warpEnabled = true;
  r.stretchEnabled = false;
  r.targetTempo = 240.0;  // twice as fast: every other frame
  LayerWarpRenderOutput output;
  std::string error;
  ASSERT_TRUE(RenderLayerWarp(r, output, error)) << error;
  ASSERT_EQ(output.frames, 2000);
  ASSERT_EQ(output.channels, 1);
  for (int64_t j = 0; j < output.frames; ++j) {
    ASSERT_NEAR(output.samples[static_cast<size_t>(j)], samples[static_cast<size_t>(2 * j)], 1e-6) << j;
  }
  // The ramp rises throughout, so the peak is the last frame read: output frame 1999 takes source
  // frame 2 * 1999 = 3998.
  EXPECT_NEAR(output.peak, samples[3998], 1e-6);
  EXPECT_EQ(output.peak, output.outputPeak);
  EXPECT_EQ(output.cacheMisses, 0);  // no vocoder involved
}

// A take can hold a few NaN or infinite samples. Read as they are, they would spread through
// the vocoder's phases into the rest of a stretched render; they must read as silence, so the
// render equals that of the same clip with the burst zeroed, in every render mode.
TEST(WarpRendererTest, NonFiniteSourceSamplesRenderAsZeros) {
  struct Case {
    const char* name;
    bool warp, stretch;
    double targetTempo, tune;
  };
  // The cases pair stretching and plain resampling with and without tune, and add natural speed.
  // Tempo 120 with no tune leaves the speed unchanged, so the last case covers a render that has
  // nothing to stretch.
  const Case cases[] = {
      {"stretch", false, true, 90.0, 0.0},
      {"stretch and tune", false, true, 120.0, 3.0},
      {"resample", true, false, 150.0, 0.0},
      {"resample with tune", true, false, 150.0, -5.0},
      {"natural speed", false, true, 120.0, 0.0},
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> zeroed = [] {
    std::vector<float> v = Sine(20000, 2, 440.0, kRendererRate);
    std::fill(v.begin() + 2 * 6000, v.begin() + 2 * 6012, 0.0f);
    return v;
  }();
  std::vector<float> burst = zeroed;
  // The burst covers frames 6000 to 6011 on both channels. Stepping by 3 through stereo samples
  // gives each channel all three kinds: the left one gets NaN, -inf and inf in frames 6000, 6001
  // and 6002.
  for (size_t i = 2 * 6000; i < 2 * 6012; ++i) burst[i] = i % 3 == 0 ? nan : (i % 3 == 1 ? inf : -inf);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayerWarpRenderOutput clean, dirty;
    std::string error;
    using Run = std::pair<const std::vector<float>*, LayerWarpRenderOutput*>;
    // Both sources go through the same settings, and the pointer in each pair decides which output
    // receives the result.
    for (auto [source, output] : {Run{&zeroed, &clean}, Run{&burst, &dirty}}) {
      LayerWarpRenderRequest r = MakeRenderRequest(*source, 2);
      r.warpEnabled = c.warp;
      r.stretchEnabled = c.stretch;
      r.targetTempo = c.targetTempo;
      r.tune = c.tune;
      ASSERT_TRUE(RenderLayerWarp(r, *output, error)) << error;
    }
    ASSERT_EQ(dirty.samples.size(), clean.samples.size());
    for (size_t i = 0; i < dirty.samples.size(); ++i) {
      ASSERT_TRUE(std::isfinite(dirty.samples[i])) << i;
      // The comparison is exact, not within a tolerance: reading the burst as zeros makes the two
      // inputs identical, so any difference means a bad sample got through.
      ASSERT_EQ(dirty.samples[i], clean.samples[i]) << i;
    }
    EXPECT_EQ(dirty.peak, clean.peak);
  }
}

TEST(WarpRendererTest, NaturalSpeedWithoutTuneIsASampleRateConversion) {
  // The right channel is the negated left one, so swapped or mixed channels show up as a wrong
  // sign or value.
  std::vector<float> samples(2 * 4800);
  for (size_t i = 0; i < 4800; ++i) {
    samples[2 * i] = static_cast<float>(i) * 0.0001f;
    samples[2 * i + 1] = -static_cast<float>(i) * 0.0001f;
  }
  LayerWarpRenderRequest r = MakeRenderRequest(samples, 2, 48000.0);
  r.outputSampleRate = 96000.0;
  LayerWarpRenderOutput output;
  std::string error;
  ASSERT_TRUE(RenderLayerWarp(r, output, error)) << error;
  EXPECT_TRUE(output.segments.unityRate);
  ASSERT_EQ(output.frames, 9600);
  ASSERT_EQ(output.channels, 2);
  // Doubling the rate puts output frame 101 at source position 50.5, halfway between two frames.
  // An odd frame is used because an even one would match a source frame and say nothing about
  // interpolation.
  EXPECT_NEAR(output.samples[2 * 101], 50.5f * 0.0001f, 1e-6);
  EXPECT_NEAR(output.samples[2 * 101 + 1], -50.5f * 0.0001f, 1e-6);
  EXPECT_EQ(output.cacheMisses, 0);
}

// A stretched pure tone must stay one clean tone at its own frequency. Wrapping the phase
// deviation by fmod into (-2pi, 2pi) instead of to its principal value takes the wrong branch
// for a tone above its bin's centre (1005 Hz here): at any stretch other than 1 the extra 2pi is
// scaled into a real phase error each frame, which moves the tone by about 18 Hz and spreads it.
TEST(WarpRendererTest, StretchedPureToneHasNoSpuriousComponents) {
  struct Case {
    double stretch;
    double tune;
    double hz;
  };
  const Case cases[] = {{1.25, 0.0, 1000.0}, {0.8, 0.0, 1005.0}, {1.25, 0.0, 3225.0},
                        {1.0, 3.0, 1000.0}};
  for (const Case& c : cases) {
    const std::vector<float> tone = Sine(44100, 2, c.hz, kRendererRate);
    LayerWarpRenderRequest r = MakeRenderRequest(tone, 2);
    // The tempo is the inverse of the stretch: 1.25 gives 96 and 44100 * 1.25 = 55125 frames, 0.8
    // gives 150 and 35280 frames.
    r.targetTempo = 120.0 / c.stretch;
    r.tune = c.tune;
    LayerWarpRenderOutput output;
    std::string error;
    ASSERT_TRUE(RenderLayerWarp(r, output, error)) << error;
    ASSERT_EQ(output.frames, std::llrint(44100 * c.stretch));
    const std::vector<float> left = Channel(output.samples, 2, 0);
    // The window is centred, which keeps the start and end of the render out of the measurement.
    // The shortest render, 35280 frames, still leaves 9448 frames before it.
    const auto m = MeasureTone(left, left.size() / 2 - 8192, 16384, kRendererRate);
    const double expectedHz = c.hz * std::pow(2.0, c.tune / 12.0);
    // Two bins are about 5.4 Hz, tight enough to catch the 18 Hz shift described above. That shift
    // would stay inside MeasureTone's guard of 8 bins, about 21.5 Hz, so the spurious level alone
    // could miss it.
    EXPECT_NEAR(m.peakHz, expectedHz, 2.0 * kRendererRate / 16384) << c.stretch << ' ' << c.tune;
    EXPECT_LT(m.spuriousDb, -55.0) << c.stretch << ' ' << c.tune << ' ' << c.hz;
    // Stereo stays identical for identical channels.
    const std::vector<float> right = Channel(output.samples, 2, 1);
    for (size_t i = 0; i < left.size(); ++i) ASSERT_NEAR(left[i], right[i], 1e-5) << i;
  }
}

TEST(WarpRendererTest, WarpWithoutStretchAndAnOctaveUpPlaysTwiceTheFrequency) {
  const std::vector<float> tone = Sine(44100, 1, 500.0, kRendererRate);
  LayerWarpRenderRequest r = MakeRenderRequest(tone, 1);
  r.warpEnabled = true;
  r.stretchEnabled = false;
  r.tune = 12.0;
  // The length follows the range and not the clip: 30000 - 10000 = 20000 frames. An octave up
  // leaves that length unchanged, so the measured 1000 Hz comes from the pitch change and not from
  // a shorter render.
  r.rangeEnabled = true;
  r.rangeStart = 10000;
  r.rangeEnd = 30000;
  LayerWarpRenderOutput output;
  std::string error;
  ASSERT_TRUE(RenderLayerWarp(r, output, error)) << error;
  ASSERT_EQ(output.frames, 20000);
  EXPECT_DOUBLE_EQ(output.pitchRatio, 2.0);
  const auto m = MeasureTone(output.samples, 2000, 16384, kRendererRate);
  EXPECT_NEAR(m.peakHz, 1000.0, 2.0 * kRendererRate / 16384);
  EXPECT_LT(m.spuriousDb, -40.0);
}

TEST(WarpRendererTest, ReRenderTakesUnchangedSegmentsFromTheCache) {
  const std::vector<float> tone = Sine(44100, 2, 700.0, kRendererRate);
  LayerWarpRenderRequest r = MakeRenderRequest(tone, 2);
  r.warpEnabled = true;
  // Three markers split the clip into four segments, which is where the counts of 4 below come
  // from.
  r.markers = {{11025, 0.6}, {22050, 1.1}, {33075, 1.5}};
  std::vector<LayerWarpSegmentCacheEntry> cache;
  LayerWarpRenderOutput first;
  std::string error;
  ASSERT_TRUE(RenderLayerWarp(r, first, error, &cache)) << error;
  EXPECT_EQ(first.cacheHits, 0);
  EXPECT_EQ(first.cacheMisses, 4);
  ASSERT_EQ(cache.size(), 4u);

  LayerWarpRenderOutput same;
  ASSERT_TRUE(RenderLayerWarp(r, same, error, &cache)) << error;
  EXPECT_EQ(same.cacheHits, 4);
  EXPECT_EQ(same.cacheMisses, 0);
  EXPECT_EQ(same.cacheFrames, same.frames);
  EXPECT_EQ(same.samples, first.samples);

  // Moving the last marker changes only the two segments on either side of it.
  r.markers.back().TargetBeat = 1.45;
  LayerWarpRenderOutput moved;
  ASSERT_TRUE(RenderLayerWarp(r, moved, error, &cache)) << error;
  EXPECT_EQ(moved.cacheHits, 2);
  EXPECT_EQ(moved.cacheMisses, 2);
  // The reused frames are the first two segments. They start at output frame 0, so their combined
  // length equals the start of the third.
  EXPECT_EQ(moved.cacheFrames, moved.segments.segments[2].outputStart);
  for (int64_t i = 0; i < 10000; ++i) {
    ASSERT_EQ(moved.samples[static_cast<size_t>(i)], first.samples[static_cast<size_t>(i)]) << i;
  }
  // The entries for the old marker position are replaced and not kept beside the new ones, so the
  // cache doesn't grow with each edit.
  ASSERT_EQ(cache.size(), 4u);

  // A new tune re-renders every segment.
  r.tune = 1.0;
  LayerWarpRenderOutput tuned;
  ASSERT_TRUE(RenderLayerWarp(r, tuned, error, &cache)) << error;
  EXPECT_EQ(tuned.cacheHits, 0);
  EXPECT_EQ(tuned.cacheMisses, 4);
}

// Level of frequency `hz` in samples [0, n) of a mono signal, by correlation.
double ToneLevel(const std::vector<float>& x, size_t n, double hz) {
  double c = 0.0;
  double s = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double t = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRendererRate;
    c += x[i] * std::cos(t);
    s += x[i] * std::sin(t);
  }
  // Combining both sums by hypot makes the result independent of phase, and 2/n scales it to an
  // amplitude: a sine of amplitude 0.5 reads about 0.5 when n spans many periods. `n` must be
  // above zero and no larger than the signal.
  return 2.0 * std::hypot(c, s) / static_cast<double>(n);
}

TEST(WarpRendererTest, LoopContextReadsTheRangeEndBeforeTheFirstSegment) {
  // The range plays 500 Hz but ends with 3000 Hz; outside the range is a 7000 Hz tone that no
  // render may read. With loop context, the first frames' lead-in comes from the end of the
  // range, so 3000 Hz leaks into the output's start; without it, the lead-in is silence.
  std::vector<float> src = Sine(40000, 1, 7000.0, kRendererRate);
  const std::vector<float> body = Sine(20000, 1, 500.0, kRendererRate);
  const std::vector<float> tail = Sine(3000, 1, 3000.0, kRendererRate);
  // The order matters: the tail overwrites the last 3000 frames of the body, leaving 500 Hz in
  // 10000 to 26999 and 3000 Hz in 27000 to 29999.
  std::copy(body.begin(), body.end(), src.begin() + 10000);
  std::copy(tail.begin(), tail.end(), src.begin() + 27000);
  double level3000[2] = {0.0, 0.0};
  for (int loop = 0; loop < 2; ++loop) {
    LayerWarpRenderRequest r = MakeRenderRequest(src, 1);
    r.rangeEnabled = true;
    r.rangeStart = 10000;
    r.rangeEnd = 30000;
    r.targetTempo = 100.0;
    r.loopContext = loop == 1;
    LayerWarpRenderOutput output;
    std::string error;
    ASSERT_TRUE(RenderLayerWarp(r, output, error)) << error;
    // A short stretch of 1024 frames, about 23 ms, is measured because the lead-in affects the
    // start of the output; a longer one would dilute the leak.
    level3000[loop] = ToneLevel(output.samples, 1024, 3000.0);
    EXPECT_LT(ToneLevel(output.samples, 1024, 7000.0), 0.002) << loop;
  }
  EXPECT_LT(level3000[0], 0.003);
  EXPECT_GT(level3000[1], 0.005);
}

}  // namespace
}  // namespace tw::warp
