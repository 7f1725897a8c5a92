// The chorus, flanger, phaser, reverb and mastering effects as slots see them: defaults and
// their exact state text, ranges and clamps, long host blocks, and parameter writes from another
// thread while blocks run, over a table of sample rates and block sizes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "dsp/effects/native_effect_catalog.h"
#include "dsp/effects/native_mastering_plugin.h"
#include "dsp/effects/native_modulated_delay_plugin.h"
#include "dsp/effects/native_phaser_plugin.h"
#include "dsp/effects/native_reverb_plugin.h"
#include "dsp/effects/native_effect_test_support.h"

namespace tw {
namespace {

using Stereo = test::StereoSignal;
using test::TestSignal;

struct SignalCase {
  const char* id;
  const char* name;
  std::function<std::unique_ptr<NativeEffect>(int sampleRate, int blockSize)> make;
  const char* defaultText;
  // One value per parameter: far below the minimum, and what it is stored as.
  std::vector<double> minimums;
  std::vector<double> maximums;
};

// Failure messages and test lists name the effect instead of dumping the case's bytes.
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.id; }

using test::Maker;
using test::ModulatedDelayMaker;

std::vector<SignalCase> SignalCases() {
  return {
      {"native:chorus", "Chorus", ModulatedDelayMaker(NativeModulatedDelayPlugin::Chorus()),
       "TW_NATIVE_CHORUS_V1\n0.65000000000000002\n0.59999999999999998\n14\n0.10000000000000001\n"
       "0.45000000000000001\n90\n",
       {0.05, 0, 5, -0.6, 0, 0},
       {5, 1, 30, 0.6, 1, 180}},
      {"native:flanger", "Flanger", ModulatedDelayMaker(NativeModulatedDelayPlugin::Flanger()),
       "TW_NATIVE_FLANGER_V1\n0.29999999999999999\n0.65000000000000002\n2.5\n0.34999999999999998\n"
       "0.5\n90\n",
       {0.02, 0, 0.2, -0.9, 0, 0},
       {10, 1, 12, 0.9, 1, 180}},
      {"native:phaser", "Phaser", Maker<NativePhaserPlugin>(),
       "TW_NATIVE_PHASER_V1\n0.34999999999999998\n0.65000000000000002\n950\n0.20000000000000001\n"
       "0.5\n90\n",
       {0.05, 0, 200, -0.85, 0, 0},
       {8, 1, 4000, 0.85, 1, 180}},
      {"native:reverb", "Reverb", Maker<NativeReverbPlugin>(),
       "TW_NATIVE_REVERB_V1\n2.7999999523162842\n18\n0.55000001192092896\n0.40000000596046448\n"
       "120\n14000\n0.30000001192092896\n1\n1\n",
       {0.2f, 0, 0, 0, 20, 1000, 0, 0, 0},
       {30, 180, 1, 1, 1500, 20000, 1, 2, 2}},
      {"native:mastering", "Mastering", Maker<NativeMasteringPlugin>(),
       "TW_NATIVE_MASTERING_V2\n-12\n2\n20\n150\n6\n1\n0\n0\n-1\n80\n0\n",
       {-48, 1, 0.1, 10, 0, 0, -12, 0, -12, 10},
       {0, 10, 100, 1000, 18, 1, 24, 1, 0, 1000}},
  };
}

using test::StateText;

// Runs the signal through the effect in host blocks; a null result keeps the input.
Stereo RunBlocks(IPlugin& effect, const Stereo& in, int hostBlock) {
  Stereo out{in.left, in.right};
  std::vector<float> l(hostBlock), r(hostBlock);
  const int total = static_cast<int>(in.left.size());
  for (int pos = 0; pos < total; pos += hostBlock) {
    const int frames = std::min(hostBlock, total - pos);
    std::copy_n(in.left.begin() + pos, frames, l.begin());
    std::copy_n(in.right.begin() + pos, frames, r.begin());
    float* ins[2] = {l.data(), r.data()};
    float** outs = effect.processChunk(ins, 2, 2, frames);
    if (outs == nullptr) continue;
    std::copy_n(outs[0], frames, out.left.begin() + pos);
    std::copy_n(outs[1], frames, out.right.begin() + pos);
  }
  return out;
}

class NativeEffectSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(NativeEffectSignalTest, DefaultsNameAndExactStateText) {
  auto effect = GetParam().make(44100, 512);
  EXPECT_EQ(effect->getName(), GetParam().name);
  EXPECT_EQ(effect->getPath(), GetParam().id);
  EXPECT_TRUE(effect->load(GetParam().id));
  EXPECT_EQ(StateText(*effect), GetParam().defaultText);
  EXPECT_EQ(effect->getLatencySamples(), 0);
}

TEST_P(NativeEffectSignalTest, StateFileRoundTripsEveryParameter) {
  test::ScopedTempDir dir;
  const std::string path = (dir.path() / "state.fxb").string();
  auto source = GetParam().make(44100, 64);
  const auto& c = GetParam();
  for (std::size_t i = 0; i < c.minimums.size(); ++i) {
    // A value a third of the way up the range (a whole number for selectors).
    double v = c.minimums[i] + (c.maximums[i] - c.minimums[i]) / 3.0;
    if (i + 1 == c.minimums.size() && c.id == std::string("native:reverb")) v = 2;
    ASSERT_TRUE(source->setNativeParameter(static_cast<int>(i), v)) << i;
  }
  if (c.id == std::string("native:mastering")) {
    ASSERT_TRUE(source->setNativeParameter(10, 2));
  }
  ASSERT_TRUE(source->SaveChunk(path.c_str()));
  auto restored = GetParam().make(48000, 128);
  restored->LoadChunk(path.c_str());
  EXPECT_EQ(StateText(*restored), StateText(*source));
  EXPECT_NE(StateText(*restored), c.defaultText);
}

TEST_P(NativeEffectSignalTest, SerialsCountUpWithinTheClass) {
  auto a = GetParam().make(44100, 64);
  auto b = GetParam().make(44100, 64);
  EXPECT_GE(a->getInstanceSerial(), 1u);
  EXPECT_EQ(b->getInstanceSerial(), a->getInstanceSerial() + 1);
}

TEST_P(NativeEffectSignalTest, OutOfRangeValuesAreClampedToEachEnd) {
  auto effect = GetParam().make(44100, 64);
  const auto& c = GetParam();
  for (std::size_t i = 0; i < c.minimums.size(); ++i) {
    const int index = static_cast<int>(i);
    ASSERT_TRUE(effect->setNativeParameter(index, -1e9)) << index;
    EXPECT_DOUBLE_EQ(effect->getNativeParameter(index), c.minimums[i]) << index;
    ASSERT_TRUE(effect->setNativeParameter(index, 1e9)) << index;
    EXPECT_DOUBLE_EQ(effect->getNativeParameter(index), c.maximums[i]) << index;
  }
  const std::string before = StateText(*effect);
  EXPECT_FALSE(effect->setNativeParameter(0, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(effect->setNativeParameter(0, std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(effect->setNativeParameter(-1, 0.5));
  EXPECT_FALSE(effect->setNativeParameter(effect->parameterCount(), 0.5));
  EXPECT_EQ(effect->getNativeParameter(effect->parameterCount()), 0.0);
  EXPECT_EQ(StateText(*effect), before);
}

// A host block longer than the prepared size gives the same samples as blocks of the prepared
// size: it is cut into pieces, never passed through untouched.
TEST_P(NativeEffectSignalTest, LongHostBlocksAreProcessedInPieces) {
  const int frames = 3000;
  const Stereo in = TestSignal(48000, frames);
  auto small = GetParam().make(48000, 77);
  auto reference = GetParam().make(48000, frames);
  const Stereo pieces = RunBlocks(*small, in, frames);
  const Stereo whole = RunBlocks(*reference, in, frames);
  EXPECT_EQ(pieces.left, whole.left);
  EXPECT_EQ(pieces.right, whole.right);
  EXPECT_NE(pieces.left, in.left);
}

TEST_P(NativeEffectSignalTest, OutputIsFiniteOverRatesAndBlockSizes) {
  for (int sr : {22050, 44100, 48000, 96000}) {
    for (int bs : {1, 64, 511, 512}) {
      SCOPED_TRACE(testing::Message() << sr << " Hz, block " << bs);
      auto effect = GetParam().make(sr, bs);
      const Stereo in = TestSignal(sr, sr / 10, 0.9);
      const Stereo out = RunBlocks(*effect, in, bs);
      double energy = 0.0;
      for (std::size_t i = 0; i < out.left.size(); ++i) {
        ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i]));
        energy += out.left[i] * out.left[i];
      }
      EXPECT_GT(energy, 0.0);
    }
  }
}

// Page requests (core thread) and state restores (UI thread) may write while blocks run; the
// parameters are atomics and the output stays finite and bounded.
TEST_P(NativeEffectSignalTest, ParameterWritesFromAnotherThreadWhileProcessing) {
  auto effect = GetParam().make(44100, 128);
  std::atomic<bool> stop{false};
  const int count = effect->parameterCount();
  std::thread writer([&] {
    uint32_t seed = 7;
    while (!stop.load()) {
      seed = seed * 1664525u + 1013904223u;
      const int index = static_cast<int>(seed % static_cast<uint32_t>(count));
      const double value = static_cast<double>(seed >> 16) / 65536.0 * 4.0 - 2.0;
      effect->setNativeParameter(index, index == count - 1 ? std::round(std::fabs(value)) : value);
    }
  });
  const Stereo in = TestSignal(44100, 128);
  for (int block = 0; block < 400; ++block) {
    const Stereo out = RunBlocks(*effect, in, 128);
    for (int i = 0; i < 128; ++i) {
      ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i]));
      ASSERT_LE(std::fabs(out.left[i]), 64.0f);
    }
  }
  stop.store(true);
  writer.join();
}

// With a symmetric setting (no phase offset between the channels' LFOs; for the reverb, no
// width) a mono input comes out as two equal channels.
TEST_P(NativeEffectSignalTest, MonoInputGivesTwoEqualChannelsForASymmetricSetting) {
  auto effect = GetParam().make(44100, 256);
  const std::string id = GetParam().id;
  if (id == "native:chorus" || id == "native:flanger" || id == "native:phaser") {
    ASSERT_TRUE(effect->setNativeParameter(5, 0.0));
  } else if (id == "native:reverb") {
    ASSERT_TRUE(effect->setNativeParameter(7, 0.0));
  }
  Stereo in = TestSignal(44100, 44100 * 2);
  in.right = in.left;
  std::vector<float> mono = in.left;
  for (int pos = 0; pos + 256 <= static_cast<int>(mono.size()); pos += 256) {
    float* ins[1] = {mono.data() + pos};
    float** outs = effect->processChunk(ins, 1, 2, 256);
    ASSERT_NE(outs, nullptr);
    // The offset (or width) glides from its default during the first second.
    if (pos < 44100) continue;
    for (int i = 0; i < 256; ++i) ASSERT_EQ(outs[0][i], outs[1][i]) << pos + i;
  }
}

// Mix 0 (for the mastering effect, which has no mix: compressor amount 0 and a 0 dB ceiling
// above the signal) passes the input once the values have glided there.
TEST_P(NativeEffectSignalTest, TransparentSettingPassesTheInputOnceSettled) {
  auto effect = GetParam().make(44100, 512);
  if (GetParam().id == std::string("native:mastering")) {
    ASSERT_TRUE(effect->setNativeParameter(5, 0.0));
    ASSERT_TRUE(effect->setNativeParameter(8, 0.0));
  } else {
    const int mixIndex = GetParam().id == std::string("native:reverb") ? 6 : 4;
    ASSERT_TRUE(effect->setNativeParameter(mixIndex, 0.0));
  }
  RunBlocks(*effect, TestSignal(44100, 44100), 512);
  const Stereo in = TestSignal(44100, 2048);
  const Stereo out = RunBlocks(*effect, in, 512);
  for (int i = 0; i < 2048; ++i) {
    ASSERT_FLOAT_EQ(out.left[i], in.left[i]) << i;
    ASSERT_FLOAT_EQ(out.right[i], in.right[i]) << i;
  }
}

TEST_P(NativeEffectSignalTest, CatalogCreatesTheEffectById) {
  auto created = CreateNativeEffect(GetParam().id, nullptr, 48000, 256);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->getName(), GetParam().name);
  EXPECT_EQ(created->getSampleRate(), 48000);
  EXPECT_EQ(created->getBlockSize(), 256);
}

INSTANTIATE_TEST_SUITE_P(Effects, NativeEffectSignalTest, ::testing::ValuesIn(SignalCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NativeEffectTempoTest, EachEffectRefusesOrStoresAsItsRuleSays) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const SignalCase& c : SignalCases()) {
    SCOPED_TRACE(c.id);
    auto effect = c.make(44100, 64);
    const bool acceptsAnything = c.id == std::string("native:reverb");
    EXPECT_EQ(effect->setTempo(-5.0), acceptsAnything);
    EXPECT_EQ(effect->setTempo(0.0), acceptsAnything);
    EXPECT_EQ(effect->setTempo(nan), acceptsAnything);
    EXPECT_TRUE(effect->setTempo(133.0));
    EXPECT_EQ(effect->getTempo(), 133.0);
  }
}

TEST(NativeEffectLowRateTest, ModulationAndMasteringRefuseRatesBelow1000) {
  float buffer[64] = {};
  float* ins[2] = {buffer, buffer};
  for (const SignalCase& c : SignalCases()) {
    SCOPED_TRACE(c.id);
    auto effect = c.make(500, 64);
    const bool refuses = c.id != std::string("native:reverb");
    EXPECT_EQ(effect->processChunk(ins, 2, 2, 64) == nullptr, refuses);
  }
}

}  // namespace
}  // namespace tw
