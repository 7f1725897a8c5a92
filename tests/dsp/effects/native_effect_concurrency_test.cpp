// Race tests for the built-in effects: writers on two threads (page requests on the core
// thread, state restores on the UI thread) and processing while parameters change.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "support/scoped_env.h"
#include "dsp/effects/native_compressor_plugin.h"
#include "dsp/effects/native_delay_plugin.h"
#include "dsp/effects/native_eq_plugin.h"
#include "dsp/effects/native_filter_plugin.h"
#include "dsp/effects/native_gain_plugin.h"
#include "dsp/effects/native_effect_test_support.h"

namespace tw {
namespace {

TEST(NativeEffectConcurrencyTest, EqConcurrentWritersNeverPublishATornBand) {
  // Two threads set the peak band to two different settings while a reader copies the band as
  // processing does: every copy must be exactly one of the two designs.
  NativeEqPlugin eq(nullptr, 48000, 64);
  eq.setNativeParameter(NativeEqPlugin::kPeakGainDb, 12.0);
  const BiquadCoefficients up = NativeEqPlugin::DesignBand(1, 1100.0, 12.0, 1.0, 48000);
  const BiquadCoefficients down = NativeEqPlugin::DesignBand(1, 1100.0, -12.0, 1.0, 48000);
  auto same = [](const BiquadCoefficients& x, const BiquadCoefficients& y) {
    return x.b0 == y.b0 && x.b1 == y.b1 && x.b2 == y.b2 && x.a1 == y.a1 && x.a2 == y.a2;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      BiquadCoefficients c;
      if (eq.readPublishedBand(1, c) && !same(c, up) && !same(c, down)) torn.fetch_add(1);
    }
  });
  std::thread writerA([&] {
    for (int i = 0; i < 20000; ++i) eq.setNativeParameter(NativeEqPlugin::kPeakGainDb, 12.0);
  });
  std::thread writerB([&] {
    for (int i = 0; i < 20000; ++i) eq.setNativeParameter(NativeEqPlugin::kPeakGainDb, -12.0);
  });
  writerA.join();
  writerB.join();
  stop.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  BiquadCoefficients last;
  ASSERT_TRUE(eq.readPublishedBand(1, last));
  const BiquadCoefficients expected = NativeEqPlugin::DesignBand(
      1, 1100.0, eq.getNativeParameter(NativeEqPlugin::kPeakGainDb), 1.0, 48000);
  EXPECT_TRUE(same(last, expected)) << "the last published band matches the stored parameters";
}

TEST(NativeEffectConcurrencyTest, DelayConcurrentSyncSwitchesKeepTimesInTheirUnits) {
  // A page request on the core thread and a state restore on the UI thread may both switch
  // sync: each switch converts both times, so two unserialised switches could leave note
  // indices with sync off or milliseconds with sync on. At 120 bpm and 48000 Hz the times
  // only ever take these values: 480 or 500 ms / note 6 on the left, 1234 or 1333 ms / note 2
  // (a whole-note triplet) on the right.
  for (int round = 0; round < 20; ++round) {
    NativeDelayPlugin d(nullptr, 48000, 64);
    d.setNativeParameter(NativeDelayPlugin::kSync, 0);
    d.setNativeParameter(NativeDelayPlugin::kLeftTime, 480);
    d.setNativeParameter(NativeDelayPlugin::kRightTime, 1234);
    auto toggler = [&d](int first) {
      for (int i = 0; i < 500; ++i) d.setNativeParameter(NativeDelayPlugin::kSync, (i + first) % 2);
    };
    std::thread a(toggler, 0);
    std::thread b(toggler, 1);
    a.join();
    b.join();
    const double left = d.getNativeParameter(NativeDelayPlugin::kLeftTime);
    const double right = d.getNativeParameter(NativeDelayPlugin::kRightTime);
    if (d.getNativeParameter(NativeDelayPlugin::kSync) > 0.5) {
      EXPECT_EQ(left, 6.0) << round;
      EXPECT_EQ(right, 2.0) << round;
    } else {
      EXPECT_TRUE(left == 480.0 || left == 500.0) << round << " " << left;
      EXPECT_TRUE(right == 1234.0 || right == 1333.0) << round << " " << right;
    }
  }
}

TEST(NativeEffectConcurrencyTest, ProcessingWhileParametersAndStateFilesChange) {
  // The core thread renders blocks while another thread sets parameters and restores state
  // files: every block must come out finite and the final parameters must be a whole file or a
  // whole request, never a mix inside one value.
  test::ScopedTempDir dir;
  const std::function<std::unique_ptr<NativeEffect>()> makers[] = {
      [] { return std::make_unique<NativeFilterPlugin>(nullptr, 44100, 128); },
      [] { return std::make_unique<NativeEqPlugin>(nullptr, 44100, 128); },
      [] { return std::make_unique<NativeCompressorPlugin>(nullptr, 44100, 128); },
      [] { return std::make_unique<NativeGainPlugin>(nullptr, 44100, 128); },
      [] { return std::make_unique<NativeDelayPlugin>(nullptr, 44100, 128); },
  };
  for (const auto& make : makers) {
    std::unique_ptr<NativeEffect> effect = make();
    std::unique_ptr<NativeEffect> donor = make();
    for (int i = 0; i < donor->parameterCount(); ++i) {
      const NativeParamSpec& spec = donor->descriptor().parameters[i];
      donor->setNativeParameter(i, spec.minimum + 0.7 * (spec.maximum - spec.minimum));
    }
    const auto path = dir.path() / "state";
    ASSERT_TRUE(donor->SaveChunk(path.c_str()));

    std::atomic<bool> stop{false};
    std::atomic<int> nonFinite{0};
    std::thread render([&] {
      const auto in = test::Sine(330.0, 44100, 128);
      std::vector<float> l = in.left, r = in.right;
      while (!stop.load()) {
        float* ins[2] = {l.data(), r.data()};
        float** out = effect->processChunk(ins, 2, 2, 128);
        for (int i = 0; out != nullptr && i < 128; ++i) {
          if (!std::isfinite(out[0][i]) || !std::isfinite(out[1][i])) nonFinite.fetch_add(1);
        }
      }
    });
    std::thread requests([&] {
      for (int n = 0; n < 300; ++n) {
        const int index = n % effect->parameterCount();
        const NativeParamSpec& spec = effect->descriptor().parameters[index];
        effect->setNativeParameter(index, spec.minimum + (n % 7) / 6.0 * (spec.maximum - spec.minimum));
      }
    });
    for (int n = 0; n < 30; ++n) effect->LoadChunk(path.c_str());
    requests.join();
    effect->LoadChunk(path.c_str());
    stop.store(true);
    render.join();
    EXPECT_EQ(nonFinite.load(), 0) << effect->getName();
    for (int i = 0; i < effect->parameterCount(); ++i) {
      EXPECT_EQ(effect->getNativeParameter(i), donor->getNativeParameter(i))
          << effect->getName() << " " << i;
    }
  }
}

}  // namespace
}  // namespace tw
