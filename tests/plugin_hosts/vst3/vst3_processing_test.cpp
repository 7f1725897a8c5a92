// The VST3 block path: pass-through cases, buffer modes, parameter changes, note and control
// events (also while a main-thread call holds the plug-in), latency and process failures.
#include <algorithm>
#include <functional>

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
  std::unique_ptr<Vst3Plugin> p_;
};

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

TEST_F(Vst3ProcessTest, NoteAndControlEventsAreConvertedAndClamped) {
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
  struct Cc {
    int controller, value, expectedController, expectedValue;
  };
  for (const Cc& cs : {Cc{7, 200, 7, 127}, Cc{7, -5, 7, 0}, Cc{130, 10, 2, 10}}) {
    p_->sendControlChange(17, cs.controller, cs.value, 0);
    ASSERT_NE(run(block), nullptr);
    ASSERT_EQ(c().lastEventCount, 1);
    EXPECT_EQ(c().lastEvents[0].controlNumber, cs.expectedController);
    EXPECT_EQ(c().lastEvents[0].value, cs.expectedValue);
    EXPECT_EQ(c().lastEvents[0].channel, 1) << "channel AND 0x0F";
  }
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
    if (c().lastEvents[i].pitch == 100) EXPECT_EQ(c().lastEvents[i].channel, released++);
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

TEST_F(Vst3ProcessTest, LatencyChangeKeepsTheReportUnknownUntilRefreshed) {
  c().latency = 32;
  StereoBlock block(64);
  p_->refreshLatency();
  EXPECT_EQ(p_->getLatencySamples(), 0) << "the value fetched during init";
  Vst3PluginTestAccess::handler(*p_)->restartComponent(vst3::kLatencyChanged);
  EXPECT_EQ(p_->getLatencySamples(), -1);
  EXPECT_TRUE(p_->isLatencyRefreshPending());
  ASSERT_NE(run(block), nullptr);
  EXPECT_EQ(p_->getReportedLatency(), -1);
  p_->refreshLatency();
  EXPECT_EQ(p_->getLatencySamples(), 32);
  EXPECT_TRUE(p_->isLatencyRefreshPending()) << "stays set once announced";
  ASSERT_NE(run(block), nullptr);
  EXPECT_EQ(p_->getReportedLatency(), -1);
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
