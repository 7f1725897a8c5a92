/*
 * Pins down the metronome click pipeline: sound ids are normalised, a click is synthesised or
 * decoded from an embedded WAV image, then cut, faded and scaled, and at last kept as the active
 * click. The early tests call those stages directly with hand-computed samples and lengths. The
 * fixture tests go through the prepare step, which shares a prepared click, a pending error
 * message and a user folder across calls. That state outlives a single test, so the fixture points
 * the folder at a temporary directory and empties the pending message around each one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/song_settings.h"
#include "engine/metronome_click.h"
#include "engine/metronome_click_builtin.h"
#include "engine/metronome_click_shaping.h"
#include "engine/metronome_click_synthesis.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

// An empty buffer gives 0. A NaN sample never wins the std::max comparison, so this helper cannot
// reveal one; the recipe test checks std::isfinite separately for that reason.
float Peak(const std::vector<float>& v) {
  float peak = 0.0f;
  for (float s : v) peak = std::max(peak, std::fabs(s));
  return peak;
}

// The size check keeps the loop in bounds. As a fatal assertion inside a helper, it leaves only
// this function, and the calling test goes on.
void ExpectFloats(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) EXPECT_FLOAT_EQ(actual[i], expected[i]) << "sample " << i;
}

SongSettings Choice(const std::string& id, const std::string& userName = "") {
  SongSettings s;
  s.metronomeSoundId = id;
  s.metronomeUserSampleName = userName;
  return s;
}

// Matching is exact and case-sensitive: "lofi" and "user" are as unknown as "XYZ", and every
// unknown or empty id becomes ORIGINAL.
TEST(MetronomeClickTest, SoundIdsNormaliseToTheKnownOnes) {
  const std::pair<const char*, const char*> cases[] = {
      {"user", "ORIGINAL"}, {"Original", "ORIGINAL"}, {"XYZ", "ORIGINAL"},         {"", "ORIGINAL"},
      {"USER", "USER"},     {"LOFI", "LOFI"},         {"HIHAT", "HIHAT"},           {"BRIGHT", "BRIGHT"},
      {"RIM_SECO", "RIM_SECO"}, {"PULSE_ANALOG", "PULSE_ANALOG"}, {"lofi", "ORIGINAL"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(NormalizeMetronomeSoundId(in), out) << in;
}

// ---- Synthesised clicks ----

struct RecipeCase {
  const char* id;
  size_t length;  // round(duration x 44100)
  float peak;     // the normalisation target
  // True demands an exactly zero last sample; false makes no claim about how the recipe ends.
  bool endsSilent;
};

const RecipeCase kRecipes[] = {
    {"PULSE_ANALOG", 3308, 0.92f, false}, {"WOOD_SOFT", 5292, 0.70f, true},  {"BEEP_DIGITAL", 4322, 0.93f, false},
    {"RIM_SECO", 3881, 0.91f, false},     {"LOFI", 4234, 0.88f, true},       {"GRAVE_TICK", 3969, 0.90f, false},
};

TEST(MetronomeClickSynthesisTest, RecipesAreRepeatableAndNormalisedToTheirPeak) {
  for (const RecipeCase& c : kRecipes) {
    SCOPED_TRACE(c.id);
    // The stale sample must vanish. If the synthesiser appended instead of replacing, the length
    // would be one too many and the comparison with `second` would fail.
    std::vector<float> first = {9.0f};
    std::vector<float> second;
    ASSERT_TRUE(SynthesizeMetronomeClick(c.id, 44100, &first));
    ASSERT_TRUE(SynthesizeMetronomeClick(c.id, 44100, &second));
    EXPECT_EQ(first.size(), c.length);
    ASSERT_EQ(first.size(), second.size());
    // Compares bit patterns, which is stricter than float equality: 0.0f and -0.0f would differ
    // here. A recipe that drew on unseeded noise or leftover state would fail.
    EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(float)), 0);
    EXPECT_NEAR(Peak(first), c.peak, 1e-6f);
    if (c.endsSilent) {
      EXPECT_EQ(first.back(), 0.0f);
    }
    // Needed besides the peak check, since Peak skips over NaN.
    for (float s : first) ASSERT_TRUE(std::isfinite(s));
  }
  // The length follows the sample rate: 3600 samples at 48000 Hz are 75 ms, and the same 75 ms at
  // 44100 Hz are 3307.5, rounded to the 3308 in the table.
  EXPECT_EQ(SynthesizePulseAnalogClick(48000).size(), 3600u);
}

TEST(MetronomeClickSynthesisTest, OnlyTheSixRecipeIdsAtAPositiveRateAreSynthesised) {
  const std::pair<const char*, int> cases[] = {{"ORIGINAL", 44100}, {"BRIGHT", 44100}, {"HIHAT", 44100},
                                               {"USER", 44100},     {"lofi", 44100},   {"LOFI", 0},
                                               {"WOOD_SOFT", -1}};
  // The buffer starts with two samples so that the test can tell a cleared output from an
  // untouched one: a refused id or rate must leave it empty.
  for (const auto& [id, rate] : cases) {
    std::vector<float> out = {1.0f, 2.0f};
    EXPECT_FALSE(SynthesizeMetronomeClick(id, rate, &out)) << id << " " << rate;
    EXPECT_TRUE(out.empty()) << id << " " << rate;
  }
  // A null output is refused even though the id and the rate are valid.
  EXPECT_FALSE(SynthesizeMetronomeClick("LOFI", 44100, nullptr));
}

// ---- Built-in clicks ----

TEST(MetronomeClickBuiltinTest, WavImagesAreMono44100Pcm16OfTheirLengths) {
  struct Case {
    const char* id;
    size_t bytes;
    size_t frames;
  };
  // Bytes and frames agree through a 44-byte header and two bytes per mono frame: 44 + 2 x 11249 =
  // 22542 for ORIGINAL.
  const Case cases[] = {{"ORIGINAL", 22542, 11249}, {"BRIGHT", 14678, 7317}, {"HIHAT", 10832, 5394}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const BuiltinMetronomeClick* entry = FindBuiltinMetronomeClick(c.id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->wavLength, c.bytes);
    std::vector<float> samples;
    int32_t rate = 0;
    std::string error;
    ASSERT_TRUE(DecodeBuiltinClickWav(entry->wavData, entry->wavLength, &samples, &rate, &error)) << error;
    EXPECT_EQ(samples.size(), c.frames);
    EXPECT_EQ(rate, 44100);
    // Guards against an image that decodes to the right length but holds near silence.
    EXPECT_GT(Peak(samples), 0.5f);
  }
  EXPECT_EQ(FindBuiltinMetronomeClick("USER"), nullptr);
  EXPECT_EQ(FindBuiltinMetronomeClick("original"), nullptr);
}

// Covers the decoded images and the synthesised recipes through one entry point. A shape only ever
// shortens here: WOOD_SOFT goes from its 5292 synthesised samples to 4939, while RIM_SECO keeps
// all 3881.
TEST(MetronomeClickBuiltinTest, EveryBuiltinIsCutFadedAndScaledToItsShape) {
  struct Case {
    const char* id;
    size_t length;  // the shape's cut, or the source's own length when shorter
    float gain;
  };
  const Case cases[] = {{"ORIGINAL", 3175, 0.90f},   {"BRIGHT", 5204, 0.85f},     {"WOOD_SOFT", 4939, 0.75f},
                        {"GRAVE_TICK", 3969, 0.95f}, {"RIM_SECO", 3881, 1.00f},   {"BEEP_DIGITAL", 4234, 0.90f},
                        {"HIHAT", 5380, 0.85f},      {"LOFI", 4057, 0.85f},       {"PULSE_ANALOG", 3308, 0.90f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<float> samples;
    int32_t rate = 0;
    // A successful build must also clear the message left by an earlier failure.
    std::string error = "stale";
    ASSERT_TRUE(BuildBuiltinMetronomeClick(*FindBuiltinMetronomeClick(c.id), &samples, &rate, &error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(samples.size(), c.length);
    EXPECT_EQ(samples.back(), 0.0f);  // the fade-out ends in silence
    EXPECT_LE(Peak(samples), c.gain + 1e-6f);
    // The lower bound catches a click that was scaled twice or faded almost entirely away, which
    // the upper bound alone would let through.
    EXPECT_GT(Peak(samples), 0.5f * c.gain);
  }
  std::string error;
  // The missing sample buffer is what fails here; a null rate is accepted, as the prepare test
  // below relies on.
  EXPECT_FALSE(BuildBuiltinMetronomeClick(*FindBuiltinMetronomeClick("LOFI"), nullptr, nullptr, &error));
  EXPECT_EQ(error, "No se pudo preparar la claqueta interna seleccionada.");
}

// A RIFF WAV image: the given chunks after the "WAVE" tag.
struct WavChunk {
  std::string id;
  std::vector<uint8_t> body;
};

// Lowest byte first, as RIFF stores its numbers: 44100 is 0xAC44, so four bytes come out as 44 AC
// 00 00.
void PutLe(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}

// Builds the 16-byte "fmt " body in its fixed field order, deriving the byte rate and frame size
// from the arguments. Mono 16-bit at 44100 gives 88200 bytes per second and 2 bytes per frame.
std::vector<uint8_t> FmtBody(int format, int channels, int rate, int bits) {
  std::vector<uint8_t> b;
  PutLe(b, static_cast<uint32_t>(format), 2);
  PutLe(b, static_cast<uint32_t>(channels), 2);
  PutLe(b, static_cast<uint32_t>(rate), 4);
  PutLe(b, static_cast<uint32_t>(rate * channels * bits / 8), 4);
  PutLe(b, static_cast<uint32_t>(channels * bits / 8), 2);
  PutLe(b, static_cast<uint32_t>(bits), 2);
  return b;
}

std::vector<uint8_t> Pcm16(const std::vector<int16_t>& values) {
  std::vector<uint8_t> b;
  // The cast to uint16_t keeps the two's complement bits without sign extension: -16384 becomes
  // 0xC000 and is stored as 00 C0.
  for (int16_t v : values) PutLe(b, static_cast<uint16_t>(v), 2);
  return b;
}

std::vector<uint8_t> Wav(const std::vector<WavChunk>& chunks, const char* riff = "RIFF") {
  std::vector<uint8_t> out(riff, riff + 4);
  // The RIFF size field stays 0. The accepted cases below therefore also show that the decoder
  // does not depend on it.
  PutLe(out, 0, 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E'});
  for (const WavChunk& c : chunks) {
    out.insert(out.end(), c.id.begin(), c.id.end());
    PutLe(out, static_cast<uint32_t>(c.body.size()), 4);
    out.insert(out.end(), c.body.begin(), c.body.end());
    // RIFF chunks start on even offsets, so an odd body gets a pad byte that its size field does
    // not count. A reader that forgets the pad looks for the next chunk one byte too early.
    if (c.body.size() % 2 == 1) out.push_back(0);
  }
  while (out.size() < 44) out.push_back(0);  // padding that no chunk claims
  return out;
}

TEST(MetronomeClickBuiltinTest, WavDecoderAcceptsOnly16BitPcm) {
  const std::vector<int16_t> tone = {16384, -16384, 32767, -32768};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;  // null: decodes
  };
  std::vector<uint8_t> truncated = Wav({{"fmt ", FmtBody(1, 1, 44100, 16)}, {"data", Pcm16(tone)}});
  // One byte below the 44 that the decoder requires, so this fails before any chunk is looked at.
  truncated.resize(43);
  std::vector<uint8_t> overlong = Wav({{"fmt ", FmtBody(1, 1, 44100, 16)}, {"data", Pcm16(tone)}});
  // Offset 40 is the low byte of the data size: 12 bytes of RIFF header, 24 for the "fmt " chunk
  // and 4 for the "data" tag. The claim rises from 8 to 255 bytes.
  overlong[40] = 0xFF;  // the data chunk claims more than the image holds
  // Bad formats, a missing data chunk and an overlong one share one message. "half a frame" has a
  // valid format but only 2 of the 4 bytes a stereo frame needs, so it yields no audio. "odd chunk
  // first" makes the decoder skip an unknown chunk of 3 bytes plus its pad.
  const Case cases[] = {
      {"short", truncated, "La claqueta interna no contiene un WAV válido."},
      {"not riff", Wav({{"fmt ", FmtBody(1, 1, 44100, 16)}, {"data", Pcm16(tone)}}, "RIFX"),
       "La claqueta interna no tiene cabecera WAV RIFF."},
      {"24 bits", Wav({{"fmt ", FmtBody(1, 1, 44100, 24)}, {"data", Pcm16(tone)}}),
       "La claqueta interna no usa PCM 16-bit compatible."},
      {"float", Wav({{"fmt ", FmtBody(3, 1, 44100, 16)}, {"data", Pcm16(tone)}}),
       "La claqueta interna no usa PCM 16-bit compatible."},
      {"rate 0", Wav({{"fmt ", FmtBody(1, 1, 0, 16)}, {"data", Pcm16(tone)}}),
       "La claqueta interna no usa PCM 16-bit compatible."},
      {"no data", Wav({{"fmt ", FmtBody(1, 1, 44100, 16)}, {"junk", std::vector<uint8_t>(8, 0)}}),
       "La claqueta interna no usa PCM 16-bit compatible."},
      {"overlong data", overlong, "La claqueta interna no usa PCM 16-bit compatible."},
      {"half a frame", Wav({{"fmt ", FmtBody(1, 2, 44100, 16)}, {"data", Pcm16({100})}}),
       "La claqueta interna no contiene audio útil."},
      {"odd chunk first", Wav({{"LIST", {1, 2, 3}}, {"fmt ", FmtBody(1, 1, 22050, 16)}, {"data", Pcm16(tone)}}),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out;
    int32_t rate = 0;
    std::string error;
    const bool ok = DecodeBuiltinClickWav(c.bytes.data(), c.bytes.size(), &out, &rate, &error);
    EXPECT_EQ(ok, c.error == nullptr);
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error);
    } else {
      // Samples are divided by 32768, so -32768 reaches exactly -1 while 32767 stays just under 1.
      // The expected values and the 22050 rate can be fixed here because a single case decodes.
      EXPECT_EQ(out, (std::vector<float>{0.5f, -0.5f, 32767.0f / 32768.0f, -1.0f}));
      EXPECT_EQ(rate, 22050);
    }
  }
}

TEST(MetronomeClickBuiltinTest, StereoImagesAreAveragedToMono) {
  // Each frame is the mean of its two channels: (16384 + 0) / 2 / 32768 = 0.25. The full-scale
  // pair must not overflow while being summed.
  const std::vector<uint8_t> wav =
      Wav({{"fmt ", FmtBody(1, 2, 48000, 16)}, {"data", Pcm16({16384, 0, -8192, -8192, 32767, 32767})}});
  std::vector<float> out;
  int32_t rate = 0;
  ASSERT_TRUE(DecodeBuiltinClickWav(wav.data(), wav.size(), &out, &rate, nullptr));
  EXPECT_EQ(out, (std::vector<float>{0.25f, -0.25f, 32767.0f / 32768.0f}));
  EXPECT_EQ(rate, 48000);
}

TEST(MetronomeClickBuiltinTest, LinearResampling) {
  struct Case {
    std::vector<float> in;
    int from;
    int to;
    std::vector<float> out;
  };
  // Output sample i is read at position i x from / to, and positions past the end hold the last
  // sample. Going from 1 to 2 reads {0, 1} at 0, 0.5, 1 and 1.5; going from 2 to 1 reads positions
  // 0 and 2. A rate of 0 gives an empty result.
  const Case cases[] = {
      {{0.5f}, 44100, 88200, {0.5f, 0.5f}},
      {{0.0f, 1.0f}, 1, 2, {0.0f, 0.5f, 1.0f, 1.0f}},
      {{0.0f, 1.0f, 0.0f, -1.0f}, 2, 1, {0.0f, 0.0f}},
      {{0.25f, -0.5f}, 44100, 44100, {0.25f, -0.5f}},
      {{}, 44100, 48000, {}},
      {{0.5f}, 0, 44100, {}},
      {{0.5f}, 44100, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResampleClickLinear(c.in, c.from, c.to), c.out) << c.from << " -> " << c.to;
  }
  // 480 x 44100 / 48000 = 441, the same 10 ms at the new rate.
  EXPECT_EQ(ResampleClickLinear(std::vector<float>(480, 0.1f), 48000, 44100).size(), 441u);
}

// ---- Shaping ----

TEST(MetronomeClickShapingTest, FadesScaleTheEdges) {
  std::vector<float> both(10, 1.0f);
  // At 1000 Hz one sample is 1 ms. The 4-sample fade-in rises from 1/4 to a full 1, while the
  // 5-sample fade-out falls from 4/5 to exactly 0.
  ApplyClickFades(both, 1000, 0.004, 0.005);
  ExpectFloats(both, {0.25f, 0.5f, 0.75f, 1.0f, 1.0f, 0.8f, 0.6f, 0.4f, 0.2f, 0.0f});

  std::vector<float> defaulted(8, 1.0f);
  ApplyClickFadeOut(defaulted, 1000, 0.0);  // 6 ms by default
  ExpectFloats(defaulted, {1.0f, 1.0f, 5.0f / 6, 4.0f / 6, 0.5f, 2.0f / 6, 1.0f / 6, 0.0f});

  std::vector<float> longer(3, 1.0f);
  ApplyClickFadeOut(longer, 1000, 1.0);  // limited to the buffer
  ExpectFloats(longer, {2.0f / 3, 1.0f / 3, 0.0f});

  std::vector<float> none(4, 1.0f);
  // The fade-out of 0.4 samples rounds to none and does not pick up the 6 ms default that an
  // explicit 0.0 selects in ApplyClickFadeOut.
  ApplyClickFades(none, 1000, 0.0, 0.0004);  // both round to 0 samples
  EXPECT_EQ(none, std::vector<float>(4, 1.0f));
}

TEST(MetronomeClickShapingTest, TransientEmphasisUsesTheSamplesAsTheyWere) {
  std::vector<float> x = {0.2f, 0.6f, 0.6f};
  // Each sample gains its difference from the one before, weighted by a decaying exponential; the
  // first is compared with 0, giving 0.2 + 0.2 = 0.4. The second must use the original 0.2 as its
  // neighbour: with the already raised 0.4 the step would be 0.2 instead of 0.4.
  EmphasizeClickTransient(x, 1000, 1.0, 0.002);  // two samples, h = 1
  EXPECT_FLOAT_EQ(x[0], 0.4f);
  EXPECT_FLOAT_EQ(x[1], 0.6f + 0.4f * std::exp(-1.0f));
  EXPECT_FLOAT_EQ(x[2], 0.6f);

  std::vector<float> clipped = {0.9f};
  // 0.9 + 0.9 would be 1.8, so the result is clamped to full scale.
  EmphasizeClickTransient(clipped, 1000, 1.0, 0.001);
  EXPECT_EQ(clipped, std::vector<float>{1.0f});

  for (double amount : {0.0, -1.0}) {
    std::vector<float> kept = {0.2f, 0.6f};
    EmphasizeClickTransient(kept, 1000, amount, 0.002);
    EXPECT_EQ(kept, (std::vector<float>{0.2f, 0.6f}));
  }
}

TEST(MetronomeClickShapingTest, PeakNormalisation) {
  struct Case {
    std::vector<float> in;
    double target;
    std::vector<float> out;
  };
  // The target is clamped to 0..1, so 1.5 acts as 1 and -1 as 0. For 0.8 the peak of 0.5 gives a
  // factor of 1.6. The last case is so close to silence that it is left alone instead of being
  // blown up to 0.9.
  const Case cases[] = {
      {{0.5f, -0.25f}, 0.8, {0.8f, -0.4f}},
      {{0.5f, -0.25f}, 1.5, {1.0f, -0.5f}},
      {{0.5f, -0.25f}, -1.0, {0.0f, -0.0f}},
      {{1e-7f, -1e-7f}, 0.9, {1e-7f, -1e-7f}},
  };
  for (const Case& c : cases) {
    std::vector<float> v = c.in;
    NormalizeClickPeak(v, c.target);
    EXPECT_EQ(v, c.out) << c.target;
  }
}

// ---- Preparation and the cache ----

class MetronomeClickPrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUserMetronomeClickFolderForTesting(dir_.path());
    // Taking the message empties it, so a warning left by an earlier test cannot be mistaken for
    // one from this test.
    TakePendingMetronomeClickError();
  }
  void TearDown() override {
    // Runs before `dir_` is destroyed, so the override never outlives the directory it names.
    SetUserMetronomeClickFolderForTesting({});
    TakePendingMetronomeClickError();
  }
  test::ScopedTempDir dir_;
};

constexpr const char* kFellBack =
    "No se encontró la claqueta externa seleccionada. Se ha restaurado la claqueta por defecto.";

TEST_F(MetronomeClickPrepareTest, CacheKeyNamesTheSoundAndTheUserFile) {
  EXPECT_EQ(MakeMetronomeClickCacheKey(Choice("HIHAT", "Cowbell")), "HIHAT|Cowbell");
  // The key uses the normalised id, so all unknown ids share the entry of ORIGINAL.
  EXPECT_EQ(MakeMetronomeClickCacheKey(Choice("nope")), "ORIGINAL|");
  EXPECT_EQ(MakeMetronomeClickCacheKey(Choice("USER", "Cowbell")), "USER|Cowbell|missing");
  // The temporary stream closes at the end of this statement, so all 5 bytes are on disk when the
  // key reads the file size.
  std::ofstream(dir_.path() / "MetronomeUser.wav") << "12345";
  const std::string key = MakeMetronomeClickCacheKey(Choice("USER", "Cowbell"));
  // rfind with position 0 is a "starts with" test. The modification time differs on every run, so
  // only the text before it is compared.
  EXPECT_EQ(key.rfind("USER|Cowbell|size=5|mtime=", 0), 0u) << key;
  EXPECT_EQ(GetUserMetronomeClickPath(), dir_.path() / "MetronomeUser.wav");
}

TEST_F(MetronomeClickPrepareTest, MissingUserClickGivesTheOriginalWithAPendingWarning) {
  std::string warning;
  // Preparing succeeds despite the missing file. The fallback is reported twice: through the
  // output argument and as a pending message that is taken separately.
  ASSERT_TRUE(PrepareActiveMetronomeClick(Choice("USER", "missing-user-click"), &warning));
  EXPECT_EQ(warning, kFellBack);
  EXPECT_EQ(TakePendingMetronomeClickError(), kFellBack);
  std::vector<float> click;
  int32_t rate = 0;
  ASSERT_TRUE(GetActiveMetronomeClick(&click, &rate));
  std::vector<float> original;
  ASSERT_TRUE(BuildBuiltinMetronomeClick(*FindBuiltinMetronomeClick("ORIGINAL"), &original, nullptr, nullptr));
  EXPECT_EQ(click, original);
  EXPECT_EQ(rate, 44100);
}

TEST_F(MetronomeClickPrepareTest, SameChoiceIsBuiltOnceAndANewUserNameRebuilds) {
  // A build of the fallen-back user click reports its warning; a cache hit reports nothing.
  std::string message;
  ASSERT_TRUE(PrepareActiveMetronomeClick(Choice("USER", "rebuild-A"), &message));
  EXPECT_EQ(message, kFellBack);
  ASSERT_TRUE(PrepareActiveMetronomeClick(Choice("USER", "rebuild-A"), &message));
  EXPECT_EQ(message, "");
  // The user name is part of the cache key, so a new name forces a build even though the file is
  // missing in both cases.
  ASSERT_TRUE(PrepareActiveMetronomeClick(Choice("USER", "rebuild-B"), &message));
  EXPECT_EQ(message, kFellBack);
}

TEST_F(MetronomeClickPrepareTest, ChoosingAnotherSoundReplacesTheCachedClick) {
  std::string message;
  ASSERT_TRUE(PrepareActiveMetronomeClick(Choice("LOFI"), &message));
  std::vector<float> lofi;
  ASSERT_TRUE(GetActiveMetronomeClick(&lofi, nullptr));
  // The lengths here and below are the shaped ones from the built-in table, which shows that the
  // second choice really replaced the first.
  EXPECT_EQ(lofi.size(), 4057u);
  ASSERT_TRUE(PrepareActiveMetronomeClick(Choice("PULSE_ANALOG"), &message));
  std::vector<float> pulse;
  ASSERT_TRUE(GetActiveMetronomeClick(&pulse, nullptr));
  EXPECT_EQ(pulse.size(), 3308u);
  EXPECT_EQ(message, "");
  EXPECT_EQ(TakePendingMetronomeClickError(), "");
}

TEST_F(MetronomeClickPrepareTest, UserClickWithoutAFileReaderFallsBackToo) {
  // The session installs the file reader; without one the user file is unreadable.
  SetMetronomeClickFileAccess(nullptr, nullptr);
  std::ofstream(dir_.path() / "MetronomeUser.wav") << "RIFF";
  std::vector<float> out;
  int32_t rate = -1;
  std::string error;
  // Loading the file directly reports failure, while building from the same file succeeds with the
  // 3175 samples of ORIGINAL and the fallback warning in `error`.
  EXPECT_FALSE(LoadUserMetronomeClick(dir_.path() / "MetronomeUser.wav", &out, &rate, &error));
  EXPECT_EQ(error, "No se pudo leer la claqueta externa seleccionada.");
  EXPECT_TRUE(BuildActiveMetronomeClick(Choice("USER"), &out, &rate, &error));
  EXPECT_EQ(error, kFellBack);
  EXPECT_EQ(out.size(), 3175u);
  // Importing has no fallback: it fails with a message of its own.
  EXPECT_FALSE(ImportMetronomeUserSound((dir_.path() / "MetronomeUser.wav").string(), nullptr, &error));
  EXPECT_EQ(error, "No se pudo leer el archivo de claqueta.");
}

}  // namespace
}  // namespace tw
