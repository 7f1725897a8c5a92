// The VST2 host against the fake plug-in: load and its failures, the host callbacks, parameters
// both ways, processing with MIDI and transport, and the guarded teardown.
#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin_hosts/vst3/vst3_edit_hooks.h"
#include "plugin_hosts/vst2/vst2_test_fixture.h"

namespace tw::test {
namespace {

using namespace vst2;

using Vst2PluginTest = Vst2Fixture;

// Drives the VST2 host with a fake plug-in and checks both sides of the conversation. Through
// fake_.c() a test sets flags, channel counts, delays and faults, then reads back the opcodes,
// events and time records that the plug-in saw. fake_.callHost goes the other way and stands for
// the plug-in calling its host. What loading reads, such as flags and counts, has to be stored
// before make(). Work that the host posts to the UI thread runs when the test calls drain().
TEST_F(Vst2PluginTest, LoadOpensThePlugInInOrderAndReadsItsRecord) {
  auto p = make(48000, 256);
  ASSERT_TRUE(p->isLoaded());
  // Rate, block size and precision come after effOpen but before effMainsChanged, since a VST2
  // plug-in is set up while it is switched off and may allocate for those values when switched on.
  const std::vector<int32_t> expected = {effOpen,         effSetSampleRate, effSetBlockSize,
                                         effSetProcessPrecision, effMainsChanged, effStartProcess,
                                         effGetEffectName};
  // The count is compared first, so an extra opcode at the end fails too, and the loop below stays
  // within what was logged.
  ASSERT_EQ(fake_.c().opcodeCount.load(), static_cast<int32_t>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(fake_.c().opcodeLog[i].load(), expected[i]) << i;
  EXPECT_EQ(fake_.c().lastSampleRate.load(), 48000.0f);
  EXPECT_EQ(fake_.c().lastBlockSize.load(), 256);
  EXPECT_EQ(p->getName(), "TwFakeGain");
  EXPECT_EQ(p->getPluginType(), PluginType::VST2);
  EXPECT_TRUE(p->isLegacyVst2());
  EXPECT_TRUE(p->isEffect());
  EXPECT_FALSE(p->isInstrument());
  // Holds straight after loading, without any call that starts the transport.
  EXPECT_TRUE(p->isTransportPlaying());
  EXPECT_EQ(p->getNumInputs(), 2);
  EXPECT_EQ(p->getMainOutputChannelCount(), 2);
  EXPECT_EQ(p->parameterCount(), 4);
  EXPECT_EQ(p->snapshotValue(3), 0.5f);
  EXPECT_EQ(p->pluginDirectory(), std::filesystem::path(FakeVst2::path()).parent_path().string() + "/");
  EXPECT_EQ(p->getPath(), FakeVst2::path());
}

TEST_F(Vst2PluginTest, AnInstrumentIsClassifiedByItsSynthFlag) {
  // The two flags are 0x100 and 0x10, which together give the 0x110 expected in the log line.
  fake_.c().flags.store(effFlagsIsSynth | effFlagsCanReplacing);
  LogCapture log;
  auto p = make();
  EXPECT_TRUE(p->isInstrument());
  EXPECT_FALSE(p->isEffect());
  p.reset();
  EXPECT_NE(log.Finish().find("[VST2] classify: flags=0x110 => isVSTi=1 isFx=0"), std::string::npos);
}

// Loading fails in two ways. A module that cannot be opened or has no entry point leaves an object
// that is not loaded and a logged code; one whose entry point gives no usable effect makes the
// constructor throw.
TEST_F(Vst2PluginTest, ModulesThatCannotBeLoadedOrAreNoPlugInFailCleanly) {
  const std::string missing = (dir_.path() / "Missing.so").string();
  // A shared object without any of the entry points: the VST3 test bundle's module.
  const std::filesystem::path bundle(Vst3TestBundleDir());
  const std::string noEntry = (bundle / "Contents" / "x86_64-linux" / "TwTestGain.so").string();
  struct Case {
    std::string path;
    const char* logged;  // empty: creation throws "Not a VST plugin"
  };
  const Case cases[] = {
      {missing, "code=load_module_failed"},
      {noEntry, "code=entry_point_missing"},
      {FakeVst2::CopyTo(dir_.path(), "NoMagic"), ""},
      {FakeVst2::CopyTo(dir_.path(), "NoEffect"), ""},
  };
  for (const Case& cs : cases) {
    LogCapture log;
    if (*cs.logged) {
      Vst2Plugin p(nullptr, cs.path, EditorHostRecord{}, 44100, 64, 0);
      EXPECT_FALSE(p.isLoaded()) << cs.path;
      // With no effect behind it, the dispatcher answers 0 instead of calling through.
      EXPECT_EQ(p.dispatcher(effEditIdle, 0, 0, nullptr, 0.0f), 0);
    } else {
      // When a constructor throws, the object's destructor does not run, so the module has to be
      // released inside the constructor. The dlopen below checks this: with RTLD_NOLOAD it returns
      // a handle only if the module is still loaded.
      try {
        Vst2Plugin p(nullptr, cs.path, EditorHostRecord{}, 44100, 64, 0);
        ADD_FAILURE() << "created from " << cs.path;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Not a VST plugin");
      }
      // The module was released before the error left the constructor.
      EXPECT_EQ(dlopen(cs.path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << cs.path;
    }
    const std::string text = log.Finish();
    if (*cs.logged) {
      EXPECT_NE(text.find("[DIAG] PluginError name=" + cs.path + " " + cs.logged), std::string::npos) << text;
    }
  }
}

TEST_F(Vst2PluginTest, TheHostCallbackAnswersEachOpcode) {
  // Rate and block size are given here so that the table can expect the same two numbers back from
  // the callback.
  auto p = make(44100, 128);
  char text[64];
  struct Case {
    int32_t opcode;
    int32_t index;
    const char* canDo;
    VstIntPtr answer;
  };
  // The canDo strings are matched exactly: "sizeWindow" gets 1, while "sizewindow", an empty
  // string and a null pointer get 0. An opcode the host does not know, such as 9999, gets 0 as
  // well.
  const Case cases[] = {
      {audioMasterVersion, 0, nullptr, 2400},
      {audioMasterCurrentId, 0, nullptr, 0x54774661},
      {audioMasterIdle, 0, nullptr, 0},
      {audioMasterGetSampleRate, 0, nullptr, 44100},
      {audioMasterGetBlockSize, 0, nullptr, 128},
      {audioMasterGetCurrentProcessLevel, 0, nullptr, 0},
      {audioMasterGetAutomationState, 0, nullptr, 1},
      {audioMasterGetVendorVersion, 0, nullptr, 1},
      {audioMasterGetLanguage, 0, nullptr, 1},
      {audioMasterProcessEvents, 0, nullptr, 0},
      {9999, 0, nullptr, 0},
      {audioMasterCanDo, 0, "sendVstEvents", 1},
      {audioMasterCanDo, 0, "sendVstMidiEvent", 1},
      {audioMasterCanDo, 0, "receiveVstEvents", 1},
      {audioMasterCanDo, 0, "receiveVstMidiEvent", 1},
      {audioMasterCanDo, 0, "supplyIdle", 1},
      {audioMasterCanDo, 0, "sizeWindow", 1},
      {audioMasterCanDo, 0, "openFileSelector", 0},
      {audioMasterCanDo, 0, "sizewindow", 0},
      {audioMasterCanDo, 0, "", 0},
      {audioMasterCanDo, 0, nullptr, 0},
  };
  for (const Case& cs : cases) {
    EXPECT_EQ(fake_.callHost(cs.opcode, cs.index, 0, const_cast<char*>(cs.canDo)), cs.answer)
        << cs.opcode << " " << (cs.canDo ? cs.canDo : "(null)");
  }
  EXPECT_EQ(fake_.callHost(audioMasterGetVendorString, 0, 0, text), 1);
  EXPECT_STREQ(text, "TEST_VENDOR");
  EXPECT_EQ(fake_.callHost(audioMasterGetProductString, 0, 0, text), 1);
  EXPECT_STREQ(text, "TEST_PRODUCT");
  EXPECT_EQ(fake_.callHost(audioMasterGetVendorString), 1);  // no buffer: nothing copied
  // The directory comes back as a pointer carried in the integer answer, hence the cast before it
  // can be compared as text.
  const auto* dir = reinterpret_cast<const char*>(fake_.callHost(audioMasterGetDirectory));
  EXPECT_EQ(std::string(dir), p->pluginDirectory());
  // No owner holds the plug-in, so a resize has nowhere to go.
  EXPECT_EQ(fake_.callHost(audioMasterSizeWindow, 640, 480), 0);
}

TEST_F(Vst2PluginTest, ThePlugInStillInsideItsEntryPointGetsTheDefaultAnswers) {
  char text[64];
  struct Case {
    int32_t opcode;
    void* ptr;
    VstIntPtr answer;
    const char* copied;
  };
  char supplyIdle[] = "supplyIdle";
  char sizeWindow[] = "sizeWindow";
  // Answers that need no plug-in object stay as they are, such as the version. Those that depend
  // on one fall back: the sample rate is 0, and sizeWindow, which a loaded plug-in is told is
  // supported, is refused.
  const Case cases[] = {
      {audioMasterVersion, nullptr, 2400, nullptr},
      {audioMasterGetVendorString, text, 1, "DefaultVendor"},
      {audioMasterGetProductString, text, 1, "DefaultProduct"},
      {audioMasterCanDo, supplyIdle, 1, nullptr},
      {audioMasterCanDo, sizeWindow, 0, nullptr},
      {audioMasterGetSampleRate, nullptr, 0, nullptr},
  };
  // While its entry point runs, a plug-in may call the host with a null effect or with one that
  // the host has not yet tied to an object. The zeroed record stands for the second case, and both
  // have to get the same answers.
  AEffect unbound{};
  for (const Case& cs : cases) {
    for (AEffect* effect : {static_cast<AEffect*>(nullptr), &unbound}) {
      // Cleared on each pass, so that a name copied by an earlier call cannot satisfy the check
      // below.
      text[0] = '\0';
      EXPECT_EQ(Vst2Plugin::VstHostCallbackEntry(effect, cs.opcode, 0, 0, cs.ptr, 0.0f), cs.answer) << cs.opcode;
      if (cs.copied) {
        EXPECT_STREQ(text, cs.copied);
      }
    }
  }
}

// Records what the automation path asks of the layers above the plug-ins.
class Vst2AutomationTest : public Vst2Fixture {
 protected:
  // VST2 automation reports through the same hooks as VST3 edits. The lambdas read and write the
  // fixture's members, so a test can change pendingLoads_ between two callbacks and see the effect
  // at once.
  void SetUp() override {
    Vst2Fixture::SetUp();
    Vst3EditHooks hooks;
    hooks.pendingPluginLoadCount = [this] { return pendingLoads_; };
    hooks.markSongEdited = [this] { ++bumps_; };
    hooks.postParameterEdit = [this](const Vst3ParameterEditPost& post) {
      posts_.push_back(post);
      return true;
    };
    SetVst3EditHooks(std::move(hooks));
  }
  void TearDown() override {
    // The hooks hold a pointer to this fixture, so they are emptied before it goes away.
    SetVst3EditHooks({});
    Vst2Fixture::TearDown();
  }
  uint32_t pendingLoads_ = 0;
  int bumps_ = 0;
  std::vector<Vst3ParameterEditPost> posts_;
};

// Parameters start at 0.5. The first call moves parameter 1 from 0.5 to 0.8 and posts an edit, the
// second repeats 0.8 and posts none, and the third moves parameter 2 to 1.5, clamped to 1, and
// posts again: two posts from three calls.
TEST_F(Vst2AutomationTest, APlugInChangePostsOneContinuousEditPerNewValue) {
  auto p = make();
  // A stamp set by hand shows that the post carries the plug-in's own session generation.
  p->sessionGenerationStamp.store(9);
  fake_.callHost(audioMasterAutomate, 1, 0, nullptr, 0.8f);
  fake_.callHost(audioMasterAutomate, 1, 0, nullptr, 0.8f);  // same value: no second edit
  fake_.callHost(audioMasterAutomate, 2, 0, nullptr, 1.5f);  // clamped to 1
  ASSERT_EQ(posts_.size(), 2u);
  EXPECT_EQ(posts_[0].plugin, p.get());
  EXPECT_EQ(posts_[0].sessionGeneration, 9u);
  EXPECT_EQ(posts_[0].parameterId, 1u);
  EXPECT_FLOAT_EQ(posts_[0].beginValue, 0.5);
  EXPECT_FLOAT_EQ(posts_[0].endValue, 0.8);
  EXPECT_TRUE(posts_[0].continuous);
  EXPECT_FLOAT_EQ(posts_[1].endValue, 1.0);
  EXPECT_EQ(p->snapshotValue(2), 1.0f);
  // The song is marked as edited for the repeated value too, so this count is one more than the
  // number of posts.
  EXPECT_EQ(bumps_, 3);
}

TEST_F(Vst2AutomationTest, IgnoredChangesPostNothing) {
  auto p = make();
  struct Case {
    const char* what;
    int32_t index;
    float value;
    uint32_t pendingLoads;
    int bumps;
  };
  // The bump column shows the order of the checks. A bad index or value is turned away after the
  // song has been marked, so it counts 1, whereas pending plug-in loads stop the callback before
  // that and count 0. With four parameters the valid indexes are 0 to 3.
  const Case cases[] = {
      {"index below range", -1, 0.3f, 0, 1},
      {"index past range", 4, 0.3f, 0, 1},
      {"not finite", 0, std::nanf(""), 0, 1},
      {"infinite", 0, INFINITY, 0, 1},
      {"while plug-ins load", 0, 0.3f, 2, 0},
  };
  for (const Case& cs : cases) {
    posts_.clear();
    bumps_ = 0;
    pendingLoads_ = cs.pendingLoads;
    fake_.callHost(audioMasterAutomate, cs.index, 0, nullptr, cs.value);
    EXPECT_TRUE(posts_.empty()) << cs.what;
    EXPECT_EQ(bumps_, cs.bumps) << cs.what;
  }
  // None of the refused values reached the snapshot, which still holds the starting value.
  EXPECT_EQ(p->snapshotValue(0), 0.5f);
}

TEST_F(Vst2AutomationTest, TheHostsOwnParameterChangeIsNotRecordedAsAnEdit) {
  // The echo brings back a value the host has just set. Unless it is told apart from a change made
  // in the plug-in, each host change would be recorded a second time as an edit.
  auto p = make();
  // The fake echoes every host change through audioMasterAutomate.
  EXPECT_TRUE(p->setParameter(0, 0.25));
  EXPECT_TRUE(posts_.empty());
  EXPECT_EQ(p->snapshotValue(0), 0.25f);
  EXPECT_EQ(fake_.c().parameterSets.load(), 1);
  EXPECT_TRUE(p->setParameter(1, 7.0));  // clamped
  EXPECT_EQ(p->snapshotValue(1), 1.0f);
  struct Case {
    uint32_t index;
    double value;
  };
  // Index 4 is one past the last of the four parameters. A value out of range is clamped, but NaN
  // has no nearest valid value and is refused.
  for (const Case& cs : {Case{4, 0.5}, Case{0, std::nan("")}}) {
    EXPECT_FALSE(p->setParameter(cs.index, cs.value)) << cs.index;
  }
  // Starts as true, so the false expected below has to come from the call itself.
  bool offUiThread = true;
  OnCoreThread([&] { offUiThread = p->setParameter(0, 0.75); });
  EXPECT_FALSE(offUiThread);
  EXPECT_EQ(p->snapshotValue(0), 0.25f);
}

TEST_F(Vst2AutomationTest, APlugInWithTooManyParametersHasNoSnapshot) {
  // With this many parameters the host reports none at all instead of a shortened list. Index 0 is
  // then out of range in both directions: setParameter refuses it, and a change from the plug-in
  // marks the song but posts no edit.
  fake_.c().numParams.store(8193);
  auto p = make();
  EXPECT_EQ(p->parameterCount(), 0);
  EXPECT_FALSE(p->setParameter(0, 0.5));
  fake_.callHost(audioMasterAutomate, 0, 0, nullptr, 0.9f);
  EXPECT_TRUE(posts_.empty());
  EXPECT_EQ(bumps_, 1);
}

TEST_F(Vst2PluginTest, BlocksThatCannotBeProcessedPassTheirInputThrough) {
  struct Case {
    const char* what;
    int32_t pluginInputs;
    int channels;
    int frames;
    bool nullInputs;
    bool busy;
  };
  // Each row breaks one condition for running an effect. The row with null inputs passes through
  // because this plug-in is an effect with inputs; the next test shows an instrument running on
  // the same kind of block.
  const Case cases[] = {
      {"plug-in without outputs", 2, 2, 64, false, false},
      {"block longer than prepared", 2, 2, 65, false, false},
      {"no frames", 2, 2, 0, false, false},
      {"no channels", 2, 0, 64, false, false},
      {"every input null", 2, 2, 64, true, false},
      {"editor or teardown busy", 2, 2, 64, false, true},
  };
  for (const Case& cs : cases) {
    fake_.c().numInputs.store(cs.pluginInputs);
    // The case without outputs is picked by its label, so the text here and in the table has to
    // change together.
    fake_.c().numOutputs.store(std::strcmp(cs.what, "plug-in without outputs") == 0 ? 0 : 2);
    auto p = make(48000, 64);
    // Holds 65 frames, one more than the 64 prepared, so the overlong case has real samples behind
    // it.
    Block block(2, 65);
    if (cs.nullInputs) block.pointers.assign(2, nullptr);
    Vst2PluginTestAccess::busy(*p).store(cs.busy);
    fake_.c().processCalls.store(0);
    // Passing through means returning the caller's own pointer array, so comparing addresses is
    // enough, with no look at the samples.
    EXPECT_EQ(p->processChunk(block.in(), cs.channels, 2, cs.frames), block.in()) << cs.what;
    EXPECT_EQ(fake_.c().processCalls.load(), 0) << cs.what;
    // Cleared before p goes out of scope, so that the teardown at the end of the round finds the
    // flag free.
    Vst2PluginTestAccess::busy(*p).store(false);
  }
  auto p = make();
  EXPECT_EQ(p->processChunk(nullptr, 2, 2, 64), nullptr);
}

// An instrument makes its sound from its events: it runs on silent inputs of its own count
// (none for most), whatever the caller has to give.
TEST_F(Vst2PluginTest, APlugInWithOutputsRunsWithItsEventsWhetherOrNotItHasInputs) {
  struct Case {
    const char* what;
    int32_t pluginInputs;
    bool synth;
    bool nullInputs;
    int channels;
  };
  // Either reason is enough to run without input: the synth flag, even when the plug-in has inputs
  // that were given null, or having no inputs at all, even without that flag.
  const Case cases[] = {
      {"instrument without inputs", 0, true, false, 2},
      {"instrument without inputs given no channels", 0, true, false, 0},
      {"instrument with inputs given none", 2, true, true, 2},
      {"generator without inputs", 0, false, false, 2},
  };
  for (const Case& cs : cases) {
    fake_.c().numInputs.store(cs.pluginInputs);
    fake_.c().flags.store(effFlagsCanReplacing | (cs.synth ? effFlagsIsSynth : 0));
    auto p = make(48000, 64);
    Block block(2, 64);
    if (cs.nullInputs) block.pointers.assign(2, nullptr);
    fake_.c().processCalls.store(0);
    fake_.c().midiEventsReceived.store(0);
    // Sent before the block, so it has to be delivered with that block. A note-on for channel 0
    // has the status byte 0x90 checked below.
    p->sendNoteEvent(0, 60, true, 100.0f, 3);
    float** out = p->processChunk(block.in(), cs.channels, 2, 64);
    ASSERT_NE(out, nullptr) << cs.what;
    ASSERT_NE(out, block.in()) << cs.what;
    EXPECT_EQ(fake_.c().processCalls.load(), 1) << cs.what;
    EXPECT_EQ(fake_.c().midiEventsReceived.load(), 1) << cs.what;
    EXPECT_EQ(fake_.c().lastMidiStatus.load(), 0x90) << cs.what;
    EXPECT_EQ(out[1][63], 0.0f) << cs.what;  // silence in: the fake's gain gives silence out
  }
}

TEST_F(Vst2PluginTest, ProcessingFeedsEveryPlugInInputAndReturnsItsOutputs) {
  auto p = make(48000, 64);
  ASSERT_TRUE(p->setParameter(0, 1.0));  // gain 2
  struct Case {
    const char* what;
    int channels;
    bool secondNull;
    float left, right;  // expected outputs for inputs 1 and 3
  };
  // With a gain of 2, inputs 1 and 3 become 2 and 6. A single source channel is fed to both inputs
  // and gives 2 and 2, and a missing second input counts as silence and gives 0.
  const Case cases[] = {
      {"stereo", 2, false, 2.0f, 6.0f},
      {"mono source feeds both inputs", 1, false, 2.0f, 2.0f},
      {"a null second input reads silence", 2, true, 2.0f, 0.0f},
  };
  for (const Case& cs : cases) {
    Block block(2, 64);
    // The second channel gets its own value, so swapped or doubled channels show up in the
    // outputs.
    std::fill(block.data[1].begin(), block.data[1].end(), 3.0f);
    if (cs.secondNull) block.pointers[1] = nullptr;
    // Processes 48 of the 64 frames, which makes index 47 the last one written.
    float** out = p->processChunk(block.in(), cs.channels, 2, 48);
    ASSERT_NE(out, block.in()) << cs.what;
    EXPECT_EQ(out[0][47], cs.left) << cs.what;
    EXPECT_EQ(out[1][0], cs.right) << cs.what;
    EXPECT_EQ(block.data[0][0], 1.0f) << cs.what;  // inputs untouched
  }
}

TEST_F(Vst2PluginTest, TheTimeRecordFollowsTheProcessedFramesAndTheTransport) {
  fake_.c().askTimeInProcess.store(true);
  auto p = make(48000, 64);
  p->setTempo(120.0);
  Block block(2, 64);
  p->processChunk(block.in(), 2, 2, 64);
  // The plug-in sees the position at the start of the block: 0, then 64. The host's own counter
  // moves on after each block, so it stands at 128 once two are done.
  EXPECT_EQ(fake_.c().lastTimeSamplePos.load(), 0.0);
  EXPECT_EQ(fake_.c().lastTimeFlags.load(), 0x2600 | kVstTransportPlaying | kVstTransportChanged);
  p->processChunk(block.in(), 2, 2, 64);
  EXPECT_EQ(fake_.c().lastTimeSamplePos.load(), 64.0);
  // At 120 beats per minute and 48000 Hz a beat lasts 24000 samples, so 64 samples are 64/24000 of
  // a beat, about 0.00267.
  EXPECT_DOUBLE_EQ(fake_.c().lastTimePpq.load(), 64.0 / 24000.0);
  // The changed flag lasts for one block: it is set in the first block and in the one after
  // transportStop, but not here in between.
  EXPECT_EQ(fake_.c().lastTimeFlags.load(), 0x2600 | kVstTransportPlaying);
  EXPECT_EQ(p->getSamplePosition(), 128);
  p->transportStop();
  p->processChunk(block.in(), 2, 2, 64);
  EXPECT_EQ(fake_.c().lastTimeFlags.load(), 0x2600 | kVstTransportChanged);
  // Starting again at a tempo also rewinds the position to 0 and sets the transport playing.
  p->transportPlayAtTempo(90.0);
  EXPECT_EQ(p->getSamplePosition(), 0);
  EXPECT_EQ(p->getTempo(), 90.0);
  EXPECT_TRUE(p->isTransportPlaying());
}

TEST_F(Vst2PluginTest, MidiEventsReachThePlugInWithTheNextBlock) {
  auto p = make();
  Block block(2, 64);
  struct Case {
    const char* what;
    std::function<void()> send;
    int status, data1, data2, delta;
  };
  // The velocity 100.9 is cut to 100, not rounded. Channel 17 keeps its low four bits and becomes
  // 1, giving 0xB1; controller 135 and value 200 keep their low seven bits and become 7 and 72.
  const Case cases[] = {
      {"note on", [&] { p->sendNoteEvent(1, 60, true, 100.9f, 5); }, 0x91, 60, 100, 5},
      {"note off", [&] { p->sendNoteEvent(0, 61, false, 0.0f, 0); }, 0x80, 61, 0, 0},
      {"controller masked", [&] { p->sendControlChange(17, 135, 200, 3); }, 0xB1, 7, 72, 3},
  };
  for (const Case& cs : cases) {
    fake_.c().midiEventsReceived.store(0);
    cs.send();
    // Sending only queues the event; the plug-in receives it with the next processed block.
    EXPECT_EQ(fake_.c().midiEventsReceived.load(), 0) << cs.what;
    p->processChunk(block.in(), 2, 2, 64);
    EXPECT_EQ(fake_.c().midiEventsReceived.load(), 1) << cs.what;
    EXPECT_EQ(fake_.c().lastMidiStatus.load(), cs.status) << cs.what;
    EXPECT_EQ(fake_.c().lastMidiData1.load(), cs.data1) << cs.what;
    EXPECT_EQ(fake_.c().lastMidiData2.load(), cs.data2) << cs.what;
    EXPECT_EQ(fake_.c().lastMidiDelta.load(), cs.delta) << cs.what;
  }
  // A hundred events in one block.
  fake_.c().midiEventsReceived.store(0);
  // The offsets stay within 0 to 63, inside the 64 frames of the block. Note numbers rise with i,
  // so finding 99 as the last one received shows that the order was kept.
  for (int i = 0; i < 100; ++i) p->sendNoteEvent(0, i, true, 64.0f, i % 64);
  p->processChunk(block.in(), 2, 2, 64);
  EXPECT_EQ(fake_.c().midiEventsReceived.load(), 100);
  EXPECT_EQ(fake_.c().lastMidiData1.load(), 99);
}

TEST_F(Vst2PluginTest, AllNotesOffReleasesHeldNotesAndSilencesEveryChannelAtOnce) {
  auto p = make();
  p->queueMidiEvent(2, 64, 90, 0, 0);
  p->queueMidiEvent(3, 67, 90, 0, 0);
  p->sendAllNotesOff();
  // Two note-offs and two controllers on each of the 16 channels, without waiting for a block.
  EXPECT_EQ(fake_.c().midiEventsReceived.load(), 2 + 32);
  // The last message is a controller on channel 15, the highest of the 16, with number 120, which
  // MIDI defines as all sound off.
  EXPECT_EQ(fake_.c().lastMidiStatus.load(), 0xBF);
  EXPECT_EQ(fake_.c().lastMidiData1.load(), 120);
  fake_.c().midiEventsReceived.store(0);
  p->sendAllNotesOff();  // the held notes were released and forgotten
  EXPECT_EQ(fake_.c().midiEventsReceived.load(), 32);
}

// The block's event lists hold what a full release needs from load on: an all-notes-off with
// more held notes than that, or a block with more notes, hands over what fits, drops the rest,
// and counts and logs it; the lists never grow.
TEST_F(Vst2PluginTest, EventsBeyondWhatABlockCarriesAreDroppedAndCountedNotAllocated) {
  auto p = make();
  constexpr int kRoom = static_cast<int>(Vst2Plugin::kMaxBlockEvents);
  // Taken before any event is sent and compared again after each case. A larger value later would
  // mean that a list had been allocated anew while events were being handled.
  const size_t pendingRoom = Vst2PluginTestAccess::pendingEventRoom(*p);
  const size_t processingRoom = Vst2PluginTestAccess::processingEventRoom(*p);
  const size_t blockBytes = Vst2PluginTestAccess::eventBlockBytes(*p);
  EXPECT_GE(pendingRoom, Vst2Plugin::kMaxBlockEvents);
  EXPECT_GE(processingRoom, Vst2Plugin::kMaxBlockEvents);
  struct Case {
    const char* what;
    std::function<void()> send;
    int sent;
  };
  Block block(2, 64);
  // The 3000 notes fall on just 128 different pairs of channel and note, so the expected total
  // relies on each queued note-on being held separately. The 32 added to them are two controllers
  // on each of 16 channels.
  const Case cases[] = {
      {"all-notes-off with 3000 held notes",
       [&] {
         for (int i = 0; i < 3000; ++i) p->queueMidiEvent(i % 16, i % 128, 90, 0, 0);
         p->sendAllNotesOff();
       },
       3000 + 32},
      {"a block with 2100 notes",
       [&] {
         for (int i = 0; i < 2100; ++i) p->sendNoteEvent(i % 16, i % 128, true, 90.0f, 0);
         p->processChunk(block.in(), 2, 2, 64);
       },
       2100},
  };
  int64_t dropped = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    fake_.c().midiEventsReceived.store(0);
    LogCapture log;
    cs.send();
    // The plug-in's drop count is not reset between the cases, so the expected total adds up,
    // while the log line gives the number for this case as well as the total.
    dropped += cs.sent - kRoom;
    EXPECT_EQ(fake_.c().midiEventsReceived.load(), kRoom);
    EXPECT_EQ(p->droppedEventCount(), dropped);
    EXPECT_NE(log.Finish().find("[DIAG] PluginEventsDropped scope=vst2 dropped=" + std::to_string(cs.sent - kRoom) +
                                " total=" + std::to_string(dropped) + " capacity=" + std::to_string(kRoom)),
              std::string::npos);
    // Neither the ring of sent events nor the block's list grows.
    EXPECT_EQ(Vst2PluginTestAccess::pendingEventRoom(*p), pendingRoom);
    EXPECT_EQ(Vst2PluginTestAccess::processingEventRoom(*p), processingRoom);
    EXPECT_EQ(Vst2PluginTestAccess::eventBlockBytes(*p), blockBytes);
  }
}

TEST_F(Vst2PluginTest, AFullBlockOfEventsTakesNoPageFaultOnTheBlockThread) {
  auto p = make();
  // Reads the faults of the calling thread alone, so other threads in the process cannot disturb
  // the count. Minor faults are those the kernel settles without reading from disk, as on the
  // first touch of fresh memory.
  auto minorFaults = [] {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_minflt;
  };
  Block block(2, 64);
  // One event first, so that the block path's code and stack are in place.
  p->sendNoteEvent(0, 60, true, 90.0f, 0);
  p->processChunk(block.in(), 2, 2, 64);
  const int room = static_cast<int>(Vst2Plugin::kMaxBlockEvents);
  for (int i = 0; i < room; ++i) p->sendNoteEvent(i % 16, i % 128, true, 90.0f, 0);
  fake_.c().midiEventsReceived.store(0);
  // Read after the events have been queued, so that faults taken while sending are left out and
  // just the block lies between the two readings.
  const long before = minorFaults();
  p->processChunk(block.in(), 2, 2, 64);
  const long faults = minorFaults() - before;
  // Zero faults would prove little if the events had not arrived, so a full delivery is required
  // first.
  ASSERT_EQ(fake_.c().midiEventsReceived.load(), room);
  EXPECT_EQ(faults, 0) << "the block's list of events met pages the kernel had yet to map";
}

TEST_F(Vst2PluginTest, TeardownRunsOnceAndLeavesTheDispatcherAnsweringZero) {
  auto p = make();
  LogCapture log;
  // An answer of 0 from effClose brings the warning checked below, but the teardown still runs to
  // its end.
  fake_.c().effCloseResult.store(0);
  p->close();
  EXPECT_TRUE(fake_.c().closed.load());
  EXPECT_FALSE(p->isLoaded());
  EXPECT_FALSE(p->isTransportPlaying());
  const int32_t opcodesAfterClose = fake_.c().opcodeCount.load();
  // A second teardown sends no opcode: the count taken after close() has to stay the same.
  p->cleanup();  // the destructor's call does the same
  EXPECT_EQ(fake_.c().opcodeCount.load(), opcodesAfterClose);
  EXPECT_EQ(p->dispatcher(effEditIdle, 0, 0, nullptr, 0.0f), 0);
  EXPECT_EQ(p->dispatcher(effEditIdle, 0, 0, nullptr, 0.0f), 0);
  Block block(2, 64);
  EXPECT_EQ(p->processChunk(block.in(), 2, 2, 64), block.in());
  // Destroyed while the log is still being captured, so whatever the destructor does is covered by
  // the checks on the text.
  p.reset();
  const std::string text = log.Finish();
  EXPECT_NE(text.find("Warning: effClose returned 0. Plugin may not have cleaned up properly. path='" +
                      FakeVst2::path() + "'"),
            std::string::npos);
  // Counts the matches by resuming the search one character after the last hit. The dispatcher was
  // called twice after the close, yet the skip is logged once.
  size_t count = 0;
  for (size_t at = text.find("dispatcher skipped"); at != std::string::npos;
       at = text.find("dispatcher skipped", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(text.find("SEH fault"), std::string::npos);
  EXPECT_EQ(fake_.c().violations.load(), 0);
}

// A fault inside effClose is caught and logged, and the module is then deliberately left loaded.
// The fault is also kept apart from an effClose that returns 0, whose warning must not appear
// here.
TEST_F(Vst2PluginTest, AFaultInEffCloseIsSurvivedAndTheModuleStaysLoaded) {
  fake_.c().faultInEffClose.store(true);
  auto p = make();
  LogCapture log;
  p->cleanup();
  const std::string text = log.Finish();
  const std::string path = "path='" + FakeVst2::path() + "'";
  EXPECT_NE(text.find("[VST2][CLEANUP] SEH fault in effClose " + path), std::string::npos) << text;
  EXPECT_NE(text.find("[VST2][CLEANUP] Skipping FreeLibrary after effClose fault " + path),
            std::string::npos);
  EXPECT_EQ(text.find("effClose returned 0"), std::string::npos);
  // The fake faulted before it could record a close.
  EXPECT_FALSE(fake_.c().closed.load());
  // The process goes on, and the guard is ready for the next fault.
  fake_.c().faultInEffClose.store(false);
  auto second = make();
  EXPECT_TRUE(second->isLoaded());
}

// Records the resizes the editor manager is asked for.
class ResizeRecordingGui : public RecordingGuiManager {
 public:
  // Reports a window for any slot, so that a caller which asks first goes on to request the
  // resize.
  bool hasEditorWindow(PluginFactory*) override { return true; }
  void resizeEditorWindow(PluginFactory*, int width, int height) override {
    calls.push_back("resize " + std::to_string(width) + "x" + std::to_string(height));
  }
};

TEST_F(Vst2PluginTest, ASizeWindowRequestResizesTheSlotsEditorWindowOnTheUiThread) {
  ResizeRecordingGui gui;
  PluginGuiManager::install(&gui);
  PluginLibraryService::instance().setPluginDirectories(
      {std::filesystem::path(FakeVst2::path()).parent_path().string()});
  PluginFactory holder;
  holder.createPlugin(PluginType::VST2, FakeVst2::path(), 48000, 64, 0);
  // The state is done as soon as createPlugin returns, so the plug-in can be used below without
  // waiting.
  ASSERT_EQ(holder.loadState(), PluginFactory::kTokenDone);
  ASSERT_EQ(holder.getPlugin()->getPluginType(), PluginType::VST2);
  // Drops whatever creating the plug-in recorded, so that the comparison below sees the resize
  // alone.
  gui.calls.clear();
  intptr_t answer = 0;
  // The plug-in is told 1 at once, on its own thread, although the resize has only been posted;
  // the window manager is called when drain() runs it.
  OnCoreThread([&] { answer = fake_.callHost(audioMasterSizeWindow, 640, 480); });
  EXPECT_EQ(answer, 1);
  EXPECT_TRUE(gui.calls.empty());
  drain();
  EXPECT_EQ(gui.calls, std::vector<std::string>{"resize 640x480"});
  // The slot let go of the plug-in before the posted resize ran: nothing happens.
  gui.calls.clear();
  OnCoreThread([&] { fake_.callHost(audioMasterSizeWindow, 300, 200); });
  // Taken out between the post and the drain. Because kept holds the plug-in alive, the missing
  // resize is due to the broken tie to the slot and not to a destroyed plug-in.
  std::shared_ptr<IPlugin> kept = holder.takePlugin();
  drain();
  EXPECT_TRUE(gui.calls.empty());
  PluginGuiManager::install(&gui_);
  kept.reset();
}

// A plug-in that left its slot (an eject the history keeps) outlives the slot, which went with
// its track: its own size request then finds no slot rather than the freed one, and is refused.
TEST_F(Vst2PluginTest, ASizeWindowRequestAfterTheSlotIsGoneIsRefused) {
  ResizeRecordingGui gui;
  PluginGuiManager::install(&gui);
  PluginLibraryService::instance().setPluginDirectories(
      {std::filesystem::path(FakeVst2::path()).parent_path().string()});
  auto holder = std::make_unique<PluginFactory>();
  holder->createPlugin(PluginType::VST2, FakeVst2::path(), 48000, 64, 0);
  ASSERT_EQ(holder->loadState(), PluginFactory::kTokenDone);
  std::shared_ptr<IPlugin> kept = holder->takePlugin();
  // Frees the slot while the plug-in lives on through kept, so any address of the slot left in the
  // plug-in would now dangle.
  holder.reset();
  gui.calls.clear();
  // Starts at -1, so the 0 below has to come from the callback. The refusal is given at once,
  // unlike in the test before, where the request was accepted and then came to nothing.
  intptr_t answer = -1;
  OnCoreThread([&] { answer = fake_.callHost(audioMasterSizeWindow, 300, 200); });
  drain();
  EXPECT_EQ(answer, 0);
  EXPECT_TRUE(gui.calls.empty());
  EXPECT_EQ(kept->getOwner(), nullptr);
  PluginGuiManager::install(&gui_);
  kept.reset();
}

TEST_F(Vst2PluginTest, LatencyIsTheDelayThePluginStates) {
  // A delay of 0 is a real answer and has to stay distinct from the -1 reported once the plug-in
  // has been torn down.
  for (int32_t delay : {0, 256}) {
    fake_.c().initialDelay.store(delay);
    auto p = make();
    EXPECT_EQ(p->getLatencySamples(), delay);
    EXPECT_EQ(p->getReportedLatency(), delay);
    p->cleanup();
    EXPECT_EQ(p->getLatencySamples(), -1) << "torn down";
  }
}

}  // namespace
}  // namespace tw::test
