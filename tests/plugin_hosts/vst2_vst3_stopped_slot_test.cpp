// A stopped slot means one thing for both kinds of hosted plug-in: the block that takes the stop
// releases the notes sounding in the plug-in and passes its audio, the blocks after it pass their
// audio without calling the plug-in and drop the events sent meanwhile, and a start processes
// again.
#include <functional>
#include <memory>
#include <string>

#include "plugin_hosts/vst2/vst2_test_fixture.h"
#include "plugin_hosts/vst3/vst3_test_fixture.h"

namespace tw::test {
namespace {

class StoppedSlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<ScopedEnv>("LOCALAPPDATA", dir_.path().string());
    FakeUiThread::get().start();
  }
  void TearDown() override { FakeUiThread::get().stop(); }

  // What the test reads of one kind of plug-in.
  struct Kind {
    const char* name;
    std::function<std::unique_ptr<IPlugin>()> make;
    std::function<int()> processCalls;
    std::function<int()> eventsTaken;   // note and controller events the plug-in took in
    std::function<int()> lastNoteOff;   // key of the last note-off it took, -1 for none
  };

  Kind vst3() {
    TwTestBundleControl& c = bundle_.control();
    return {"VST3",
            [this] {
              return std::make_unique<Vst3Plugin>(nullptr, bundle_.path(), EditorHostRecord{}, 48000, 64);
            },
            [&c] { return c.processCalls.load(); },
            [&c] { return c.totalNoteOns + c.totalNoteOffs; },
            [&c] {
              int key = -1;
              for (int i = 0; i < c.lastEventCount; ++i) {
                if (c.lastEvents[i].type == vst3::Event::kNoteOffEvent) key = c.lastEvents[i].pitch;
              }
              return key;
            }};
  }
  Kind vst2() {
    TwFakeVst2Control& c = vst2_.c();
    return {"VST2",
            [] { return std::make_unique<Vst2Plugin>(nullptr, FakeVst2::path(), EditorHostRecord{}, 48000, 64, 0); },
            [&c] { return c.processCalls.load(); },
            [&c] { return c.midiEventsReceived.load(); },
            [&c] { return (c.lastMidiStatus.load() & 0xF0) == 0x80 ? c.lastMidiData1.load() : -1; }};
  }

  ScopedTempDir dir_;
  std::unique_ptr<ScopedEnv> env_;
  TestBundle bundle_;
  FakeVst2 vst2_;
};

TEST_F(StoppedSlotTest, AStopReleasesWhatSoundsPassesTheAudioAndDropsTheEvents) {
  for (const Kind& kind : {vst3(), vst2()}) {
    SCOPED_TRACE(kind.name);
    std::unique_ptr<IPlugin> plugin = kind.make();
    ASSERT_TRUE(plugin->isLoaded());
    StereoBlock block(64);
    auto run = [&] { return plugin->processChunk(block.in(), block.channels(), 2, 64); };

    plugin->sendNoteEvent(0, 60, true, 100.0f, 0);
    EXPECT_NE(run(), block.in());

    // The block that takes the stop: one call on the plug-in's own silence carries the release.
    plugin->stopProcessing();
    int calls = kind.processCalls();
    int events = kind.eventsTaken();
    EXPECT_EQ(run(), block.in());
    EXPECT_EQ(kind.lastNoteOff(), 60);
    EXPECT_EQ(kind.eventsTaken(), events + 1);
    EXPECT_EQ(kind.processCalls(), calls + 1);

    // Stopped: the audio passes, nothing reaches the plug-in, and what was sent is dropped.
    calls = kind.processCalls();
    events = kind.eventsTaken();
    plugin->sendNoteEvent(0, 62, true, 100.0f, 0);
    plugin->sendControlChange(0, 7, 100, 0);
    EXPECT_EQ(run(), block.in());
    EXPECT_EQ(run(), block.in());
    EXPECT_EQ(kind.processCalls(), calls);
    EXPECT_EQ(kind.eventsTaken(), events);

    plugin->startProcessing();
    EXPECT_NE(run(), block.in());
    EXPECT_EQ(kind.processCalls(), calls + 1);
    EXPECT_EQ(kind.eventsTaken(), events) << "the note sent while stopped was dropped";

    // With nothing sounding, the stop makes no call at all.
    plugin->stopProcessing();
    calls = kind.processCalls();
    EXPECT_EQ(run(), block.in());
    EXPECT_EQ(kind.processCalls(), calls);
    plugin.reset();
  }
}

}  // namespace
}  // namespace tw::test
