// The VST3 host against the test bundle: load and class choice, bus set-up and
// classification, init failures with their teardown, and the teardown itself.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "plugin_hosts/vst3/vst3_probe.h"
#include "plugins/plugin_factory.h"
#include "plugin_hosts/vst3/vst3_test_fixture.h"

namespace tw::test {
namespace {

using Vst3LoadTest = Vst3Fixture;

TEST_F(Vst3LoadTest, LoadsTheBundleAndRunsTheGain) {
  auto p = make(48000, 64);
  ASSERT_TRUE(p->isLoaded());
  EXPECT_EQ(p->getName(), "TwTestGain");
  EXPECT_EQ(p->getPluginType(), PluginType::VST3);
  EXPECT_EQ(p->getNumInputs(), 2);
  EXPECT_EQ(p->getNumOutputs(), 2);
  EXPECT_EQ(p->getMainOutputChannelCount(), 2);
  EXPECT_TRUE(p->isEffect());
  EXPECT_FALSE(p->isInstrument());
  EXPECT_EQ(c().maxSamplesPerBlock, 64);
  // Construction runs one silent block; nothing sounds yet, so it carries no events.
  EXPECT_EQ(c().processCalls.load(), 1);
  EXPECT_EQ(c().lastEventCount, 0);

  c().gain = 0.25;  // output = input x 0.5
  StereoBlock block(64);
  float** out = p->processChunk(block.in(), 2, 2, 64);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(out, block.in());
  EXPECT_FLOAT_EQ(out[0][0], 0.5f);
  EXPECT_FLOAT_EQ(out[1][63], 0.5f);
  // Direct mode: the plug-in read the caller's own buffers.
  EXPECT_EQ(c().lastInputPointers[0], block.pointers[0]);
  EXPECT_EQ(c().lastInputPointers[1], block.pointers[1]);
  EXPECT_EQ(p->getSamplePosition(), 64);
  EXPECT_EQ(c().lastContextState & vst3::ProcessContext::kPlaying, vst3::ProcessContext::kPlaying);
}

TEST_F(Vst3LoadTest, ClassChoiceTakesTheFirstAudioClassAndTheControllerItNames) {
  struct Case {
    bool twoClasses;
    bool controllerFirst;
    int namedController;  // 0 A, 1 B, -1 none
    bool componentIsController;
    int controllerIndex;  // 9: the component's own controller side
  };
  const Case cases[] = {{false, false, 0, false, 0},
                        {true, false, 0, false, 0},
                        {true, false, 1, false, 1},
                        {false, true, 0, false, 0},
                        {true, false, -1, true, 9}};
  for (const Case& cs : cases) {
    bundle_.reset();
    c().twoAudioClasses = cs.twoClasses;
    c().controllerFirst = cs.controllerFirst;
    c().namedController = cs.namedController;
    c().componentIsController = cs.componentIsController;
    auto p = make();
    // The library scan describes the first audio class; the slot loads that same one.
    EXPECT_EQ(p->getName(), "TwTestGain");
    if (cs.controllerIndex != 9) {
      EXPECT_EQ(c().createdControllerIndex, cs.controllerIndex) << cs.namedController;
    } else {
      EXPECT_EQ(c().createdControllerIndex, -1) << "no separate controller class was created";
      EXPECT_NE(c().componentHandler, nullptr);
    }
  }
}

// A factory that describes its classes only through the Unicode class facts still offers
// them, with their names in UTF-8, to the slot and to the probe.
TEST_F(Vst3LoadTest, ClassesDescribedOnlyInUnicodeAreFoundWithUtf8Names) {
  const std::string copy = TestBundle::CopyTo(dir_.path(), "UnicodeOnly");
  TestBundle switchboard(copy);
  const std::string name = "TwTestGain \xC3\x9C\xF0\x9D\x84\x9E";
  auto p = make(48000, 64, copy);
  ASSERT_TRUE(p->isLoaded());
  EXPECT_EQ(p->getName(), name);
  EXPECT_EQ(switchboard.control().createdControllerIndex, 0);

  const Vst3ProbeOutcome probe = ProbeVst3Module(copy, PluginInfo{});
  EXPECT_TRUE(probe.record.isValid);
  EXPECT_EQ(probe.record.name, name);
  EXPECT_EQ(probe.record.vendor, "Tarnwick T\xC3\xA9sts");
  EXPECT_EQ(probe.record.vst_version, "1.0.0");
  EXPECT_EQ(probe.record.subcategory, "Fx|Dynamics");
}

TEST_F(Vst3LoadTest, TheControllerStartsFromTheComponentState) {
  c().gain = 0.1;  // the processor plays 10 %, the controller's default is 50 %
  auto p = make();
  EXPECT_DOUBLE_EQ(c().controllerParam0, 0.1);
  EXPECT_EQ(std::string(c().stateCallOrder), "C");
}

TEST_F(Vst3LoadTest, TheEventInputBusIsActivated) {
  for (int eventInputs : {1, 0}) {
    bundle_.reset();
    c().eventInputs = eventInputs;
    c().inputChannels = 0;  // an instrument when it has an event input
    auto p = make();
    EXPECT_EQ(c().eventBusActivations, eventInputs);
  }
}

TEST_F(Vst3LoadTest, FailingControllerIsReplacedByTheComponentItself) {
  c().failControllerInitialize = 1;
  c().componentIsController = 1;
  auto p = make();
  ASSERT_TRUE(p->isLoaded());
  // The component's own controller side (index 9) got the component handler.
  ASSERT_NE(c().componentHandler, nullptr);
  EXPECT_TRUE(p->setParameter(0, 0.7));
  EXPECT_DOUBLE_EQ(c().controllerParam0, 0.7);
}

TEST_F(Vst3LoadTest, BusArrangementsFollowTheReportedChannelCounts) {
  struct Case {
    int inputChannels;
    int outputChannels;
    int block;
    uint64_t inArrangement;  // ~0: no input list given
    uint64_t outArrangement;
    int numInputs;
    int maxSamples;
  };
  const Case cases[] = {
      {0, 2, 64, ~0ull, vst3::kStereo, 0, 64},
      {4, 2, 64, vst3::kAmbi1stOrderACN, vst3::kStereo, 4, 64},
      {3, 2, 64, vst3::kStereo, vst3::kStereo, 3, 64},
      {1, 6, 100, vst3::kMono, vst3::k51, 1, 128},
  };
  for (const Case& cs : cases) {
    bundle_.reset();
    c().inputChannels = cs.inputChannels;
    c().outputChannels = cs.outputChannels;
    auto p = make(44100, cs.block);
    ASSERT_TRUE(p->isLoaded());
    EXPECT_EQ(c().lastInArrangements[0], cs.inArrangement) << cs.inputChannels;
    EXPECT_EQ(c().lastNumIns, cs.inputChannels > 0 ? 1 : 0);
    EXPECT_EQ(c().lastOutArrangements[0], cs.outArrangement);
    EXPECT_EQ(p->getNumInputs(), cs.numInputs);
    EXPECT_EQ(p->getNumOutputs(), cs.outputChannels);
    EXPECT_EQ(c().maxSamplesPerBlock, cs.maxSamples);
    EXPECT_EQ(p->getBlockSize(), cs.block);
  }
}

TEST_F(Vst3LoadTest, ClassificationByEventInputAndKnownNames) {
  struct Case {
    const char* bundleName;
    int eventInputs;
    int inputChannels;
    bool instrument;
  };
  const Case cases[] = {
      {"Plain", 1, 2, false},       // event input with main in and out: an effect
      {"REAKTOR Test", 1, 2, true}, // known hybrid, name test ignores case
      {"REAKTOR Other", 0, 2, false},
      {"Keys", 1, 0, true},         // event input, main output, no main input
  };
  for (const Case& cs : cases) {
    const std::string path = TestBundle::CopyTo(dir_.path() / cs.bundleName, cs.bundleName);
    TestBundle copy(path);
    copy.control().eventInputs = cs.eventInputs;
    copy.control().inputChannels = cs.inputChannels;
    auto p = make(48000, 64, path);
    EXPECT_EQ(p->isInstrument(), cs.instrument) << cs.bundleName;
    EXPECT_EQ(p->isEffect(), !cs.instrument) << cs.bundleName;
  }
}

TEST_F(Vst3LoadTest, InitFailuresThrowAfterTearingDownWhatWasCreated) {
  struct Case {
    int TwTestBundleControl::*flag;
    const char* code;
    bool initialized;
  };
  const Case cases[] = {
      {&TwTestBundleControl::failInitialize, "component_initialize_failed", false},
      {&TwTestBundleControl::failSetupProcessing, "setup_processing_failed", true},
      {&TwTestBundleControl::failSetActive, "set_active_true_failed", true},
      {&TwTestBundleControl::noOutputs, "no_audio_outputs_after_activation", true},
  };
  for (const Case& cs : cases) {
    bundle_.reset();
    c().*cs.flag = 1;
    LogCapture log;
    EXPECT_THROW(make(), std::runtime_error) << cs.code;
    const std::string text = log.Finish();
    EXPECT_NE(text.find(std::string("[DIAG] PluginInitError scope=vst3 code=") + cs.code),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("code=constructor_init_failed path="), std::string::npos);
    // The teardown ran: setActive(false) and terminate reached the component.
    EXPECT_EQ(c().terminated.load(), 1) << cs.code;
    if (cs.initialized) {
      EXPECT_EQ(c().lastSetActive, 0) << cs.code;
    }
  }
}

TEST_F(Vst3LoadTest, ModuleThatDoesNotLoadIsReported) {
  const std::filesystem::path fake = dir_.path() / "Broken.vst3";
  std::filesystem::create_directories(fake / "Contents" / "x86_64-linux");
  std::ofstream(fake / "Contents" / "x86_64-linux" / "Broken.so") << "not a module";
  LogCapture log;
  EXPECT_THROW(make(48000, 64, fake.string()), std::runtime_error);
  const std::string text = log.Finish();
  EXPECT_NE(text.find("code=load_module_failed detail="), std::string::npos) << text;
  EXPECT_EQ(text.find("code=load_module_failed path="), std::string::npos);
}

TEST_F(Vst3LoadTest, InvalidRateOrBlockIsRefused) {
  for (auto [rate, block] : {std::pair{0, 64}, std::pair{48000, 0}}) {
    LogCapture log;
    EXPECT_THROW(make(rate, block), std::runtime_error);
    EXPECT_NE(log.Finish().find("code=invalid_init_args"), std::string::npos);
  }
}

// A plug-in that left its slot (an eject the history keeps) outlives the slot, which went with
// its track: an editor request from another thread then finds no slot rather than the freed one.
TEST_F(Vst3LoadTest, EditorRequestsAfterTheSlotIsGoneFindNoSlot) {
  auto holder = std::make_unique<PluginFactory>();
  holder->adoptPlugin(std::make_shared<Vst3Plugin>(holder.get(), bundle_.path(), EditorHostRecord{}, 48000, 64));
  std::shared_ptr<IPlugin> kept = holder->takePlugin();
  holder.reset();
  std::thread([&] {
    kept->UpdateWindowSize(300, 200);
    kept->Show();
  }).join();
  EXPECT_EQ(kept->getOwner(), nullptr);
  EXPECT_FALSE(kept->isEditorShown());
}

using Vst3TeardownTest = Vst3Fixture;

TEST_F(Vst3TeardownTest, CleanupStopsDeactivatesTerminatesOnce) {
  auto p = make();
  const int setProcessingBefore = c().setProcessingCalls;
  p->cleanup();
  EXPECT_FALSE(p->isLoaded());
  EXPECT_EQ(c().lastSetProcessing, 0);
  EXPECT_EQ(c().setProcessingCalls, setProcessingBefore + 1);
  EXPECT_EQ(c().lastSetActive, 0);
  EXPECT_EQ(c().terminated.load(), 1);
  const int setActiveCalls = c().setActiveCalls;
  p->cleanup();  // the second call does nothing
  EXPECT_EQ(c().setActiveCalls, setActiveCalls);
  StereoBlock block(64);
  EXPECT_EQ(p->processChunk(block.in(), 2, 2, 64), nullptr);
  EXPECT_EQ(c().callsAfterTerminate.load(), 0);
}

TEST_F(Vst3TeardownTest, InstrumentGetsOneSilentProcessBeforeItStops) {
  c().inputChannels = 0;  // event input and main output only: an instrument
  auto p = make();
  ASSERT_TRUE(p->isInstrument());
  const int calls = c().processCalls.load();
  LogCapture log;
  p->cleanup();
  EXPECT_EQ(c().processCalls.load(), calls + 1);
  EXPECT_EQ(c().lastContextState & vst3::ProcessContext::kPlaying, vst3::ProcessContext::kPlaying);
  EXPECT_EQ(c().lastSetProcessing, 0);
  EXPECT_NE(log.Finish().find("[VST3][WARMUP] silent process ok reason=cleanup-before-stop"),
            std::string::npos);
}

TEST_F(Vst3TeardownTest, MassivePluginIsLeftRunningWithElevenLines) {
  const std::string path = TestBundle::CopyTo(dir_.path(), "Massive X");
  TestBundle copy(path);
  auto p = make(48000, 64, path);
  const int setProcessing = copy.control().setProcessingCalls;
  const int setActive = copy.control().setActiveCalls;
  LogCapture log;
  p->cleanup();
  EXPECT_EQ(copy.control().setProcessingCalls, setProcessing);
  EXPECT_EQ(copy.control().setActiveCalls, setActive);
  EXPECT_EQ(copy.control().terminated.load(), 0);
  const std::string text = log.Finish();
  const size_t begin = text.find("[VST3][TEARDOWN] begin path=");
  const size_t end = text.find("[VST3][TEARDOWN] end path=");
  ASSERT_NE(begin, std::string::npos) << text;
  ASSERT_NE(end, std::string::npos) << text;
  int lines = 0;
  for (size_t at = text.find("[VST3][TEARDOWN]", begin); at != std::string::npos && at <= end;
       at = text.find("[VST3][TEARDOWN]", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 11) << text;
}

}  // namespace
}  // namespace tw::test
