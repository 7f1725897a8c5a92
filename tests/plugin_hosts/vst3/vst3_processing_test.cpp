// The VST3 block path: pass-through cases, buffer modes, parameter changes, note events and
// MIDI controllers (also while a main-thread call holds the plug-in), the slot's start and
// stop, restarts the plug-in asks for (carried out on the UI thread), side-chain buses, latency
// and process failures.
#include <algorithm>
#include <functional>
#include <string>

#include "plugin_hosts/vst3/vst3_host_callbacks.h"
#include "plugin_hosts/vst3/vst3_test_fixture.h"

namespace tw::test {
namespace {

class Vst3ProcessTest : public Vst3Fixture {
 protected:
  void SetUp() override {
    Vst3Fixture::SetUp();
    p_ = make(48000, 64);
  }
  void TearDown() override {
    p_.reset();
    Vst3Fixture::TearDown();
  }
  float** run(StereoBlock& block, int frames = 64) {
    return p_->processChunk(block.in(), block.channels(), 2, frames);
  }
  // The component's setActive / setProcessing / process order so far ('A' 'a' 'P' 'p' 'X').
  std::string calls() { return std::string(c().runCallOrder, static_cast<size_t>(c().runCallCount.load())); }
  std::unique_ptr<Vst3Plugin> p_;
};

// True when no process call sits between a setProcessing(false) and the next setProcessing(true).
bool NoProcessWhileProcessingIsOff(const std::string& order) {
  bool on = false;
  for (char call : order) {
    if (call == 'P') on = true;
    if (call == 'p') on = false;
    if (call == 'X' && !on) return false;
  }
  return true;
}

TEST_F(Vst3ProcessTest, PassThroughWithoutCallingThePlugin) {
  StereoBlock block(65);
  // A block longer than the prepared size.
  int calls = c().processCalls.load();
  EXPECT_EQ(run(block, 65), block.in());
  EXPECT_EQ(c().processCalls.load(), calls);
  // Transport stopped, no events, processing off.
  p_->transportStop();
  p_->stopProcessing();
  calls = c().processCalls.load();
  EXPECT_EQ(run(block), block.in());
  EXPECT_EQ(c().processCalls.load(), calls);
}

TEST_F(Vst3ProcessTest, MissingInputChannelsTakeCopyMode) {
  struct Case {
    int sideChain;
    int inChannels;
    float secondChannel;  // what the plug-in's bus 0 channel 1 got
    float sideChainFirst;
  };
  const Case cases[] = {{0, 1, 3.0f, 0.0f}, {1, 2, 3.0f, 0.0f}};
  for (const Case& cs : cases) {
    p_.reset();
    bundle_.reset();
    c().sideChainInput = cs.sideChain;
    p_ = make(48000, 64);
    StereoBlock block(64, cs.inChannels, 3.0f);
    ASSERT_NE(p_->processChunk(block.in(), cs.inChannels, 2, 64), nullptr);
    EXPECT_NE(c().lastInputPointers[0], block.pointers[0]) << "copy mode";
    EXPECT_FLOAT_EQ(c().lastInputSecondChannelFirst, cs.secondChannel);
    EXPECT_FLOAT_EQ(c().lastSideChainFirstSample, cs.sideChainFirst);
  }
}

// The track's channels feed the main input bus only: a side-chain bus hears silence, whatever
// number of channels the track has.
TEST_F(Vst3ProcessTest, TheSideChainBusHearsSilenceAndTheMainBusTheTrack) {
  struct Case {
    const char* what;
    int mainChannels;
    int trackChannels;
    float mainFirst;       // bus 0 channel 0
    float mainSecond;      // bus 0 channel 1 (stereo main only)
  };
  const Case cases[] = {
      {"mono main on a stereo track", 1, 2, 1.0f, 0.0f},
      {"stereo main on four channels", 2, 4, 1.0f, 2.0f},
      {"stereo main on a stereo track", 2, 2, 1.0f, 2.0f},
      {"stereo main on a mono track", 2, 1, 1.0f, 1.0f},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    p_.reset();
    bundle_.reset();
    c().sideChainInput = 1;
    c().inputChannels = cs.mainChannels;
    p_ = make(48000, 64);
    StereoBlock block(64, cs.trackChannels);
    for (int ch = 0; ch < cs.trackChannels; ++ch) {
      std::fill(block.data[static_cast<size_t>(ch)].begin(), block.data[static_cast<size_t>(ch)].end(),
                static_cast<float>(ch + 1));
    }
    for (int round = 0; round < 2; ++round) {  // the aux buffers stay silent block after block
      ASSERT_NE(p_->processChunk(block.in(), cs.trackChannels, 2, 64), nullptr);
      EXPECT_EQ(c().lastProcessNumInputs, 2);
      EXPECT_FLOAT_EQ(c().lastSideChainPeak, 0.0f);
      ASSERT_NE(c().lastInputPointers[0], nullptr);
      EXPECT_FLOAT_EQ(c().lastInputPointers[0][0], cs.mainFirst);
      if (cs.mainChannels == 2) {
        EXPECT_FLOAT_EQ(c().lastInputSecondChannelFirst, cs.mainSecond);
      }
    }
  }
}

TEST_F(Vst3ProcessTest, ParameterChangesReachTheNextBlock) {
  StereoBlock block(64);
  // Nine changes of one parameter: 8 points, the last holding the ninth value.
  for (int i = 1; i <= 9; ++i) p_->pushParameterChange_(0, i / 10.0);
  ASSERT_NE(run(block), nullptr);
  EXPECT_EQ(c().lastParamPointCount, 8);
  EXPECT_DOUBLE_EQ(c().lastParamValue, 0.9);
  // 300 changes between two blocks: 256 in the ring, 44 dropped.
  for (int i = 0; i < 300; ++i) p_->pushParameterChange_(static_cast<uint32_t>(i % 60), 0.5);
  EXPECT_EQ(p_->droppedParameterChangeCount(), 44);
  ASSERT_NE(run(block), nullptr);
  EXPECT_EQ(c().lastParamQueueCount, 60);
  ASSERT_NE(run(block), nullptr);
  EXPECT_EQ(c().lastParamQueueCount, 0);
  // A 65th distinct parameter in one block is lost and counted.
  for (int i = 0; i < 65; ++i) p_->pushParameterChange_(static_cast<uint32_t>(100 + i), 0.1);
  ASSERT_NE(run(block), nullptr);
  EXPECT_EQ(c().lastParamQueueCount, 64);
  EXPECT_EQ(p_->droppedParameterChangeCount(), 45);
  // Values are clamped; setParameter refuses what is not finite.
  EXPECT_FALSE(p_->setParameter(0, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(p_->setParameter(0, 1.5));
  EXPECT_DOUBLE_EQ(c().controllerParam0, 1.0);
  ASSERT_NE(run(block), nullptr);
  EXPECT_DOUBLE_EQ(c().lastParamValue, 1.0);
}

TEST_F(Vst3ProcessTest, ParameterListsAreAlwaysGivenAndOutputsReachTheController) {
  const int given = c().processCalls.load();  // the silent block of construction
  EXPECT_EQ(c().inputParameterListsGiven, given);
  EXPECT_EQ(c().outputParameterListsGiven, given);
  StereoBlock block(64, 2, 0.75f);
  ASSERT_NE(run(block), nullptr);  // a block without changes
  EXPECT_EQ(c().inputParameterListsGiven, given + 1);
  EXPECT_EQ(c().lastParamQueueCount, 0);
  EXPECT_EQ(c().outputParameterListsGiven, given + 1);
  // The meter the processor wrote reaches the controller on the UI thread's idle call.
  EXPECT_DOUBLE_EQ(c().controllerParam1, 0.0);
  p_->OnEditorIdle();
  EXPECT_DOUBLE_EQ(c().controllerParam1, 0.75);
  StereoBlock quieter(64, 2, 0.25f);
  ASSERT_NE(run(quieter), nullptr);
  ASSERT_NE(run(quieter), nullptr);
  p_->OnEditorIdle();
  EXPECT_DOUBLE_EQ(c().controllerParam1, 0.25);
}

TEST_F(Vst3ProcessTest, ParameterChangesWaitWhileThePluginIsNotCalled) {
  StereoBlock block(64);
  p_->transportStop();
  p_->stopProcessing();
  p_->pushParameterChange_(0, 0.3);
  EXPECT_EQ(run(block), block.in());
  p_->startProcessing();
  ASSERT_NE(run(block), nullptr);
  EXPECT_DOUBLE_EQ(c().lastParamValue, 0.3);
}

TEST_F(Vst3ProcessTest, NoteEventsAreConvertedAndClamped) {
  StereoBlock block(64);
  struct Case {
    float velocity;
    float expected;
  };
  for (const Case& cs : {Case{100.0f, 100.0f / 127.0f}, Case{1.0f, 1.0f}, Case{0.5f, 0.5f}}) {
    p_->sendNoteEvent(2, 60, true, cs.velocity, 7);
    ASSERT_NE(run(block), nullptr);
    ASSERT_EQ(c().lastEventCount, 1);
    EXPECT_EQ(c().lastEvents[0].type, vst3::Event::kNoteOnEvent);
    EXPECT_FLOAT_EQ(c().lastEvents[0].velocity, cs.expected);
    EXPECT_EQ(c().lastEvents[0].sampleOffset, 7);
  }
}

// A controller is no input event in VST3: it becomes a change of the parameter the plug-in's
// MIDI mapping names for it (the bundle maps controller 7 on every channel to its gain), and
// one that is mapped to nothing is dropped.
TEST_F(Vst3ProcessTest, ControllersReachTheParameterTheirMappingNames) {
  StereoBlock block(64);
  struct Case {
    const char* name;
    int channel, controller, value;
    bool mapped;
    double expected;
  };
  const Case cases[] = {
      {"controller 7 at full", 3, 7, 127, true, 1.0},
      {"controller 7 halfway", 0, 7, 64, true, 64.0 / 127.0},
      {"a value above 127 is clamped", 15, 7, 200, true, 1.0},
      {"a value below 0 is clamped", 1, 7, -5, true, 0.0},
      {"controller 135 is controller 7, channel 17 channel 1", 17, 135, 127, true, 1.0},
      {"an unmapped controller", 0, 10, 100, false, 0.0},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    c().controllerParam0 = 0.5;
    p_->sendControlChange(cs.channel, cs.controller, cs.value, 5);
    ASSERT_NE(run(block), nullptr);
    EXPECT_EQ(c().lastEventCount, 0) << "no input event of an output-only type";
    EXPECT_EQ(c().lastParamQueueCount, cs.mapped ? 1 : 0);
    p_->OnEditorIdle();  // the controller learns the value on the UI thread
    if (cs.mapped) {
      EXPECT_DOUBLE_EQ(c().lastParamValue, cs.expected);
      EXPECT_DOUBLE_EQ(c().controllerParam0, cs.expected);
    } else {
      EXPECT_DOUBLE_EQ(c().controllerParam0, 0.5);
    }
  }

  // The plug-in maps another controller and says so: the mapping is read again.
  c().mappedController = 11;
  Vst3PluginTestAccess::handler(*p_)->restartComponent(vst3::kMidiCCAssignmentChanged);
  p_->sendControlChange(0, 7, 127, 0);
  ASSERT_NE(run(block), nullptr);
  EXPECT_EQ(c().lastParamQueueCount, 0);
  p_->sendControlChange(0, 11, 0, 0);
  ASSERT_NE(run(block), nullptr);
  EXPECT_EQ(c().lastParamQueueCount, 1);
  EXPECT_DOUBLE_EQ(c().lastParamValue, 0.0);

  // A controller without MIDI mapping drops every controller.
  p_.reset();
  bundle_.reset();
  c().noMidiMapping = 1;
  p_ = make(48000, 64);
  p_->sendControlChange(0, 7, 127, 0);
  ASSERT_NE(run(block), nullptr);
  EXPECT_EQ(c().lastEventCount, 0);
  EXPECT_EQ(c().lastParamQueueCount, 0);
}

TEST_F(Vst3ProcessTest, ReleasesDuringAMainThreadCallAreOwedAfterIt) {
  StereoBlock block(64);
  Vst3PluginTestAccess::setMainCall(*p_, true);
  p_->sendNoteEvent(0, 60, true, 1.0f, 0);  // lost
  for (int i = 0; i < 5; ++i) p_->sendNoteEvent(0, 61, false, 0.0f, 0);
  const int calls = c().processCalls.load();
  EXPECT_EQ(run(block), block.in());
  EXPECT_EQ(c().processCalls.load(), calls);
  Vst3PluginTestAccess::setMainCall(*p_, false);
  const int offsBefore = c().totalNoteOffs;
  const int onsBefore = c().totalNoteOns;
  ASSERT_NE(run(block), nullptr);
  EXPECT_EQ(c().totalNoteOffs - offsBefore, 4);
  EXPECT_EQ(c().totalNoteOns, onsBefore);
}

TEST_F(Vst3ProcessTest, OwedReleasesFlushSixtyFourPerBlockIntoFiftySlots) {
  StereoBlock block(64);
  // Key 100 sounds on every channel.
  for (int ch = 0; ch < 16; ++ch) p_->sendNoteEvent(ch, 100, true, 1.0f, 0);
  ASSERT_NE(run(block), nullptr);
  Vst3PluginTestAccess::setMainCall(*p_, true);
  // 16 all-notes-off and 100 note-offs (25 keys of channel 0, 4 each), fed 50 at a time: the
  // event list holds 50, and each blocked block turns the note-offs it holds into debt; the
  // all-notes-off wait as requests.
  std::vector<std::pair<int, int>> events;  // (controller 123 on channel, -1) or (-1, key)
  for (int ch = 0; ch < 16; ++ch) events.push_back({ch, -1});
  for (int key = 0; key < 25; ++key) {
    for (int i = 0; i < 4; ++i) events.push_back({-1, key});
  }
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].first >= 0) {
      p_->sendControlChange(events[i].first, 123, 0, 0);
    } else {
      p_->sendNoteEvent(0, events[i].second, false, 0.0f, 0);
    }
    if ((i + 1) % 50 == 0 || i + 1 == events.size()) run(block);
  }
  Vst3PluginTestAccess::setMainCall(*p_, false);
  // First flush: 64 of channel 0's 100 note-offs, 50 admitted. Second: the other 36, then one
  // note-off for key 100 on each channel, 50 of those 52 admitted (channels 0 to 13).
  ASSERT_NE(run(block), nullptr);
  ASSERT_EQ(c().lastEventCount, 50);
  ASSERT_NE(run(block), nullptr);
  ASSERT_EQ(c().lastEventCount, 50);
  int released = 0;
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(c().lastEvents[i].type, vst3::Event::kNoteOffEvent);
    if (c().lastEvents[i].pitch == 100) {
      EXPECT_EQ(c().lastEvents[i].channel, released++);
    }
  }
  EXPECT_EQ(released, 14);
  ASSERT_NE(run(block), nullptr);
  EXPECT_EQ(c().lastEventCount, 0) << "what the list refused is not retried";
}

TEST_F(Vst3ProcessTest, AllNotesOffReleasesWhatSoundsInTheNextBlock) {
  auto countOf = [&](uint16_t type) {
    int n = 0;
    for (int i = 0; i < c().lastEventCount; ++i) n += c().lastEvents[i].type == type ? 1 : 0;
    return n;
  };
  struct Case {
    const char* name;
    std::function<void(Vst3Plugin&)> release;
    int expectedNoteOffs;  // of the three sounding notes: channel 0 keys 60 and 64, channel 2 key 67
  };
  const Case cases[] = {
      {"sendAllNotesOff", [](Vst3Plugin& p) { p.sendAllNotesOff(); }, 3},
      {"transportStop", [](Vst3Plugin& p) { p.transportStop(); }, 3},
      {"transportPlay", [](Vst3Plugin& p) { p.transportPlay(); }, 3},
      {"controller 123 on channel 0", [](Vst3Plugin& p) { p.sendControlChange(0, 123, 0, 0); }, 2},
      {"controller 120 on channel 2", [](Vst3Plugin& p) { p.sendControlChange(2, 120, 0, 0); }, 1},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    p_->transportPlay();
    {
      StereoBlock sounding(64);
      ASSERT_NE(run(sounding), nullptr);  // takes the release request of transportPlay
      p_->sendNoteEvent(0, 60, true, 1.0f, 0);
      p_->sendNoteEvent(0, 64, true, 1.0f, 0);
      p_->sendNoteEvent(2, 67, true, 1.0f, 0);
      ASSERT_NE(run(sounding), nullptr);
      ASSERT_EQ(countOf(vst3::Event::kNoteOnEvent), 3);
    }  // the buffers of the last block are gone
    const int calls = c().processCalls.load();
    cs.release(*p_);
    EXPECT_EQ(c().processCalls.load(), calls) << "the release waits for the next block";
    p_->startProcessing();  // a stopped transport still runs the block that releases
    StereoBlock next(64);
    ASSERT_NE(run(next), nullptr);
    EXPECT_EQ(countOf(vst3::Event::kNoteOffEvent), cs.expectedNoteOffs);
    EXPECT_EQ(countOf(vst3::Event::kLegacyMIDICCOutEvent), 0);
    EXPECT_EQ(c().lastInputPointers[0], next.pointers[0]);
    // Nothing sounds on the released channels any more: a second release sends nothing there.
    cs.release(*p_);
    ASSERT_NE(run(next), nullptr);
    EXPECT_EQ(countOf(vst3::Event::kNoteOffEvent), 0);
    p_->sendAllNotesOff();
    ASSERT_NE(run(next), nullptr);  // leaves nothing sounding for the next case
  }
}

TEST_F(Vst3ProcessTest, TheFirstProcessCallCarriesTheSetUp) {
  struct Case {
    int rate;
    int block;
  };
  for (const Case cs : {Case{44100, 512}, Case{48000, 128}, Case{96000, 100}}) {
    p_.reset();
    bundle_.reset();
    p_ = make(cs.rate, cs.block);
    ASSERT_EQ(c().processCalls.load(), 1) << cs.rate;
    EXPECT_DOUBLE_EQ(c().lastContextSampleRate, cs.rate);
    EXPECT_DOUBLE_EQ(c().lastTempo, 120.0);
    EXPECT_EQ(c().lastNumSamples, cs.block);
    EXPECT_EQ(c().lastEventCount, 0);
  }
}

// The bundle's latency parameter asks for a restart: the next block takes the slot out of the
// render (processing off, its audio passing), the UI thread deactivates, activates and reads the
// latency the plug-in took on, and the next block turns processing on again; until then the
// latency is unknown. A stopped slot is restarted at once and comes back when it is started.
TEST_F(Vst3ProcessTest, LatencyChangeIsAppliedByARestartOnTheUiThread) {
  struct Case {
    const char* name;
    double parameter;
    bool stoppedSlot;
    bool announcedOnRestart;  // the plug-in announces the change again inside setActive(true)
    const char* restartCalls;
  };
  const Case cases[] = {
      {"latency parameter to 0.5", 0.5, false, false, "paAPX"},
      {"announced again while it is being applied", 0.25, false, true, "paAPX"},
      {"while the slot is stopped", 0.125, true, false, "aAPX"},
  };
  StereoBlock block(64);
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    p_.reset();
    bundle_.reset();
    p_ = make(48000, 64);
    ASSERT_NE(run(block), nullptr);
    EXPECT_EQ(p_->getReportedLatency(), 0);
    c().restartOnActivate = cs.announcedOnRestart ? 1 : 0;
    if (cs.stoppedSlot) {
      p_->stopProcessing();
      EXPECT_EQ(run(block), block.in());
    }
    const size_t before = calls().size();
    EXPECT_TRUE(p_->setParameter(2, cs.parameter));
    const int64_t expected = static_cast<int64_t>(cs.parameter * 8192.0);
    EXPECT_TRUE(p_->isLatencyRefreshPending());
    EXPECT_EQ(p_->getLatencySamples(), -1);
    if (!cs.stoppedSlot) {
      p_->refreshLatency();  // the slot is still in the render: nothing to settle yet
      EXPECT_EQ(calls().size(), before) << "nothing is called beside the blocks";
      EXPECT_EQ(run(block), block.in()) << "the block that takes the slot out passes its audio";
      EXPECT_EQ(p_->getLatencySamples(), -1);
    }
    FakeUiThread::get().drain();  // the UI thread's restart
    EXPECT_FALSE(p_->isLatencyRefreshPending());
    EXPECT_EQ(p_->getLatencySamples(), expected);
    if (cs.stoppedSlot) p_->startProcessing();
    ASSERT_NE(run(block), nullptr);
    EXPECT_EQ(calls().substr(before), cs.restartCalls);
    EXPECT_EQ(p_->getReportedLatency(), expected);
    ASSERT_NE(run(block), nullptr);
    EXPECT_EQ(calls().substr(before), cs.restartCalls) << "one restart only";
    EXPECT_EQ(c().stateViolations.load(), 0);
    EXPECT_EQ(c().uiCallViolations.load(), 0) << c().firstUiCallViolation;
  }
}

// The UI thread's latency refresh carries out a restart that waits too: one asked for from
// inside the plug-in's block, or whose task the UI loop dropped.
TEST_F(Vst3ProcessTest, TheLatencyRefreshCarriesOutARestartThatWaits) {
  StereoBlock block(64);
  EXPECT_TRUE(p_->setParameter(2, 0.5));
  FakeUiThread::get().discard();
  EXPECT_EQ(run(block), block.in());
  EXPECT_EQ(run(block), block.in()) << "the slot waits out of the render";
  p_->refreshLatency();
  EXPECT_EQ(p_->getLatencySamples(), 4096);
  ASSERT_NE(run(block), nullptr);
  EXPECT_EQ(p_->getReportedLatency(), 4096);
  EXPECT_EQ(c().stateViolations.load(), 0);
}

// A bus layout change takes effect through the same restart; the block that takes the slot
// back leaves it out once more (its caller counted on the old outputs) and the next one uses
// the new buses.
TEST_F(Vst3ProcessTest, BusLayoutChangeIsAppliedByARestartOnTheUiThread) {
  StereoBlock block(64);
  const size_t before = calls().size();
  Vst3PluginTestAccess::handler(*p_)->restartComponent(vst3::kIoChanged);  // nothing changed
  EXPECT_EQ(run(block), block.in());
  FakeUiThread::get().drain();
  ASSERT_NE(run(block), nullptr);
  EXPECT_EQ(calls().substr(before), "paAPX");
  EXPECT_EQ(p_->getNumOutputs(), 2);

  c().outputChannels = 1;
  c().inputChannels = 1;
  Vst3PluginTestAccess::handler(*p_)->restartComponent(vst3::kIoChanged);
  EXPECT_EQ(run(block), block.in());
  EXPECT_EQ(p_->getNumOutputs(), 2) << "the layout changes only on the UI thread";
  FakeUiThread::get().drain();
  EXPECT_EQ(p_->getNumOutputs(), 1);
  EXPECT_EQ(p_->getNumInputs(), 1);
  EXPECT_EQ(p_->getMainOutputChannelCount(), 1);
  EXPECT_EQ(run(block), nullptr);
  float** out = run(block);
  ASSERT_NE(out, nullptr);
  EXPECT_FLOAT_EQ(out[0][0], 1.0f);
  EXPECT_EQ(c().lastProcessNumInputs, 1);
  EXPECT_EQ(c().stateViolations.load(), 0);
  EXPECT_EQ(c().uiCallViolations.load(), 0) << c().firstUiCallViolation;
}

// A restart whose task waits on the UI thread while the plug-in is released (ejected, replaced,
// the project closed): the task finds it gone and does nothing.
TEST_F(Vst3ProcessTest, ARestartQueuedForAReleasedPluginDoesNothing) {
  StereoBlock block(64);
  EXPECT_TRUE(p_->setParameter(2, 0.5));
  EXPECT_EQ(run(block), block.in());
  ASSERT_GT(FakeUiThread::get().pending(), 0u);
  const int setActive = c().setActiveCalls;
  p_.reset();  // setActive(false) and terminate
  EXPECT_EQ(FakeUiThread::get().drain(), 1);
  EXPECT_EQ(c().setActiveCalls, setActive + 1);
  EXPECT_EQ(c().callsAfterTerminate.load(), 0);
  EXPECT_EQ(c().stateViolations.load(), 0);
}

// A stop takes the slot out of the render without deactivating it: the block that takes it
// releases what sounds in the plug-in and passes its audio, the notes sent meanwhile are
// dropped, and a start turns processing on again. The transport never turns processing off.
TEST_F(Vst3ProcessTest, AStoppedSlotPassesItsAudioWithProcessingOff) {
  StereoBlock block(64);
  p_->sendNoteEvent(0, 60, true, 1.0f, 0);
  ASSERT_NE(run(block), nullptr);

  // The transport stops: the plug-in keeps processing and gets its note-off.
  const int offs = c().totalNoteOffs;
  p_->transportStop();
  ASSERT_NE(run(block), nullptr);
  EXPECT_EQ(c().totalNoteOffs, offs + 1);
  EXPECT_EQ(c().lastContextState & vst3::ProcessContext::kPlaying, 0u);
  ASSERT_NE(run(block), nullptr);

  // The slot stops with a note sounding: one call on silence releases it, the audio passes.
  p_->sendNoteEvent(0, 62, true, 1.0f, 0);
  ASSERT_NE(run(block), nullptr);
  p_->stopProcessing();
  EXPECT_EQ(run(block), block.in());
  ASSERT_EQ(c().lastEventCount, 1);
  EXPECT_EQ(c().lastEvents[0].type, vst3::Event::kNoteOffEvent);
  EXPECT_EQ(c().lastEvents[0].pitch, 62);
  EXPECT_NE(c().lastInputPointers[0], block.pointers[0]) << "the release ran on the plug-in's own buffers";
  const int processCalls = c().processCalls.load();
  p_->sendNoteEvent(0, 64, true, 1.0f, 0);
  p_->sendControlChange(0, 123, 0, 0);
  EXPECT_EQ(run(block), block.in());
  EXPECT_EQ(c().processCalls.load(), processCalls);

  p_->transportPlay();
  p_->startProcessing();
  const int ons = c().totalNoteOns;
  ASSERT_NE(run(block), nullptr);
  EXPECT_EQ(c().lastEventCount, 0) << "the note sent while stopped was dropped";
  EXPECT_EQ(c().totalNoteOns, ons);
  EXPECT_TRUE(NoProcessWhileProcessingIsOff(calls())) << calls();
  EXPECT_EQ(calls(), "APXpPX");
  EXPECT_EQ(c().setActiveCalls, 1) << "a stop never deactivates";
  EXPECT_EQ(c().stateViolations.load(), 0);
}

TEST_F(Vst3ProcessTest, ReportedLatencyFollowsAProcessedBlock) {
  StereoBlock block(64);
  p_->refreshLatency();
  ASSERT_NE(run(block), nullptr);
  EXPECT_EQ(p_->getReportedLatency(), 0);
}

TEST_F(Vst3ProcessTest, ProcessFailureReturnsNoneForThatBlockOnly) {
  StereoBlock block(64);
  c().failProcess = 1;
  LogCapture log;
  EXPECT_EQ(run(block), nullptr);
  EXPECT_NE(log.Finish().find("code=process_failed result=0x4"), std::string::npos);
  c().failProcess = 0;
  EXPECT_NE(run(block), nullptr);
}

TEST_F(Vst3ProcessTest, TransportPositionAndTempoReachThePlugin) {
  StereoBlock block(64);
  p_->setTempo(90.0);
  ASSERT_NE(run(block), nullptr);
  ASSERT_NE(run(block), nullptr);
  EXPECT_EQ(c().lastProjectTimeSamples, 64);
  EXPECT_DOUBLE_EQ(c().lastTempo, 90.0);
  p_->transportPlayAtTempo(100.0);
  ASSERT_NE(run(block), nullptr);
  EXPECT_EQ(c().lastProjectTimeSamples, 0);
  EXPECT_DOUBLE_EQ(p_->getTempo(), 100.0);
}

}  // namespace
}  // namespace tw::test
