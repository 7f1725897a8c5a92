/*
 * Checks a bank of delay lines that brings sources with different latencies into step: a source is
 * held back by the largest latency in the configuration less its own. configure sets the delays,
 * process_line then handles one stereo frame in place at an offset within the current block, and
 * advance moves the bank on once the block is done. Most checks feed a signal whose value is its
 * frame number, so an output value tells which input frame it came from.
 */
#include "engine/pdc_delay_bank.h"

#include <gtest/gtest.h>

#include <vector>

namespace tw {
namespace {

// Two source identities.
int a = 0;
int b = 0;

// The first two fields stay fixed, so equal arguments give an unchanged identity and a test can
// vary just the counter, rate or block.
PdcBankIdentity Identity(uint64_t rate, uint64_t block = 256, uint64_t counter = 0) {
  return PdcBankIdentity{1, 7, counter, rate, block};
}

// Runs `total` frames of a counting signal (value = frame number) through line `line` in blocks
// of `block`, advancing the bank after each block as the master does.
std::vector<float> RunCounter(PdcDelayBank& bank, size_t line, uint64_t total, uint64_t block) {
  std::vector<float> out;
  for (uint64_t start = 0; start < total; start += block) {
    // The second condition cuts the last block short when total is not a multiple of block, yet
    // advance still moves a whole block. A test that goes on using the line's position needs whole
    // blocks, such as 192 frames in blocks of 64.
    for (uint64_t f = 0; f < block && start + f < total; ++f) {
      float l = static_cast<float>(start + f);
      float r = -l;
      bank.process_line(line, f, l, r);
      EXPECT_EQ(r, -l) << "frame " << start + f;
      out.push_back(l);
    }
    bank.advance(block);
  }
  return out;
}

struct RampCase {
  uint64_t rate;
  uint64_t rampLength;
};

class PdcRampTest : public testing::TestWithParam<RampCase> {};

TEST_P(PdcRampTest, LaterSourceSetsTheDelayAndTheEarlierOneFadesInAfterTheDifference) {
  PdcDelayBank bank;
  const PdcInput inputs[] = {{&a, 0, false}, {&b, 256, false}};
  ASSERT_TRUE(bank.configure(inputs, 2, Identity(GetParam().rate), false));
  EXPECT_EQ(bank.maxLatency(), 256u);
  EXPECT_EQ(bank.line(0).delayFrames, 256u);
  EXPECT_EQ(bank.line(0).rampStart, 256u);
  EXPECT_EQ(bank.line(0).rampLength, GetParam().rampLength);
  EXPECT_EQ(bank.line(1).delayFrames, 0u);

  const uint64_t ramp = GetParam().rampLength;
  const std::vector<float> out = RunCounter(bank, 0, 256 + ramp + 300, 64);
  for (uint64_t n = 0; n < out.size(); ++n) {
    const double x = static_cast<double>(n);
    double expected = x;
    if (n >= 256 + ramp) {
      expected = x - 256.0;
    } else if (n >= 256) {
      // Input frame n is blended with frame n - 256 at gain g = (n - 256) / (ramp - 1), which
      // gives n - 256 * g. With ramp 240, frame 300 has g = 44 / 239 and comes out near 252.87;
      // frame 495 ends the fade with g = 1.
      expected = x - 256.0 * static_cast<double>(n - 256) / static_cast<double>(ramp - 1);
    }
    ASSERT_NEAR(out[n], expected, 1e-2) << "frame " << n;
  }
  EXPECT_FALSE(bank.fading());

  // The line with no delay passes its input untouched.
  float l = 0.25f;
  float r = 0.5f;
  bank.process_line(1, 0, l, r);
  EXPECT_EQ(l, 0.25f);
  EXPECT_EQ(r, 0.5f);
}

// The lengths equal rate / 200 rounded down: 44100 / 200 = 220.5 gives 220. At 400 the fade is two
// frames, gain 0 then 1.
INSTANTIATE_TEST_SUITE_P(Rates, PdcRampTest,
                         testing::Values(RampCase{48000, 240}, RampCase{44100, 220}, RampCase{400, 2}),
                         [](const testing::TestParamInfo<RampCase>& info) {
                           return "sr" + std::to_string(info.param.rate);
                         });

TEST(PdcDelayBankTest, RefusedConfigurationsLeaveTheBankOffAndEverySourceUndelayed) {
  struct Case {
    const char* name;
    std::vector<PdcInput> inputs;
    PdcBankIdentity identity;
  };
  std::vector<PdcInput> tooMany(kPdcLineCount + 1, PdcInput{&a, 0, false});
  const Case cases[] = {
      {"latency above the window", {{&a, 0, false}, {&b, kPdcMaxDelayFrames + 1, false}}, Identity(48000)},
      {"no input", {}, Identity(48000)},
      {"more inputs than lines", tooMany, Identity(48000)},
      {"no sample rate", {{&a, 0, false}, {&b, 10, false}}, Identity(0)},
      {"no block length", {{&a, 0, false}, {&b, 10, false}}, Identity(48000, 0)},
  };
  for (const Case& c : cases) {
    PdcDelayBank bank;
    const PdcInput good[] = {{&a, 0, false}, {&b, 100, false}};
    // A working setup comes first, so the checks show that a refusal switches off an active bank.
    ASSERT_TRUE(bank.configure(good, 2, Identity(48000), false));
    EXPECT_FALSE(bank.configure(c.inputs.data(), c.inputs.size(), c.identity, false)) << c.name;
    EXPECT_FALSE(bank.active()) << c.name;
    EXPECT_EQ(bank.lineCount(), 0u) << c.name;
    EXPECT_EQ(bank.maxLatency(), 0u) << c.name;
    float l = 0.5f;
    float r = 0.25f;
    bank.process_line(0, 0, l, r);
    EXPECT_EQ(l, 0.5f) << c.name;
    EXPECT_EQ(r, 0.25f) << c.name;
  }
}

TEST(PdcDelayBankTest, UnchangedReconfigurationKeepsRingsAndRampPositions) {
  PdcDelayBank bank;
  const PdcInput inputs[] = {{&a, 0, false}, {&b, 100, false}, {&a, 40, false}};
  ASSERT_TRUE(bank.configure(inputs, 3, Identity(48000), false));
  RunCounter(bank, 0, 192, 64);
  const PdcDelayLine before0 = bank.line(0);
  ASSERT_EQ(before0.position, 192u);
  ASSERT_EQ(before0.filled, 192u);

  ASSERT_TRUE(bank.configure(inputs, 3, Identity(48000), false));
  EXPECT_EQ(bank.line(0).position, before0.position);
  EXPECT_EQ(bank.line(0).writeIndex, before0.writeIndex);
  EXPECT_EQ(bank.line(0).filled, before0.filled);
  // The ring still holds what was written: the next frame reads the one written 100 frames ago
  // (92), 92 frames into the fade.
  float l = 0.0f;
  // Silent input removes the undelayed share of the blend, leaving the delayed value times the
  // gain.
  float r = 0.0f;
  bank.process_line(0, 0, l, r);
  EXPECT_NEAR(l, 92.0f * 92.0f / 239.0f, 1e-3f);

  // Another latency on one input sets that line up again and leaves the others alone.
  const PdcBankIdentity same = Identity(48000);
  const PdcInput changed[] = {{&a, 0, false}, {&b, 100, false}, {&a, 50, false}};
  ASSERT_TRUE(bank.configure(changed, 3, same, false));
  EXPECT_EQ(bank.line(0).position, before0.position);
  EXPECT_EQ(bank.line(2).position, 0u);
  EXPECT_EQ(bank.line(2).filled, 0u);
  EXPECT_EQ(bank.line(2).delayFrames, 50u);

  // A new identity (another counter) sets every line up from scratch.
  ASSERT_TRUE(bank.configure(changed, 3, Identity(48000, 256, 1), false));
  EXPECT_EQ(bank.line(0).position, 0u);
  EXPECT_EQ(bank.line(0).filled, 0u);
}

TEST(PdcDelayBankTest, ExcludedInputsAreNotDelayedAndDoNotRaiseTheLatency) {
  PdcDelayBank bank;
  const PdcInput inputs[] = {{&a, 10, false}, {&b, 500, true}, {&a, 30, false}};
  ASSERT_TRUE(bank.configure(inputs, 3, Identity(48000), false));
  EXPECT_EQ(bank.maxLatency(), 30u);
  EXPECT_EQ(bank.line(0).delayFrames, 20u);
  EXPECT_EQ(bank.line(1).delayFrames, 0u);
  EXPECT_EQ(bank.line(2).delayFrames, 0u);
}

TEST(PdcDelayBankTest, WithoutRampTheDelayAppliesFromTheFirstFrame) {
  PdcDelayBank bank;
  const PdcInput inputs[] = {{&a, 0, false}, {&b, 3, false}};
  ASSERT_TRUE(bank.configure(inputs, 2, Identity(48000), true));
  EXPECT_EQ(bank.line(0).rampLength, 0u);
  EXPECT_FALSE(bank.fading());
  const std::vector<float> out = RunCounter(bank, 0, 8, 4);
  // The fourth 0 is signal, not silence: output frame 3 is the counter's frame 0.
  const std::vector<float> expected = {0, 0, 0, 0, 1, 2, 3, 4};  // silence until 3 frames are held
  EXPECT_EQ(out, expected);
}

TEST(PdcDelayBankTest, LongestDelayWrapsTheRing) {
  PdcDelayBank bank;
  const PdcInput inputs[] = {{&a, 0, false}, {&b, kPdcMaxDelayFrames, false}};
  ASSERT_TRUE(bank.configure(inputs, 2, Identity(48000), true));
  const std::vector<float> out = RunCounter(bank, 0, 3 * kPdcMaxDelayFrames, 512);
  // Checking starts at the first frame with a full delay behind it, which must read frame 0.
  for (uint64_t n = kPdcMaxDelayFrames; n < out.size(); n += 997) {
    ASSERT_FLOAT_EQ(out[n], static_cast<float>(n - kPdcMaxDelayFrames)) << n;
  }
}

}  // namespace
}  // namespace tw
