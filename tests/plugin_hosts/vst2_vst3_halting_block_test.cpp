// The block that takes a hosted plug-in out of the render (a slot stop, and for VST3 the restart
// of its latency or of its buses): a note that starts in that block never sounds once the slot
// is back, and that block allocates nothing on the core thread. A restart that a VST3 plug-in
// announces from inside its own block only raises a flag there, which the UI thread takes.
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>

#include "plugin_hosts/vst2/vst2_test_fixture.h"
#include "plugin_hosts/vst3/vst3_test_fixture.h"
#include "plugins/plugin_factory.h"
#include "support/allocation_counter.h"

namespace tw::test {
namespace {

// Runs `block` on a thread of its own, as the core thread runs blocks (never on the UI thread),
// and returns how many allocations it made there.
int AllocationsOnCoreThread(const std::function<void()>& block) {
  gCountedAllocations.store(0);
  std::thread core([&block] {
    tCountAllocations = true;
    block();
    tCountAllocations = false;
  });
  core.join();
  return gCountedAllocations.load();
}

// The largest magnitude of a stereo block of `frames`.
float Peak(float** out, int frames) {
  float peak = 0.0f;
  for (int ch = 0; ch < 2; ++ch) {
    for (int i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(out[ch][i]));
  }
  return peak;
}

class HaltingBlockTest : public ::testing::Test {
 protected:
  static constexpr int kFrames = 64;

  void SetUp() override {
    env_ = std::make_unique<ScopedEnv>("LOCALAPPDATA", dir_.path().string());
    FakeUiThread::get().start();
  }
  void TearDown() override { FakeUiThread::get().stop(); }

  // One way a slot leaves the render: `ask` runs on the UI thread before the halting block,
  // `resume` brings the slot back (a start, or the UI thread's restart).
  struct Halt {
    const char* name;
    bool vst2;
    std::function<void(IPlugin&)> ask;
    std::function<void(IPlugin&)> resume;
  };

  std::unique_ptr<IPlugin> makeSynth(bool vst2) {
    if (vst2) {
      vst2_.c().synth.store(true);
      return std::make_unique<Vst2Plugin>(nullptr, FakeVst2::path(), EditorHostRecord{}, 48000, kFrames, 0);
    }
    bundle_.reset();
    bundle_.control().synth = 1;
    return std::make_unique<Vst3Plugin>(nullptr, bundle_.path(), EditorHostRecord{}, 48000, kFrames);
  }
  int sounding(bool vst2) { return vst2 ? vst2_.c().soundingNotes.load() : bundle_.control().soundingNotes.load(); }

  ScopedTempDir dir_;
  std::unique_ptr<ScopedEnv> env_;
  TestBundle bundle_;
  FakeVst2 vst2_;
};

TEST_F(HaltingBlockTest, ANoteStartedInTheBlockThatTakesTheSlotOutIsSilentOnceItIsBack) {
  const auto start = [](IPlugin& p) { p.startProcessing(); };
  const auto restartOnUi = [](IPlugin&) { FakeUiThread::get().drain(); };
  const Halt halts[] = {
      {"VST3 slot stop", false, [](IPlugin& p) { p.stopProcessing(); }, start},
      {"VST3 latency restart", false, [](IPlugin& p) { static_cast<Vst3Plugin&>(p).setParameter(2, 0.25); },
       restartOnUi},
      {"VST3 bus restart", false,
       [](IPlugin& p) { Vst3PluginTestAccess::handler(static_cast<Vst3Plugin&>(p))->restartComponent(vst3::kIoChanged); },
       restartOnUi},
      // The VST2 host has no restarts: a plug-in's latency is read from its record as it stands,
      // and its channel counts are fixed at load.
      {"VST2 slot stop", true, [](IPlugin& p) { p.stopProcessing(); }, start},
  };
  for (const Halt& halt : halts) {
    SCOPED_TRACE(halt.name);
    std::unique_ptr<IPlugin> plugin = makeSynth(halt.vst2);
    ASSERT_TRUE(plugin->isLoaded());
    StereoBlock silence(kFrames, 2, 0.0f);
    const auto run = [&] { return plugin->processChunk(silence.in(), silence.channels(), 2, kFrames); };

    // The instrument sounds a note while it is held, and stops when it is let go.
    plugin->sendNoteEvent(0, 48, true, 100.0f, 0);
    float** out = run();
    ASSERT_NE(out, silence.in());
    ASSERT_NE(out, nullptr);
    EXPECT_FLOAT_EQ(Peak(out, kFrames), 0.25f);
    plugin->sendNoteEvent(0, 48, false, 0.0f, 0);
    out = run();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Peak(out, kFrames), 0.0f);

    // A note starts in the block that takes the slot out; its note-off comes while it is out.
    halt.ask(*plugin);
    plugin->sendNoteEvent(0, 60, true, 100.0f, 10);
    float** halting = nullptr;
    EXPECT_EQ(AllocationsOnCoreThread([&] { halting = run(); }), 0) << "the halting block allocates nothing";
    EXPECT_EQ(halting, silence.in()) << "the halting block passes its audio";
    plugin->sendNoteEvent(0, 60, false, 0.0f, 0);
    EXPECT_EQ(run(), silence.in());

    halt.resume(*plugin);
    for (int block = 0; block < 4; ++block) {
      out = run();
      ASSERT_NE(out, nullptr);
      ASSERT_NE(out, silence.in()) << "the slot is back in the render";
      EXPECT_EQ(Peak(out, kFrames), 0.0f) << "block " << block << " after the slot came back";
    }
    EXPECT_EQ(sounding(halt.vst2), 0);
    plugin.reset();
  }
}

// A VST3 plug-in held in a slot announces a restart from inside its block: the block raises a
// flag and goes on, allocating and posting nothing; the UI thread's next latency refresh carries
// the change out.
TEST_F(HaltingBlockTest, ARestartAnnouncedInsideTheBlockIsLeftToTheUiThread) {
  struct Case {
    const char* name;
    int32_t flags;
    std::function<void(TwTestBundleControl&)> change;   // what the plug-in changed before it says so
    std::function<bool(Vst3Plugin&, TwTestBundleControl&)> inForce;
  };
  StereoBlock block(kFrames);
  const auto run = [&block](Vst3Plugin& p) { return p.processChunk(block.in(), block.channels(), 2, kFrames); };
  // Controller 11 drives the gain once the plug-in maps it there.
  const auto controller11Mapped = [&run](Vst3Plugin& p, TwTestBundleControl& c) {
    p.sendControlChange(0, 11, 0, 0);
    return run(p) != nullptr && c.lastParamQueueCount == 1;
  };
  const Case cases[] = {
      {"a new MIDI controller assignment", vst3::kMidiCCAssignmentChanged,
       [](TwTestBundleControl& c) { c.mappedController = 11; }, controller11Mapped},
      {"a latency change", vst3::kLatencyChanged, [](TwTestBundleControl& c) { c.latencyOnActivate = 512; },
       [](Vst3Plugin& p, TwTestBundleControl&) { return p.getLatencySamples() == 512; }},
      {"a bus layout change", vst3::kIoChanged, [](TwTestBundleControl& c) { c.outputChannels = 1; },
       [](Vst3Plugin& p, TwTestBundleControl&) { return p.getNumOutputs() == 1; }},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    bundle_.reset();
    PluginFactory slot;
    auto plugin = std::make_shared<Vst3Plugin>(&slot, bundle_.path(), EditorHostRecord{}, 48000, kFrames);
    slot.adoptPlugin(std::shared_ptr<IPlugin>(plugin));
    TwTestBundleControl& c = bundle_.control();
    ASSERT_NE(run(*plugin), nullptr);
    FakeUiThread::get().drain();

    cs.change(c);
    c.restartInProcess = cs.flags;
    EXPECT_EQ(AllocationsOnCoreThread([&] { ASSERT_NE(run(*plugin), nullptr); }), 0);
    EXPECT_EQ(c.restartInProcess.load(), 0) << "the plug-in made its announcement";
    // A restart takes the slot out at the next block, which allocates nothing either.
    EXPECT_EQ(AllocationsOnCoreThread([&] { run(*plugin); }), 0);
    EXPECT_EQ(FakeUiThread::get().pending(), 0u) << "nothing was posted from the block";
    EXPECT_FALSE(cs.inForce(*plugin, c)) << "not before the UI thread took the change";

    plugin->refreshLatency();
    EXPECT_TRUE(cs.inForce(*plugin, c));
    run(*plugin);  // takes the slot back (and leaves out the block that finds a new layout)
    EXPECT_NE(run(*plugin), nullptr);
    EXPECT_NE(run(*plugin), block.in());
    EXPECT_EQ(c.stateViolations.load(), 0);
    EXPECT_EQ(c.uiCallViolations.load(), 0) << c.firstUiCallViolation;
  }
}

}  // namespace
}  // namespace tw::test
