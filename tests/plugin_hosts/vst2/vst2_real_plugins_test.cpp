// The VST2 host with real plug-ins from the system's plug-in folder: a reverb that exports only
// "main", an equaliser driven by parameter index, a compressor whose state survives a bank
// file, an analyser with no state at all, and a library that is no plug-in at all.
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "plugin_hosts/vst2/vst2_test_fixture.h"

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// Runs the VST2 host against installed plug-in libraries and checks what comes out as audio,
// parameter values, bank files and log text. Instances come from the fixture's make, or in the
// first test from a PluginFactory. The audio tests feed continuous sine blocks and judge the
// output by its RMS. The state tests set parameters in one instance, read them back from the
// plug-in itself, write a bank file into the temporary folder, destroy that instance and load the
// file into a second one. A test whose library is not installed is skipped rather than failed.
const std::string kFreeverb = std::string(kSystemVst2Folder) + "/MaFreeverb-vst.so";
const std::string kThreeBandEq = std::string(kSystemVst2Folder) + "/3BandEQ-vst.so";
const std::string kCompressor = std::string(kSystemVst2Folder) + "/lsp-plugins/compressor-stereo.so";
const std::string kLspLibrary = std::string(kSystemVst2Folder) + "/lsp-plugins/lsp-plugins-vst2-1.2.5.so";

class Vst2RealPluginTest : public Vst2Fixture {
 protected:
  void SetUp() override {
    Vst2Fixture::SetUp();
    // One missing library skips each test of this fixture, even those that use another one.
    // Libraries outside this list are checked by the tests that load them.
    for (const std::string& p : {kFreeverb, kThreeBandEq, kCompressor, kLspLibrary}) {
      if (!fs::exists(p)) GTEST_SKIP() << p << " is missing; scripts/setup installs it";
    }
    PluginLibraryService::instance().setPluginDirectories({kSystemVst2Folder});
  }
};

// Sine blocks at a given frequency, continuing the phase across blocks.
class Sine {
 public:
  // The step is the phase advance per sample in radians: 440 Hz at 44100 Hz gives about 0.0627. A
  // cycle then takes about 100.2 samples, so a 512-frame block ends mid-cycle and a phase
  // restarted per block would click.
  Sine(double frequency, double rate) : step_(2.0 * std::numbers::pi * frequency / rate) {}
  void fill(std::vector<float>& out) {
    for (float& v : out) {
      // An amplitude of 0.5 gives an RMS near 0.354 over whole cycles.
      v = static_cast<float>(0.5 * std::sin(phase_));
      phase_ += step_;
    }
  }

 private:
  double step_;
  double phase_ = 0.0;
};

// Squares and sums in double; frames must be above zero, as the mean divides by it.
double Rms(const float* data, int frames) {
  double sum = 0.0;
  for (int i = 0; i < frames; ++i) sum += double{data[i]} * data[i];
  return std::sqrt(sum / frames);
}

TEST_F(Vst2RealPluginTest, AReverbLoadedThroughMainRingsOnAfterItsInput) {
  PluginFactory holder;
  holder.createPlugin(PluginType::VST2, kFreeverb, 44100, 512, 0);
  // The token has to read done as soon as createPlugin returns, because the plug-in is fetched
  // next without any waiting.
  ASSERT_EQ(holder.loadState(), PluginFactory::kTokenDone);
  std::shared_ptr<IPlugin> plugin = holder.getPlugin();
  ASSERT_EQ(plugin->getPluginType(), PluginType::VST2);
  ASSERT_EQ(plugin->getNumInputs(), 1);
  ASSERT_EQ(plugin->getNumOutputs(), 1);
  std::vector<float> input(512);
  float* in[] = {input.data()};
  Sine sine(440.0, 44100.0);
  bool finite = true;
  double tail = 0.0;
  // Blocks 0 to 7 carry the sine and 8 to 39 are silent. The tail is summed only from block 12,
  // after 2048 silent frames (about 46 ms), so what it measures is the plug-in's own ringing. The
  // limit applies to the sum of 28 block RMS values, not to each one.
  for (int block = 0; block < 40; ++block) {
    if (block < 8) {
      sine.fill(input);
    } else {
      std::fill(input.begin(), input.end(), 0.0f);
    }
    float** out = plugin->processChunk(in, 1, 1, 512);
    // The host hands back the input pointer array when it passes audio by, so a different pointer
    // shows that the plug-in's output was returned.
    ASSERT_NE(out, in);
    for (int i = 0; i < 512; ++i) finite = finite && std::isfinite(out[0][i]);
    if (block >= 12) tail += Rms(out[0], 512);
  }
  EXPECT_TRUE(finite);
  EXPECT_GT(tail, 1e-4);

  // It has no chunk: the save keeps its parameter values instead.
  const fs::path bank = dir_.path() / "reverb.fxb";
  EXPECT_TRUE(plugin->SaveChunk(bank.string().c_str()));
  EXPECT_TRUE(fs::exists(bank));
}

TEST_F(Vst2RealPluginTest, TheEqualisersLowBandAtItsMinimumCutsOnlyTheLowSine) {
  auto eq = make(44100, 512, kThreeBandEq);
  ASSERT_TRUE(eq->isLoaded());
  const char* names[] = {"Low", "Mid", "High", "Master"};
  // Ties index 0 to the low band before the test turns it down. The buffer is cleared for each
  // query, so an unanswered one reads as an empty name instead of the previous one.
  for (int i = 0; i < 4; ++i) {
    char name[256] = {};
    eq->dispatcher(vst2::effGetParamName, i, 0, name, 0.0f);
    EXPECT_STREQ(name, names[i]) << i;
  }
  ASSERT_TRUE(eq->setParameter(0, 0.0));
  EXPECT_EQ(Vst2PluginTestAccess::pluginParameter(*eq, 0), 0.0f);
  struct Case {
    double frequency;
    double minGain, maxGain;
  };
  // Both frequencies run through the same instance, with the low band still at zero. 60 Hz must
  // fall to 0.35 of its level or less, while 8000 Hz must stay between 0.7 and 1.4.
  for (const Case& cs : {Case{60.0, 0.0, 0.35}, Case{8000.0, 0.7, 1.4}}) {
    Block block(2, 512);
    Sine sine(cs.frequency, 44100.0);
    double gain = 0.0;
    for (int n = 0; n < 30; ++n) {
      sine.fill(block.data[0]);
      // Assigning a vector of equal size copies into the existing storage, so the channel pointers
      // Block took at construction stay valid.
      block.data[1] = block.data[0];
      float** out = eq->processChunk(block.in(), 2, 2, 512);
      ASSERT_NE(out, block.in());
      // Overwritten each time, so only the last of 30 blocks counts, after about 0.35 s in which
      // the filters settle. At 60 Hz a block spans just 0.7 of a cycle, which makes this ratio
      // approximate.
      gain = Rms(out[0], 512) / Rms(block.data[0].data(), 512);
    }
    EXPECT_GE(gain, cs.minGain) << cs.frequency;
    EXPECT_LE(gain, cs.maxGain) << cs.frequency;
  }
}

TEST_F(Vst2RealPluginTest, ACompressorsParametersSurviveItsBankFileIntoAFreshInstance) {
  const fs::path bank = dir_.path() / "compressor.fxb";
  // Attack level and time, release time and knee: continuous controls.
  const int32_t indices[] = {17, 18, 20, 22};
  const double values[] = {0.3, 0.4, 0.6, 0.25};
  std::vector<float> saved;
  {
    auto first = make(48000, 256, kCompressor);
    ASSERT_TRUE(first->isLoaded());
    for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(first->setParameter(static_cast<uint32_t>(indices[i]), values[i]));
    // Keeps what the plug-in reports rather than what was sent, so any rounding of its own does
    // not count as a loss in the file.
    for (int32_t index : indices) saved.push_back(Vst2PluginTestAccess::pluginParameter(*first, index));
    ASSERT_TRUE(first->SaveChunk(bank.string().c_str()));
  }
  auto fresh = make(48000, 256, kCompressor);
  ASSERT_TRUE(fresh->isLoaded());
  // Without this difference the comparison below could pass on default values even if loading did
  // nothing.
  EXPECT_NE(Vst2PluginTestAccess::pluginParameter(*fresh, indices[0]), saved[0]);
  fresh->LoadChunk(bank.string().c_str());
  for (size_t i = 0; i < 4; ++i) {
    // The load has to reach both places: the plug-in's own value and the host's snapshot of it.
    EXPECT_NEAR(Vst2PluginTestAccess::pluginParameter(*fresh, indices[i]), saved[i], 1e-5) << indices[i];
    EXPECT_NEAR(fresh->snapshotValue(indices[i]), saved[i], 1e-5) << indices[i];
  }
}

// MaFreeverb has no program chunks: its bank file holds its parameter values.
TEST_F(Vst2RealPluginTest, AReverbWithoutChunksIsSavedAndRestoredByItsParameters) {
  const fs::path bank = dir_.path() / "freeverb.fxb";
  std::vector<float> saved;
  {
    auto first = make(44100, 512, kFreeverb);
    ASSERT_TRUE(first->isLoaded());
    for (uint32_t i = 0; i < static_cast<uint32_t>(first->parameterCount()); ++i) {
      // Each parameter gets its own value (0.1, 0.2, 0.3 and so on), so values restored to the
      // wrong index show up. The values stay within 0 to 1 for up to ten parameters.
      ASSERT_TRUE(first->setParameter(i, 0.1 + 0.1 * i));
      saved.push_back(Vst2PluginTestAccess::pluginParameter(*first, static_cast<int32_t>(i)));
    }
    // With no parameters the comparison loop would have nothing to check and the test would pass
    // emptily.
    ASSERT_FALSE(saved.empty());
    ASSERT_TRUE(first->SaveChunk(bank.string().c_str()));
  }
  auto fresh = make(44100, 512, kFreeverb);
  fresh->LoadChunk(bank.string().c_str());
  for (size_t i = 0; i < saved.size(); ++i) {
    EXPECT_NEAR(Vst2PluginTestAccess::pluginParameter(*fresh, static_cast<int32_t>(i)), saved[i], 1e-5) << i;
  }
}

// amsynth keeps its state as text in its chunk and reads it up to a zero byte.
TEST_F(Vst2RealPluginTest, ASynthesisersTextStateSurvivesItsBankFile) {
  const std::string amsynth = std::string(kSystemVst2Folder) + "/amsynth_vst.so";
  if (!fs::exists(amsynth)) GTEST_SKIP() << amsynth << " is missing; scripts/setup installs amsynth";
  KeepPluginModuleLoaded(amsynth);
  const fs::path bank = dir_.path() / "amsynth.fxb";
  const int32_t indices[] = {3, 8, 12};
  std::vector<float> saved;
  {
    auto first = make(44100, 512, amsynth);
    ASSERT_TRUE(first->isLoaded());
    for (int32_t index : indices) ASSERT_TRUE(first->setParameter(static_cast<uint32_t>(index), 0.3));
    for (int32_t index : indices) saved.push_back(Vst2PluginTestAccess::pluginParameter(*first, index));
    ASSERT_TRUE(first->SaveChunk(bank.string().c_str()));
  }
  auto fresh = make(44100, 512, amsynth);
  ASSERT_TRUE(fresh->isLoaded());
  fresh->LoadChunk(bank.string().c_str());
  for (size_t i = 0; i < 3; ++i) {
    // The tolerance is wider than the 1e-5 used for the other plug-ins, which leaves room for
    // rounding in the text form.
    EXPECT_NEAR(Vst2PluginTestAccess::pluginParameter(*fresh, indices[i]), saved[i], 1e-3) << indices[i];
  }
}

// ProM, a spectrum analyser, has neither parameters nor program chunks: its state is an empty
// bank that a fresh instance takes back.
TEST_F(Vst2RealPluginTest, AnAnalyserWithNothingToSaveIsSavedAsAnEmptyState) {
  const std::string analyser = std::string(kSystemVst2Folder) + "/ProM.vst/ProM.so";
  if (!fs::exists(analyser)) GTEST_SKIP() << analyser << " is missing; scripts/setup installs dpf-plugins-vst";
  const fs::path bank = dir_.path() / "prom.fxb";
  {
    auto first = make(44100, 512, analyser);
    ASSERT_TRUE(first->isLoaded());
    ASSERT_EQ(first->parameterCount(), 0);
    // Capture starts after the instance has loaded, so the empty_state entry must come from the
    // save.
    LogCapture log;
    ASSERT_TRUE(first->SaveChunk(bank.string().c_str()));
    EXPECT_NE(log.Finish().find("code=empty_state"), std::string::npos);
  }
  // An empty state still produces a file with content; file_size throws if the file is missing.
  ASSERT_GT(fs::file_size(bank), 0u);
  auto fresh = make(44100, 512, analyser);
  ASSERT_TRUE(fresh->isLoaded());
  fresh->LoadChunk(bank.string().c_str());
  // There are no values to compare, so the check is that loading the empty bank leaves the
  // instance loaded.
  EXPECT_TRUE(fresh->isLoaded());
}

TEST_F(Vst2RealPluginTest, ALibraryWithoutEntryPointIsRefusedAndUnloaded) {
  // Capture starts before construction, since the refusal is logged while the host tries to load
  // the library.
  LogCapture log;
  {
    auto library = make(44100, 512, kLspLibrary);
    EXPECT_FALSE(library->isLoaded());
  }
  EXPECT_NE(log.Finish().find("[DIAG] PluginError name=" + kLspLibrary + " code=entry_point_missing"),
            std::string::npos);
  // RTLD_NOLOAD returns a handle only if the library is already resident in the process and never
  // loads it. The scope above must end first, and a handle left open by anything else in the
  // process would fail this too.
  EXPECT_EQ(dlopen(kLspLibrary.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
}  // namespace tw::test
