// The behaviour all built-in effects share: identity, serials, parameter access, the state
// text and its files, the processChunk contract, and non-finite input counting as silence.
#include "dsp/effects/native_effect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/test_files.h"
#include "dsp/effects/native_compressor_plugin.h"
#include "dsp/effects/native_delay_plugin.h"
#include "dsp/effects/native_effect_catalog.h"
#include "dsp/effects/native_eq_plugin.h"
#include "dsp/effects/native_filter_plugin.h"
#include "dsp/effects/native_gain_plugin.h"
#include "dsp/effects/native_mastering_plugin.h"
#include "dsp/effects/native_modulated_delay_plugin.h"
#include "dsp/effects/native_phaser_plugin.h"
#include "dsp/effects/native_reverb_plugin.h"
#include "dsp/effects/native_effect_test_support.h"

namespace tw {
namespace {

// Both fields go straight to setNativeParameter, and the tests assert that the call succeeds, so a
// row must hold an index and value that the effect accepts.
struct Setting {
  int index;
  double value;
};

// One row of expectations for an effect. It holds a factory rather than an instance, so a test can
// build several independent copies at the rates and block sizes it needs. The trailing fields have
// defaults, and a row spells them out only where its effect differs.
struct EffectCase {
  const char* id;
  const char* name;
  std::function<std::unique_ptr<NativeEffect>(int sampleRate, int blockSize)> make;
  // The magic line, then one number per parameter in index order, compared byte for byte. Changing
  // a default, the parameter order or the number format breaks this text.
  const char* defaultText;
  // True when processChunk must return null at 999 Hz, false when it must still process there.
  bool refusesLowRate;
  int audibleIndex;  // a parameter and value that make the effect change a 1 kHz tone
  double audibleValue;
  // Settings under which a mono input must give two identical sides (the effects with a
  // right-channel LFO offset or a stereo wet path need it turned off).
  std::vector<Setting> symmetric = {};
  // A selector that accepts only its exact whole values and refuses anything else (nothing is
  // clamped), with its largest value; -1 when the effect has none.
  int exactSelectorIndex = -1;
  // Only read when exactSelectorIndex is not -1. The smallest accepted value comes from the
  // parameter's own spec.
  double exactSelectorMaximum = 0.0;
  // What getReportedLatency says before the first processed block.
  int64_t reportedLatencyBeforeProcessing = 0;
};

// Failure messages and test lists name the effect instead of dumping the case's bytes.
void PrintTo(const EffectCase& c, std::ostream* os) { *os << c.id; }

using test::Maker;
using test::ModulatedDelayMaker;

// The long decimals show how a default is held. A float 0.35 widened to double prints as
// 0.34999999403953552, while the double 0.65 prints as 0.65000000000000002, so both forms are
// deliberate and cannot be shortened. In the mastering row, the empty list stands for no symmetric
// settings, and parameter 10 is the exact selector with 2 as its largest value.
std::vector<EffectCase> Cases() {
  return {
      {"native:filter", "Filter", Maker<NativeFilterPlugin>(),
       "TW_NATIVE_FILTER_V1\n0\n3200\n0.34999999403953552\n1\n", true, 1, 500.0},
      {"native:eq", "EQ", Maker<NativeEqPlugin>(),
       "TW_NATIVE_EQ_V1\n120\n0\n1100\n0\n1\n7000\n0\n0\n", true, 3, 6.0},
      {"native:compressor", "Compressor", Maker<NativeCompressorPlugin>(),
       "TW_NATIVE_COMPRESSOR_V1\n-18\n3\n10\n120\n6\n0\n1\n", true, 0, -40.0},
      {"native:gain", "Gain", Maker<NativeGainPlugin>(), "TW_NATIVE_GAIN_V1\n0\n", false, 0, 6.0},
      {"native:delay", "Delay", Maker<NativeDelayPlugin>(),
       "TW_NATIVE_DELAY_V1\n0\n1\n6\n6\n0.40000000596046448\n0.30000001192092896\n1\n80\n14000\n",
       false, 5, 0.5},
      {"native:chorus", "Chorus", ModulatedDelayMaker(NativeModulatedDelayPlugin::Chorus()),
       "TW_NATIVE_CHORUS_V1\n0.65000000000000002\n0.59999999999999998\n14\n0.10000000000000001\n"
       "0.45000000000000001\n90\n",
       true, 4, 1.0, {{5, 0.0}}},
      {"native:flanger", "Flanger", ModulatedDelayMaker(NativeModulatedDelayPlugin::Flanger()),
       "TW_NATIVE_FLANGER_V1\n0.29999999999999999\n0.65000000000000002\n2.5\n0.34999999999999998\n"
       "0.5\n90\n",
       true, 4, 1.0, {{5, 0.0}}},
      {"native:phaser", "Phaser", Maker<NativePhaserPlugin>(),
       "TW_NATIVE_PHASER_V1\n0.34999999999999998\n0.65000000000000002\n950\n0.20000000000000001\n"
       "0.5\n90\n",
       true, 4, 1.0, {{5, 0.0}}},
      {"native:reverb", "Reverb", Maker<NativeReverbPlugin>(),
       "TW_NATIVE_REVERB_V1\n2.7999999523162842\n18\n0.55000001192092896\n0.40000000596046448\n"
       "120\n14000\n0.30000001192092896\n1\n1\n",
       false, 6, 1.0, {{7, 0.0}}},
      {"native:mastering", "Mastering", Maker<NativeMasteringPlugin>(),
       "TW_NATIVE_MASTERING_V2\n-12\n2\n20\n150\n6\n1\n0\n0\n-1\n80\n0\n", true, 6, 6.0,
       {}, 10, 2.0, -1},
  };
}

using test::StateText;

// Binary mode keeps "\r\n" and "\n" as given on every platform. The stream is a temporary, so the
// file is flushed and closed when the statement ends, before a test loads it.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

using test::ReadFile;

// GoogleTest builds a new fixture for each test and effect, so dir_ starts empty each time and the
// tests that count directory entries can rely on that.
class NativeEffectTest : public ::testing::TestWithParam<EffectCase> {
 protected:
  std::unique_ptr<NativeEffect> make(int sr = 44100, int bs = 512) { return GetParam().make(sr, bs); }
  test::ScopedTempDir dir_;
};

TEST_P(NativeEffectTest, IdentityAndFixedAnswers) {
  auto e = make(44100, 256);
  EXPECT_EQ(e->getPath(), GetParam().id);
  EXPECT_EQ(e->getPluginPath(), GetParam().id);
  EXPECT_EQ(e->getName(), GetParam().name);
  EXPECT_EQ(e->getPluginType(), PluginType::NATIVE);
  EXPECT_TRUE(e->isLoaded());
  EXPECT_TRUE(e->isTransportPlaying());
  EXPECT_TRUE(e->isEffect());
  EXPECT_FALSE(e->isInstrument());
  EXPECT_FALSE(e->isLegacyVst2());
  EXPECT_FALSE(e->supportsParameterUndo());
  // The general setter refuses even a valid index and value; these effects are changed through
  // setNativeParameter instead.
  EXPECT_FALSE(e->setParameter(0, 0.5));
  std::string bytes;
  EXPECT_FALSE(e->CaptureProjectSnapshotBytes(bytes));
  EXPECT_EQ(e->getNumInputs(), 2);
  EXPECT_EQ(e->getNumOutputs(), 2);
  EXPECT_EQ(e->getMainOutputChannelCount(), 2);
  EXPECT_EQ(e->getSampleRate(), 44100);
  EXPECT_EQ(e->getBlockSize(), 256);
  EXPECT_EQ(e->getLatencySamples(), 0);
  // The value may differ before the first block: the mastering row expects -1 here, and the check
  // after processChunk below expects 0 for all effects.
  EXPECT_EQ(e->getReportedLatency(), GetParam().reportedLatencyBeforeProcessing);
  EXPECT_NE(e->getInstanceSerial(), 0u);
  std::vector<float> l(256, 0.0f);
  // Both channels may point at the same buffer, since the input is silence and only the latency
  // after the call matters.
  float* ins[2] = {l.data(), l.data()};
  ASSERT_NE(e->processChunk(ins, 2, 2, 256), nullptr);
  EXPECT_EQ(e->getReportedLatency(), 0) << "at the defaults no effect delays its output";
}

TEST_P(NativeEffectTest, LoadAcceptsOnlyItsOwnExactId) {
  auto e = make();
  // Trying the whole table gives one match and nine refusals for each effect, so an effect that
  // took another's id would show up here.
  for (const EffectCase& other : Cases()) {
    EXPECT_EQ(e->load(other.id), std::string(other.id) == GetParam().id) << other.id;
  }
  std::string upper = GetParam().id;
  // Index 7 is the first character after "native:", so "native:eq" becomes "native:EQ" and the
  // prefix stays valid. Only the case of the name is under test.
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_FALSE(e->load(upper));
  EXPECT_FALSE(e->load(std::string(GetParam().id) + " "));
}

// Only differences are compared, because earlier tests in the same process have already used up
// serials. The three instances must be made back to back: another of the same class in between
// would shift the numbers.
TEST_P(NativeEffectTest, SerialsCountUpPerClass) {
  auto a = make();
  auto b = make();
  auto c = make();
  EXPECT_EQ(b->getInstanceSerial(), a->getInstanceSerial() + 1);
  EXPECT_EQ(c->getInstanceSerial(), a->getInstanceSerial() + 2);
}

TEST_P(NativeEffectTest, DefaultStateTextIsExact) {
  auto e = make();
  EXPECT_EQ(StateText(*e), GetParam().defaultText);
}

TEST_P(NativeEffectTest, ParameterIndexAndValueChecks) {
  auto e = make();
  const int count = e->parameterCount();
  const std::string before = StateText(*e);
  EXPECT_FALSE(e->setNativeParameter(-1, 0.5));
  EXPECT_FALSE(e->setNativeParameter(count, 0.5));
  EXPECT_FALSE(e->setNativeParameter(0, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(e->setNativeParameter(0, std::numeric_limits<double>::infinity()));
  // The state text covers all the parameters, so this one comparison shows that none of the four
  // refused calls changed anything.
  EXPECT_EQ(StateText(*e), before);
  // Reading an index outside 0 to count - 1 gives 0.0 rather than failing.
  EXPECT_EQ(e->getNativeParameter(count), 0.0);
  EXPECT_EQ(e->getNativeParameter(-1), 0.0);
  for (int i = 0; i < count; ++i) {
    const NativeParamSpec& spec = e->descriptor().parameters[i];
    if (i == GetParam().exactSelectorIndex) {
      // Only its whole values are accepted; anything else is refused, never clamped.
      const double stored = e->getNativeParameter(i);
      EXPECT_FALSE(e->setNativeParameter(i, 1e9));
      EXPECT_FALSE(e->setNativeParameter(i, -1e9));
      // Half a step above the minimum lies inside the range but is not a whole value, so it
      // separates refusing from rounding.
      EXPECT_FALSE(e->setNativeParameter(i, spec.minimum + 0.5));
      EXPECT_EQ(e->getNativeParameter(i), stored);
      ASSERT_TRUE(e->setNativeParameter(i, GetParam().exactSelectorMaximum));
      EXPECT_EQ(e->getNativeParameter(i), GetParam().exactSelectorMaximum);
      ASSERT_TRUE(e->setNativeParameter(i, spec.minimum));
      EXPECT_EQ(e->getNativeParameter(i), spec.minimum);
      continue;
    }
    // A finite value far outside the range is accepted and clamped, unlike NaN and infinity above,
    // which are refused.
    ASSERT_TRUE(e->setNativeParameter(i, 1e9));
    EXPECT_LE(e->getNativeParameter(i), spec.maximum) << spec.name;
    ASSERT_TRUE(e->setNativeParameter(i, -1e9));
    // A Float parameter's limit is rounded to float before the comparison, because rounding can
    // land just below the double. For example, 0.35 becomes 0.34999999403953552, which would fail
    // against an unrounded 0.35.
    const double lowest = spec.kind == NativeParamKind::Float
                              ? static_cast<double>(static_cast<float>(spec.minimum))
                              : spec.minimum;
    EXPECT_GE(e->getNativeParameter(i), lowest) << spec.name;
  }
}

TEST_P(NativeEffectTest, StateFileRoundTripsEveryParameter) {
  auto a = make();
  for (int i = 0; i < a->parameterCount(); ++i) {
    const NativeParamSpec& spec = a->descriptor().parameters[i];
    // The odd fraction avoids round values that could hide lost digits. The result is not asserted
    // because an exact selector may refuse it: for a range of 0 to 2 it gives 0.6274. That
    // parameter then keeps its old value, which the file must still carry.
    a->setNativeParameter(i, spec.minimum + (spec.maximum - spec.minimum) * 0.3137);
  }
  const auto path = dir_.path() / "state.fxb";
  ASSERT_TRUE(a->SaveChunk(path.c_str()));
  EXPECT_EQ(ReadFile(path), StateText(*a));
  auto b = make();
  b->LoadChunk(path.c_str());
  for (int i = 0; i < a->parameterCount(); ++i) {
    // Exact equality is fair because 17 significant digits are enough to get the same double back
    // from text.
    EXPECT_EQ(b->getNativeParameter(i), a->getNativeParameter(i)) << i;
  }
}

TEST_P(NativeEffectTest, DamagedOrForeignStateFilesChangeNothing) {
  auto e = make();
  const std::string defaults = StateText(*e);
  std::string body;
  // Each line is exactly two characters, which the substr(2) calls below depend on to drop the
  // first number and put a bad one in its place.
  for (int i = 0; i < e->parameterCount(); ++i) body += "1\n";
  std::string crlfText = defaults;
  // The step of 2 moves past the inserted pair. Without it, find would meet the same '\n' again
  // one place further on and the loop would never end.
  for (std::size_t p = 0; (p = crlfText.find('\n', p)) != std::string::npos; p += 2) {
    crlfText.replace(p, 1, "\r\n");
  }
  const std::string magic = e->descriptor().magic;
  // The gain effect needs another foreign magic, since its own would make the file valid.
  const std::string foreign = magic == "TW_NATIVE_GAIN_V1" ? "TW_NATIVE_EQ_V1" : "TW_NATIVE_GAIN_V1";
  // Starting at 1 leaves one number too few. For the gain effect, with its single parameter, this
  // is the magic line alone.
  std::string oneShort = magic + "\n";
  for (int i = 1; i < e->parameterCount(); ++i) oneShort += "1\n";
  // The bad value replaces the first number, so the count stays right and only the value itself
  // can cause the refusal.
  std::string withNan = magic + "\nnan\n" + body.substr(2);
  // 1e999 is beyond the largest double, about 1.8e308, so it cannot be read as a finite number.
  std::string withInf = magic + "\n1e999\n" + body.substr(2);
  std::string withWord = magic + "\nabc\n" + body.substr(2);
  const std::pair<const char*, std::string> files[] = {
      {"crlf", crlfText},           {"foreign", foreign + "\n" + body},
      {"oneShort", oneShort},       {"nan", withNan},
      {"overflow", withInf},        {"word", withWord},
      {"magicOnly", magic},         {"empty", ""},
      {"leadingSpace", " " + magic + "\n" + body},
  };
  // The same instance takes all the files in turn. A load that changed even one parameter before
  // giving up would be reported under that file's name.
  for (const auto& [name, text] : files) {
    const auto path = dir_.path() / name;
    WriteFile(path, text);
    e->LoadChunk(path.c_str());
    EXPECT_EQ(StateText(*e), defaults) << name;
  }
  e->LoadChunk((dir_.path() / "missing").c_str());
  e->LoadChunk(nullptr);
  EXPECT_EQ(StateText(*e), defaults);
}

TEST_P(NativeEffectTest, LenientStateFileLayoutsLoad) {
  const std::string magic = make()->descriptor().magic;
  const int count = make()->parameterCount();
  // All numbers share one line, separated by a space and a tab, each with a plus sign and with no
  // newline at the end. The other text ends its numbers with "\r\n" and has junk after the last
  // one, so reading must stop once it has a number for each parameter.
  std::string oneLine = magic + "\n";
  std::string extra = magic + "\n";
  for (int i = 0; i < count; ++i) {
    oneLine += " \t+1";
    extra += "1\r\n";
  }
  extra += "junk after the numbers\n";
  for (const std::string& text : {oneLine, extra}) {
    auto e = make();
    const auto path = dir_.path() / "lenient";
    WriteFile(path, text);
    e->LoadChunk(path.c_str());
    // The reference goes through the setter because 1 is not in range everywhere. The EQ raises a
    // 1 Hz low frequency to 20 Hz, for example, and loading must store the same result.
    auto reference = make();
    for (int i = 0; i < count; ++i) reference->setNativeParameter(i, 1.0);
    EXPECT_EQ(StateText(*e), StateText(*reference)) << text;
  }
}

TEST_P(NativeEffectTest, OutOfRangeStateValuesAreClamped) {
  auto e = make();
  // An exact-value selector would refuse the whole file for 1e6; it gets its largest value.
  auto value = [](int i) {
    // For the mastering effect this gives "2" at index 10 and "1e6" elsewhere. The lambda needs no
    // capture because GetParam is static.
    return i == GetParam().exactSelectorIndex ? FormatStateNumber(GetParam().exactSelectorMaximum)
                                              : std::string("1e6");
  };
  std::string text = std::string(e->descriptor().magic) + "\n";
  for (int i = 0; i < e->parameterCount(); ++i) text += value(i) + "\n";
  const auto path = dir_.path() / "big";
  WriteFile(path, text);
  e->LoadChunk(path.c_str());
  auto reference = make();
  for (int i = 0; i < e->parameterCount(); ++i) {
    // Parsing the very string written to the file gives both paths the same number, so a
    // difference can only come from how loading and setting treat it.
    ASSERT_TRUE(reference->setNativeParameter(i, std::stod(value(i)))) << i;
  }
  EXPECT_EQ(StateText(*e), StateText(*reference));
  // Checks that the file was really applied: the stored values have to have moved away from a new
  // effect's defaults.
  EXPECT_NE(StateText(*e), StateText(*make()));
}

TEST_P(NativeEffectTest, StateTextIgnoresTheProcessLocale) {
  // Under these rules a stream would write 3200 as "3.200" and 0.35 as "0,35". The "\3" is a
  // character with the value 3, meaning groups of three digits, not the digit '3'.
  struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  auto e = make();
  const std::string expected = StateText(*e);
  // The locale takes ownership of the facet and deletes it with its last user, so there is no
  // delete here.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
  std::ostringstream out;
  out.imbue(std::locale());
  // This has to be an EXPECT: a failing ASSERT would return at once and leave the comma locale in
  // force for the tests that follow.
  EXPECT_TRUE(e->getNativeStateText(out));
  std::locale::global(previous);
  EXPECT_EQ(out.str(), expected);
  // The call leaves its precision set on the caller's stream; a new stream starts at 6.
  EXPECT_EQ(out.precision(), 17);
}

TEST_P(NativeEffectTest, StateTextIntoAFailedStreamReportsFailure) {
  auto e = make();
  std::ostringstream out;
  // The stream has failed before the first write, so the effect must report the stream's state and
  // not merely that it got to the end.
  out.setstate(std::ios::failbit);
  EXPECT_FALSE(e->getNativeStateText(out));
}

TEST_P(NativeEffectTest, SaveReplacesTheFileInsteadOfRewritingIt) {
  auto e = make();
  const auto path = dir_.path() / "slot.fxb";
  const auto link = dir_.path() / "old-contents";
  WriteFile(path, "previous state\n");
  // The link is a second name for the same file on disk. Writing into that file would change what
  // both names show, while putting a new file under the first name leaves the link on the old
  // contents.
  std::filesystem::create_hard_link(path, link);
  ASSERT_TRUE(e->SaveChunk(path.c_str()));
  EXPECT_EQ(ReadFile(path), StateText(*e));
  // The old file was never truncated in place: a crash mid-save could not have lost it.
  EXPECT_EQ(ReadFile(link), "previous state\n");
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    (void)entry;
    ++entries;
  }
  // The two entries are slot.fxb and the link.
  EXPECT_EQ(entries, 2) << "no temporary file is left behind";
}

TEST_P(NativeEffectTest, FailedSaveKeepsWhatWasThere) {
  auto e = make();
  // A folder stands where the state file should go, so the final step of the save has to fail, and
  // the file inside shows that the folder was not removed to make room.
  const auto folderTarget = dir_.path() / "a-folder";
  std::filesystem::create_directory(folderTarget);
  WriteFile(folderTarget / "inside", "kept");
  EXPECT_FALSE(e->SaveChunk(folderTarget.c_str()));
  EXPECT_EQ(ReadFile(folderTarget / "inside"), "kept");
  EXPECT_FALSE(e->SaveChunk((dir_.path() / "no-such-folder" / "x.fxb").c_str()));
  EXPECT_FALSE(e->SaveChunk(nullptr));
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    (void)entry;
    ++entries;
  }
  // Only the folder itself counts, because the iterator does not descend into it. A second entry
  // would be a leftover from one of the failed saves.
  EXPECT_EQ(entries, 1);
}

TEST_P(NativeEffectTest, ProcessChunkRefusesUnusableArguments) {
  auto e = make(44100, 64);
  std::vector<float> l(64, 0.5f), r(64, 0.5f);
  float* both[2] = {l.data(), r.data()};
  float** first = e->processChunk(both, 2, 2, 64);
  ASSERT_NE(first, nullptr);
  // A copy is needed because first points at the effect's output, which could be overwritten by
  // the calls below.
  const std::vector<float> kept(first[0], first[0] + 64);
  float* secondMissing[2] = {l.data(), nullptr};
  float* firstMissing[2] = {nullptr, r.data()};
  EXPECT_EQ(e->processChunk(nullptr, 2, 2, 64), nullptr);
  EXPECT_EQ(e->processChunk(both, 0, 2, 64), nullptr);
  EXPECT_EQ(e->processChunk(both, 2, 2, 0), nullptr);
  EXPECT_EQ(e->processChunk(secondMissing, 2, 2, 64), nullptr);
  EXPECT_EQ(e->processChunk(firstMissing, 1, 2, 64), nullptr);
  // The buffers hold only 64 frames, so the length has to be refused before any sample is read.
  EXPECT_EQ(e->processChunk(both, 2, 2, NativeEffect::kMaxHostFrames + 1), nullptr);
  // Refused calls must leave the previous output readable and unchanged.
  EXPECT_EQ(std::vector<float>(first[0], first[0] + 64), kept);
  EXPECT_NE(e->processChunk(secondMissing, 1, 2, 64), nullptr) << "one channel needs one pointer";
}

TEST_P(NativeEffectTest, LowSampleRatesAreRefusedOnlyWhereTheEffectNeedsIt) {
  auto e = make(999, 64);
  std::vector<float> l(64, 0.1f);
  float* ins[2] = {l.data(), l.data()};
  // Compares two truths, so an effect that refuses without need fails as surely as one that
  // processes when it should not.
  EXPECT_EQ(e->processChunk(ins, 2, 2, 64) == nullptr, GetParam().refusesLowRate);
}

// Two new instances see the same samples, one as a single channel and one as two. Twenty blocks
// let filters, delay lines and modulation carry state across calls, so a difference in that state
// would also surface.
TEST_P(NativeEffectTest, MonoInputIsProcessedAsTwoEqualChannels) {
  auto mono = make(48000, 128);
  auto stereo = make(48000, 128);
  const test::StereoSignal s = test::Sine(440.0, 48000.0, 128);
  std::vector<float> l = s.left, r = s.left;
  for (int block = 0; block < 20; ++block) {
    float* one[1] = {l.data()};
    float** a = mono->processChunk(one, 1, 2, 128);
    ASSERT_NE(a, nullptr);
    const std::vector<float> monoLeft(a[0], a[0] + 128), monoRight(a[1], a[1] + 128);
    float* two[2] = {l.data(), r.data()};
    float** b = stereo->processChunk(two, 2, 2, 128);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(monoLeft, std::vector<float>(b[0], b[0] + 128)) << block;
    ASSERT_EQ(monoRight, std::vector<float>(b[1], b[1] + 128)) << block;
  }
}

TEST_P(NativeEffectTest, MonoInputFeedsBothSidesEqually) {
  auto e = make(48000, 128);
  const test::StereoSignal s = test::Sine(440.0, 48000.0, 128);
  std::vector<float> l = s.left;
  if (!GetParam().symmetric.empty()) {
    // Where the defaults treat the sides differently, make the setting symmetric and let the
    // smoothed values glide all the way to it before comparing.
    for (const Setting& setting : GetParam().symmetric) {
      ASSERT_TRUE(e->setNativeParameter(setting.index, setting.value));
    }
    // This is 750 blocks of 128 frames, two seconds at 48 kHz.
    for (int block = 0; block < 48000 * 2 / 128; ++block) {
      float* ins[1] = {l.data()};
      ASSERT_NE(e->processChunk(ins, 1, 2, 128), nullptr);
    }
  }
  for (int block = 0; block < 20; ++block) {
    float* ins[1] = {l.data()};
    float** out = e->processChunk(ins, 1, 2, 128);
    ASSERT_NE(out, nullptr);
    // The comparison is exact, so a smoothed value still on its way to the symmetric setting could
    // make the sides differ.
    for (int i = 0; i < 128; ++i) ASSERT_EQ(out[0][i], out[1][i]);
  }
}

TEST_P(NativeEffectTest, BlocksLongerThanPreparedAreProcessedInPieces) {
  struct Size {
    int prepared;
    int host;
  };
  // 1000 frames at 64 make fifteen full pieces and one of 40; 4097 at 257 make fifteen and one of
  // 242. The last pair checks that a prepared size of 0 still works.
  for (const Size size : {Size{64, 1000}, Size{257, 4097}, Size{0, 3}}) {
    auto small = make(44100, size.prepared);
    auto large = make(44100, size.host);
    small->setNativeParameter(GetParam().audibleIndex, GetParam().audibleValue);
    large->setNativeParameter(GetParam().audibleIndex, GetParam().audibleValue);
    const test::StereoSignal in = test::Sine(1000.0, 44100.0, static_cast<std::size_t>(size.host) * 3);
    const test::StereoSignal a = test::RunEffect(*small, in, size.host);
    const test::StereoSignal b = test::RunEffect(*large, in, size.host);
    EXPECT_EQ(a.left, b.left) << size.prepared << " / " << size.host;
    EXPECT_EQ(a.right, b.right);
    // RunEffect copies the input when the effect returns null, so two effects that both refused
    // would compare equal above. The check for a changed signal rules that out; the 3-frame case
    // runs only nine frames, too few to demand it.
    if (size.host >= 64) {
      EXPECT_NE(a.left, in.left) << "the effect processed the block rather than passing it through";
    }
  }
}

TEST_P(NativeEffectTest, TransportFlagsAndLifecycle) {
  auto e = make();
  EXPECT_TRUE(e->transportStop());
  EXPECT_FALSE(e->isTransportPlaying());
  EXPECT_TRUE(e->transportPlay());
  EXPECT_TRUE(e->isTransportPlaying());
  EXPECT_TRUE(e->startProcessing());
  EXPECT_TRUE(e->stopProcessing());
  EXPECT_TRUE(e->transportPlayAtTempo(90.0));
  e->cleanup();
  EXPECT_FALSE(e->isLoaded());
  // cleanup has already cleared the flag, so it is set again to make the effect of close visible.
  e->setLoaded(true);
  e->close();
  EXPECT_FALSE(e->isLoaded());
}

TEST_P(NativeEffectTest, CatalogCreatesTheEffectById) {
  auto created = CreateNativeEffect(GetParam().id, nullptr, 48000, 128);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->getPath(), GetParam().id);
  EXPECT_EQ(created->getSampleRate(), 48000);
}

// The display name labels the tests because GoogleTest allows only letters, digits and underscores
// there, and the ids contain a colon.
INSTANTIATE_TEST_SUITE_P(AllEffects, NativeEffectTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct NonFiniteCase {
  const char* id;
  // Settings under which the effect changes the signal; both runs use them.
  std::vector<Setting> settings;
};

void PrintTo(const NonFiniteCase& c, std::ostream* os) { *os << c.id; }

class NativeEffectNonFiniteInputTest : public ::testing::TestWithParam<NonFiniteCase> {};

// A NaN or infinite input sample acts exactly like a 0 there: the outputs of a run with
// non-finite samples equal those of a run with zeros in their place, to the last sample, so no
// filter, line or envelope keeps a trace of them.
TEST_P(NativeEffectNonFiniteInputTest, CountsAsSilenceAndLeavesNoTrace) {
  struct RateAndBlock {
    int sampleRate;
    int blockSize;
  };
  // The sizes include ones that do not divide the signal evenly, and a block of 1, where each bad
  // sample arrives in a call of its own.
  const RateAndBlock configs[] = {{44100, 512}, {48000, 257}, {48000, 64}, {96000, 64}, {96000, 333}, {22050, 1}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const RateAndBlock& c : configs) {
    SCOPED_TRACE(testing::Message() << c.sampleRate << " Hz, block " << c.blockSize);
    // A quarter of a second: 5512 frames at the lowest rate, so the fixed spots up to frame 300
    // fit in every run and stay clear of those at a third and a half.
    const int frames = c.sampleRate / 4;
    struct Spot {
      int frame;
      int channel;
      float value;
    };
    // Lone ones on either side, both sides of one frame, the first frame, and neighbours.
    const Spot spots[] = {
        {0, 0, nan},           {0, 1, -inf},          {7, 0, inf},           {7, 1, -inf},
        {100, 0, nan},         {101, 1, inf},         {200, 1, inf},         {300, 0, -inf},
        {frames / 3, 0, nan},  {frames / 3, 1, -inf}, {frames / 2 + 1, 0, inf}, {frames / 2 + 1, 1, -inf},
    };
    test::StereoSignal clean = test::TestSignal(c.sampleRate, frames);
    test::StereoSignal dirty = clean;
    // The clean signal gets a zero at each spot as well; otherwise it would keep the real sample
    // there and the two runs would rightly differ. Opposite infinities on one frame matter for
    // effects that mix the sides, since their sum is NaN.
    for (const Spot& spot : spots) {
      (spot.channel == 0 ? clean.left : clean.right)[spot.frame] = 0.0f;
      (spot.channel == 0 ? dirty.left : dirty.right)[spot.frame] = spot.value;
    }
    auto a = CreateNativeEffect(GetParam().id, nullptr, c.sampleRate, c.blockSize);
    auto b = CreateNativeEffect(GetParam().id, nullptr, c.sampleRate, c.blockSize);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (const Setting& setting : GetParam().settings) {
      ASSERT_TRUE(a->setNativeParameter(setting.index, setting.value));
      ASSERT_TRUE(b->setNativeParameter(setting.index, setting.value));
    }
    // Both effects are new and have equal settings, so the samples at the spots are the only
    // difference between the runs.
    const test::StereoSignal expected = test::RunEffect(*a, clean, c.blockSize);
    const test::StereoSignal got = test::RunEffect(*b, dirty, c.blockSize);
    for (int i = 0; i < frames; ++i) {
      // Equality alone would let through an infinity present in both outputs, so finiteness is
      // checked first.
      ASSERT_TRUE(std::isfinite(got.left[i]) && std::isfinite(got.right[i])) << i;
      ASSERT_EQ(got.left[i], expected.left[i]) << i;
      ASSERT_EQ(got.right[i], expected.right[i]) << i;
    }
  }
}

// Every built-in effect but the delay, whose dry path hands a non-finite sample to the output at
// its own frame (only its lines are kept clean of it; see the delay's own tests).
INSTANTIATE_TEST_SUITE_P(
    CatalogEffects, NativeEffectNonFiniteInputTest,
    ::testing::ValuesIn(std::vector<NonFiniteCase>{
        {"native:filter", {{NativeFilterPlugin::kMix, 0.5}}},
        {"native:reverb", {}},
        {"native:eq", {{NativeEqPlugin::kPeakGainDb, 6.0}}},
        {"native:phaser", {}},
        {"native:chorus", {}},
        {"native:flanger", {}},
        {"native:gain", {{NativeGainPlugin::kGainDb, 6.0}}},
        {"native:compressor", {}},
        {"native:mastering", {}},
    }),
    [](const auto& info) { return std::string(info.param.id).substr(7); });

TEST(NativeEffectCatalogTest, UnknownIdsCreateNothing) {
  // The match is exact: wrong case, a bare prefix, a trailing space or another prefix must each
  // give null and not the nearest effect.
  for (const char* id : {"native:EQ", "native:", "", "native:eq ", "vst3:eq"}) {
    EXPECT_EQ(CreateNativeEffect(id, nullptr, 44100, 512), nullptr) << id;
  }
}

TEST(NativeEffectFormatTest, NumbersAsPercent17g) {
  // The format drops trailing zeros, so 3200 stays short, but shows the rounding error of values
  // such as 1e-5. The widened float 0.35f keeps its own digits, which is why it does not print
  // like a double 0.35.
  const std::pair<double, const char*> cases[] = {
      {3200.0, "3200"},
      {static_cast<double>(0.35f), "0.34999999403953552"},
      {0.65, "0.65000000000000002"},
      {1e-5, "1.0000000000000001e-05"},
      {-18.0, "-18"},
      {1e20, "1e+20"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatStateNumber(value), text);
}

}  // namespace
}  // namespace tw
