// The mastering meters: loudness timing and gating, silence, the low-rate fallback, inter-sample
// peaks and the gain holds, and agreement with the libebur128 reference on a 997 Hz sine, pink
// noise, and a loud passage followed by one 25 LU quieter.
#include "dsp/effects/mastering_meters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#if __has_include(<ebur128.h>)
#include <ebur128.h>
// Without the library's header the reference comparison is left out and the other tests still
// build.
#define TW_HAVE_EBUR128 1
#endif

namespace tw {
namespace {

// Both channels must have the same length, because Meter() counts frames by the left one.
struct MeterStereo {
  std::vector<float> left;
  std::vector<float> right;
};

MeterStereo Sine(double frequency, double sampleRate, int frames, double amplitude,
            double phase = 0.0) {
  MeterStereo s;
  s.left.resize(static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    s.left[i] = static_cast<float>(
        amplitude * std::sin(2 * std::numbers::pi * frequency * i / sampleRate + phase));
  }
  s.right = s.left;
  return s;
}

// `last` is the snapshot after the final frame, while `maxTruePeak` is the highest value seen over
// all publications.
struct Measured {
  MasteringMeters::Snapshot last;
  double maxTruePeak = 0;
};

// Feeds the meters in blocks and publishes after each; with block 1 the true-peak maximum over
// all frames is seen before the hold decays.
Measured Meter(MasteringMeters& meters, const MeterStereo& s, int block) {
  Measured m;
  for (std::size_t i = 0; i < s.left.size(); ++i) {
    meters.processFrame(s.left[i], s.right[i], 1.0, 1.0);
    // The final partial block is published too, so the last snapshot covers every frame.
    if ((i + 1) % static_cast<std::size_t>(block) == 0 || i + 1 == s.left.size()) {
      meters.publish();
      m.maxTruePeak = std::max<double>(m.maxTruePeak, meters.read().truePeak);
    }
  }
  m.last = meters.read();
  return m;
}

#ifdef TW_HAVE_EBUR128
// Pink noise from a fixed-seed generator through a sum of first-order sections.
MeterStereo PinkNoise(int frames, double amplitude, uint32_t seed) {
  MeterStereo s;
  s.left.resize(static_cast<std::size_t>(frames));
  s.right.resize(static_cast<std::size_t>(frames));
  // The filter state starts afresh for each channel but the seed runs on, so left and right carry
  // different noise.
  for (int ch = 0; ch < 2; ++ch) {
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    auto& out = ch == 0 ? s.left : s.right;
    for (int i = 0; i < frames; ++i) {
      seed = seed * 1664525u + 1013904223u;
      // The upper 24 bits of the seed, 0 to 16777215, map to -1 up to just under 1. The seed
      // itself wraps modulo 2^32, which is well defined for unsigned values.
      const double white = static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
      b0 = 0.99886 * b0 + white * 0.0555179;
      b1 = 0.99332 * b1 + white * 0.0750759;
      b2 = 0.96900 * b2 + white * 0.1538520;
      b3 = 0.86650 * b3 + white * 0.3104856;
      b4 = 0.55000 * b4 + white * 0.5329522;
      b5 = -0.7616 * b5 - white * 0.0168980;
      // b6 is read here before it is updated below, so it contributes the previous white sample.
      const double pink = b0 + b1 + b2 + b3 + b4 + b5 + b6 + white * 0.5362;
      b6 = white * 0.115926;
      out[i] = static_cast<float>(pink * amplitude * 0.11);
    }
  }
  return s;
}

MeterStereo Concat(const MeterStereo& a, const MeterStereo& b) {
  MeterStereo s = a;
  s.left.insert(s.left.end(), b.left.begin(), b.left.end());
  s.right.insert(s.right.end(), b.right.begin(), b.right.end());
  return s;
}

struct Reference {
  double momentary;
  double shortTerm;
  double integrated;
  double truePeak;
};

Reference MeasureWithLibebur128(const MeterStereo& s, unsigned sampleRate) {
  // EBUR128_MODE_S includes the momentary mode, so all three loudness values can be read from this
  // one state.
  ebur128_state* st = ebur128_init(2, sampleRate, EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  std::vector<float> interleaved(s.left.size() * 2);
  for (std::size_t i = 0; i < s.left.size(); ++i) {
    interleaved[2 * i] = s.left[i];
    interleaved[2 * i + 1] = s.right[i];
  }
  // The count is in frames, not in interleaved samples.
  ebur128_add_frames_float(st, interleaved.data(), s.left.size());
  Reference r{};
  ebur128_loudness_momentary(st, &r.momentary);
  ebur128_loudness_shortterm(st, &r.shortTerm);
  ebur128_loudness_global(st, &r.integrated);
  double tpL = 0, tpR = 0;
  ebur128_true_peak(st, 0, &tpL);
  ebur128_true_peak(st, 1, &tpR);
  r.truePeak = std::max(tpL, tpR);
  ebur128_destroy(&st);
  return r;
}

double Db(double linear) { return 20.0 * std::log10(linear); }

struct ReferenceCase {
  const char* name;
  unsigned sampleRate;
  MeterStereo signal;
};

TEST(MasteringMetersReferenceTest, LoudnessAndTruePeakAgreeWithLibebur128) {
  std::vector<ReferenceCase> cases;
  for (unsigned sr : {44100u, 48000u}) {
    // A tenth of a second, rounded: 4410 or 4800 frames. Signals built from whole tenths end on a
    // complete sub-block, so the meters' last update covers the same audio as the reference.
    const int tenth = static_cast<int>((sr + 5) / 10);
    cases.push_back({"sine 997 Hz", sr, Sine(997, sr, 60 * tenth, 0.1)});
    cases.push_back({"pink noise", sr, PinkNoise(80 * tenth, 1.0, 99)});
    const MeterStereo loud = PinkNoise(100 * tenth, 1.0, 5);
    // 25 dB down is a factor of about 0.056.
    const MeterStereo quiet = PinkNoise(100 * tenth, std::pow(10.0, -25.0 / 20.0), 6);
    cases.push_back({"loud then 25 LU quieter", sr, Concat(loud, quiet)});
  }
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " at " << c.sampleRate);
    MasteringMeters meters(c.sampleRate);
    const Measured m = Meter(meters, c.signal, 1);
    const Reference ref = MeasureWithLibebur128(c.signal, c.sampleRate);
    EXPECT_NEAR(m.last.momentaryLufs, ref.momentary, 0.1);
    EXPECT_NEAR(m.last.shortTermLufs, ref.shortTerm, 0.1);
    EXPECT_NEAR(m.last.integratedLufs, ref.integrated, 0.1);
    EXPECT_NEAR(Db(m.maxTruePeak), Db(ref.truePeak), 0.1);
  }
}
#endif  // TW_HAVE_EBUR128

TEST(MasteringMetersTest, A997HzSineAtMinus20dBFSReadsAboutMinus20Lufs) {
  MasteringMeters meters(48000);
  const Measured m = Meter(meters, Sine(997, 48000, 48000 * 4, 0.1), 512);
  // Each channel has a mean square of 0.005 and the two add up to 0.01, which is -20 dB. Near 1
  // kHz the gain of the K-weighting cancels the constant offset in the loudness formula.
  EXPECT_NEAR(m.last.momentaryLufs, -20.0, 0.1);
  EXPECT_NEAR(m.last.shortTermLufs, -20.0, 0.1);
  EXPECT_NEAR(m.last.integratedLufs, -20.0, 0.1);
  EXPECT_NEAR(m.last.peak, 0.1f, 0.002f);
  EXPECT_NEAR(m.last.rms, 0.1f / std::sqrt(2.0f), 0.002f);
}

TEST(MasteringMetersTest, MomentaryAfterFourSubBlocksAndShortTermAfterThirty) {
  MasteringMeters meters(44100);
  ASSERT_EQ(meters.subBlockLength(), 4410);
  const MeterStereo tone = Sine(997, 44100, 4410 * 30, 0.1);
  // One frame short of four sub-blocks, 17639 frames, must still read -200, the value that stands
  // for no measurement.
  MeterStereo first{{tone.left.begin(), tone.left.begin() + 4410 * 4 - 1},
               {tone.right.begin(), tone.right.begin() + 4410 * 4 - 1}};
  EXPECT_EQ(Meter(meters, first, 4410 * 4).last.momentaryLufs, -200.0f);
  // This single frame completes the fourth sub-block. Its value hardly matters; only the count
  // does.
  Meter(meters, MeterStereo{{tone.left[0]}, {tone.right[0]}}, 1);
  EXPECT_GT(meters.read().momentaryLufs, -30.0f);
  EXPECT_EQ(meters.read().shortTermLufs, -200.0f);
  MeterStereo rest{{tone.left.begin() + 4410 * 4, tone.left.end()},
              {tone.right.begin() + 4410 * 4, tone.right.end()}};
  // The remaining 26 sub-blocks bring the total to 30, or three seconds.
  EXPECT_GT(Meter(meters, rest, 4410).last.shortTermLufs, -30.0f);
}

TEST(MasteringMetersTest, SilenceNeverEntersTheGate) {
  MasteringMeters meters(48000);
  const Measured m = Meter(meters, MeterStereo{std::vector<float>(48000 * 5), std::vector<float>(48000 * 5)}, 480);
  // Silence gives exactly the -200 floor, not the logarithm of zero.
  EXPECT_EQ(m.last.momentaryLufs, -200.0f);
  EXPECT_EQ(m.last.shortTermLufs, -200.0f);
  EXPECT_EQ(m.last.integratedLufs, -200.0f);
  EXPECT_EQ(m.last.peak, 0.0f);
  EXPECT_EQ(m.last.truePeak, 0.0f);
}

TEST(MasteringMetersTest, QuietPassageFallsUnderTheRelativeGate) {
  MasteringMeters meters(44100);
  const MeterStereo loud = Sine(997, 44100, 44100 * 10, 0.5);
  const MeterStereo quiet = Sine(997, 44100, 44100 * 10, 0.5 * std::pow(10.0, -25.0 / 20.0));
  const float loudLevel = Meter(meters, loud, 512).last.integratedLufs;
  // The meters are not reset in between, so this reading covers both passages. The quiet one lies
  // 25 LU down, well below the relative gate at 10 LU under the mean.
  const float after = Meter(meters, quiet, 512).last.integratedLufs;
  // Only the few 400 ms blocks that straddle the change pass the gate; an ungated mean of equal
  // halves would read 3 LU lower.
  EXPECT_NEAR(after, loudLevel, 0.2);
}

TEST(MasteringMetersTest, BelowEightKilohertzOnlyPeaksAreMeasured) {
  // One hertz below the limit, loudness is off, but sample peak, RMS and true peak must still
  // work.
  MasteringMeters meters(7999);
  EXPECT_FALSE(meters.loudnessEnabled());
  const Measured m = Meter(meters, Sine(500, 7999, 7999 * 4, 0.5), 256);
  EXPECT_EQ(m.last.momentaryLufs, -200.0f);
  EXPECT_EQ(m.last.shortTermLufs, -200.0f);
  EXPECT_EQ(m.last.integratedLufs, -200.0f);
  EXPECT_NEAR(m.last.peak, 0.5f, 0.01f);
  EXPECT_GT(m.last.rms, 0.3f);
  EXPECT_GT(m.last.truePeak, 0.45f);
}

TEST(MasteringMetersTest, InterSamplePeakOfAQuarterRateSine) {
  MasteringMeters meters(48000);
  // Four samples per period, offset by 45 degrees, all have magnitude 0.7071, while the wave
  // itself reaches 1.0. Publishing after every frame catches the maximum before the hold decays.
  const Measured m = Meter(meters, Sine(12000, 48000, 4800, 1.0, std::numbers::pi / 4), 1);
  EXPECT_NEAR(m.last.peak, 0.7071f, 0.001f);
  EXPECT_NEAR(m.maxTruePeak, 1.0, 0.03);
}

TEST(MasteringMetersTest, GainHoldsReportTheDeepestReductionAndRecoverSlowly) {
  const double rate = 48000;
  MasteringMeters meters(rate);
  // The last two arguments are the compressor and limiter gains. Each dips for a single frame, at
  // different times, so that the two holds can be told apart.
  for (int i = 0; i < 4800; ++i) meters.processFrame(0.1, 0.1, i == 100 ? 0.5 : 1.0, i == 200 ? 0.8 : 1.0);
  meters.publish();
  // The held reduction, not the gain, shrinks by q per frame with a time constant of 250 ms. The
  // compressor's 0.5 has had 4699 frames to shrink, to about 0.338, so the gain reads about 0.662.
  const double q = std::exp(-1.0 / (rate * 0.25));
  EXPECT_NEAR(meters.read().compressorGain, 1.0 - 0.5 * std::pow(q, 4799 - 100), 1e-5);
  EXPECT_NEAR(meters.read().limiterGain, 1.0 - 0.2 * std::pow(q, 4799 - 200), 1e-5);
  for (int i = 0; i < 12000; ++i) meters.processFrame(0.1, 0.1, 1.0, 1.0);
  meters.publish();
  // 250 ms further on, the remaining reduction has shrunk by a factor of e.
  EXPECT_NEAR(1.0 - meters.read().compressorGain, 0.5 * std::pow(q, 4799 - 100) / std::exp(1.0), 1e-5);
}

TEST(MasteringMetersTest, ResetsKeepOrClearTheIntegratedMeasurement) {
  MasteringMeters meters(44100);
  Meter(meters, Sine(997, 44100, 44100 * 2, 0.1), 512);
  const uint64_t sequence = meters.read().sequence;
  EXPECT_GT(sequence, 0u);
  const float integrated = meters.read().integratedLufs;
  ASSERT_GT(integrated, -30.0f);
  // This clears the momentary loudness and the peaks but must keep the integrated value to the
  // bit.
  meters.resetShortTerm();
  meters.publish();
  EXPECT_EQ(meters.read().momentaryLufs, -200.0f);
  EXPECT_EQ(meters.read().truePeak, 0.0f);
  EXPECT_EQ(meters.read().integratedLufs, integrated);
  // Each publish() advances the sequence by one.
  EXPECT_EQ(meters.read().sequence, sequence + 1);
  meters.requestLoudnessReset();
  // Taking the request also clears it, so it is acted on once. The measurement itself goes only
  // with resetLoudness().
  ASSERT_TRUE(meters.takeLoudnessResetRequest());
  EXPECT_FALSE(meters.takeLoudnessResetRequest());
  meters.resetLoudness();
  meters.publish();
  EXPECT_EQ(meters.read().integratedLufs, -200.0f);
}

}  // namespace
}  // namespace tw
