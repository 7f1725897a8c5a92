#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/master.h"
#include "engine/master_test_rig.h"
#include "plugin_hosts/vst3/vst3_plugin.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_test_fixture.h"
#include "support/log_capture.h"
#include "support/vst3_test_bundle.h"

namespace tw {
namespace {

using test::MasterRig;

// A master insert that scales its input into its own buffers, with `outputs` output channels,
// and counts its transport calls.
class ScalingPlugin : public test::StubPlugin {
 public:
  ScalingPlugin(float factor, int outputs)
      : StubPlugin(nullptr, 48000.0, 256, "Scale", "/plugins/scale.vst3"), factor_(factor), outputs_(outputs) {
    pluginType = PluginType::VST3;
    loaded = true;
    playing = true;
    for (auto& b : buffers_) b.assign(8192, 0.0f);
    for (size_t c = 0; c < buffers_.size(); ++c) pointers_[c] = buffers_[c].data();
  }
  float** processChunk(float** inputs, int inputChannels, int, int frames) override {
    ++calls;
    lastInputChannels = inputChannels;
    if (!producesOutput) return nullptr;
    for (int c = 0; c < outputs_; ++c) {
      const float* in = inputs[std::min(c, inputChannels - 1)];
      for (int f = 0; f < frames; ++f) buffers_[static_cast<size_t>(c)][static_cast<size_t>(f)] = in[f] * factor_;
    }
    return pointers_.data();
  }
  int64_t getNumOutputs() override { return outputs_; }
  bool startProcessing() override {
    ++starts;
    return true;
  }
  bool stopProcessing() override {
    ++stops;
    return true;
  }
  bool transportPlay() override {
    playing = true;
    return true;
  }
  bool transportStop() override {
    playing = false;
    return true;
  }
  void setPlaying(bool on) { playing = on; }

  int calls = 0;
  int lastInputChannels = 0;
  int starts = 0;
  int stops = 0;
  bool producesOutput = true;

 private:
  float factor_;
  int outputs_;
  std::array<std::vector<float>, 2> buffers_;
  std::array<float*, 2> pointers_{};
};

class MasterPluginSlotsTest : public test::PluginFactoryFixture {
 protected:
  void SetUp() override {
    PluginFactoryFixture::SetUp();
    test::Fill(rig.add(1), 256, 0.5f, 0.25f);
    master.set_soft_limiter_enabled(false);
  }
  // Puts `plugin` into `slot` through the slot's holder.
  std::shared_ptr<ScalingPlugin> Insert(int slot, float factor, int outputs) {
    master.loadVSTPlugin("/plugins/none.dll", slot);  // makes the holder only
    PluginFactory* holder = master.plugin_slot(slot);
    EXPECT_NE(holder, nullptr);
    auto plugin = std::make_shared<ScalingPlugin>(factor, outputs);
    std::shared_ptr<IPlugin> given = plugin;
    holder->adoptPlugin(std::move(given));
    return plugin;
  }

  test::MasterRig rig;
  Master master{&rig.song};
};

TEST_F(MasterPluginSlotsTest, ChainRunsActiveSlotsInOrderAndFeedsTheBus) {
  auto transportStopped = Insert(1, 1.0f, 2);  // a stopped transport keeps it processing
  transportStopped->setPlaying(false);
  auto first = Insert(2, 0.5f, 2);
  auto second = Insert(7, 2.0f, 1);  // one output: the right channel copies the left
  auto bypassed = Insert(9, 10.0f, 2);
  master.plugin_slot(9)->setBypassed(true);
  auto silent = Insert(20, 10.0f, 2);
  silent->producesOutput = false;  // leaves the current buffers as they are

  const test::RenderedBlock out = test::RenderMasterBlock(master, rig);
  EXPECT_FLOAT_EQ(out.left[4], 0.5f);
  EXPECT_FLOAT_EQ(out.right[4], 0.5f);
  EXPECT_EQ(first->lastInputChannels, 2);
  EXPECT_EQ(second->lastInputChannels, 2);
  EXPECT_EQ(silent->lastInputChannels, 1);
  EXPECT_EQ(bypassed->calls, 0);
  EXPECT_EQ(transportStopped->calls, 1);
  EXPECT_GE(master.slowestPluginSlot.load(), 1);
}

TEST_F(MasterPluginSlotsTest, RemovedPluginLeavesTheChain) {
  auto plugin = Insert(0, 0.5f, 2);
  EXPECT_FLOAT_EQ(test::RenderMasterBlock(master, rig).left[0], 0.25f);
  master.plugin_slot(0)->takePlugin();
  EXPECT_FLOAT_EQ(test::RenderMasterBlock(master, rig).left[0], 0.5f);
  EXPECT_EQ(master.slowestPluginSlot.load(), -1);
}

// VST2 shared objects go to the holder as VST2 plug-ins (these files do not exist, so the
// holder fails them); anything else that is no built-in id and no ".vst3" is refused.
TEST_F(MasterPluginSlotsTest, LoadsBuiltInIdsInAnyCaseAndRefusesOtherFiles) {
  struct Case {
    const char* path;
    bool created;
    PluginType type;
    std::string logLine;
  };
  const Case cases[] = {
      {"NATIVE:EQ", true, PluginType::NATIVE, "type=NATIVE"},
      {"native:Gain", true, PluginType::NATIVE, "type=NATIVE"},
      {"/plugins/effect.dll", false, PluginType::UNKNOWN, "name=/plugins/effect.dll code=missing_file"},
      {"/plugins/effect.so", false, PluginType::UNKNOWN, "name=/plugins/effect.so code=missing_file"},
      {"/plugins/effect.txt", false, PluginType::UNKNOWN,
       "Master::loadVSTPlugin abort: unsupported plug-in file. Path=/plugins/effect.txt"},
  };
  int slot = 0;
  for (const Case& c : cases) {
    test::LogCapture log;
    master.loadVSTPlugin(c.path, slot);
    drain();
    PluginFactory* holder = master.plugin_slot(slot);
    ASSERT_NE(holder, nullptr) << c.path << ": the holder is made all the same";
    EXPECT_EQ(holder->trackId(), -2) << c.path;
    std::shared_ptr<IPlugin> plugin = holder->getPlugin();
    EXPECT_EQ(plugin != nullptr, c.created) << c.path;
    if (plugin) {
      EXPECT_EQ(plugin->getPluginType(), c.type) << c.path;
    }
    EXPECT_NE(log.Finish().find(c.logLine), std::string::npos) << c.path;
    ++slot;
  }
  master.loadVSTPlugin("native:eq", 32);
  master.loadVSTPlugin("", 5);
  EXPECT_EQ(master.plugin_slot(32), nullptr);
  EXPECT_EQ(master.plugin_slot(5), nullptr);
}

// The transport's start and stop reach the slots on the core thread that handles them, with
// nothing left for the UI thread; a stop only tells the plug-in, which keeps processing.
TEST_F(MasterPluginSlotsTest, TransportStartAndStopReachTheSlotsAtOnceAndKeepThemProcessing) {
  test::OnCoreThread([this] { master.start_plugins(); });  // every slot empty
  EXPECT_EQ(test::FakeUiThread::get().pending(), 0u);

  auto plugin = Insert(3, 0.5f, 2);
  plugin->setPlaying(false);
  test::OnCoreThread([this] { master.start_plugins(); });
  EXPECT_EQ(plugin->starts, 1);
  EXPECT_TRUE(plugin->isTransportPlaying());
  test::OnCoreThread([this] { master.start_plugins(); });  // already playing: nothing more
  EXPECT_EQ(plugin->starts, 1);

  test::OnCoreThread([this] { master.stop_plugins(); });
  EXPECT_EQ(test::FakeUiThread::get().pending(), 0u);
  EXPECT_FALSE(plugin->isTransportPlaying());
  EXPECT_EQ(plugin->stops, 0);
  EXPECT_FLOAT_EQ(test::RenderMasterBlock(master, rig).left[0], 0.25f);

  // A slot whose plug-in is not loaded, or a slot out of range, is left alone.
  auto unloaded = Insert(4, 1.0f, 2);
  unloaded->setLoaded(false);
  master.requestMasterPluginStop(4);
  master.requestMasterPluginStop(40);
  EXPECT_TRUE(unloaded->isTransportPlaying());
}

TEST_F(MasterPluginSlotsTest, ClearShutsDownEveryOccupiedSlotAndResetsTheMeters) {
  auto a = Insert(0, 1.0f, 2);
  auto b = Insert(31, 1.0f, 2);
  for (int block = 0; block < 4; ++block) test::RenderMasterBlock(master, rig);
  ASSERT_GT(master.rmsDb[0].load(), -90.0f);
  master.clear();
  drain();
  EXPECT_FALSE(master.plugin_slot(0)->hasPlugin());
  EXPECT_FALSE(master.plugin_slot(31)->hasPlugin());
  EXPECT_EQ(master.rmsDb[0].load(), -90.0f);
}


// The test bundle's gain on the master bus, through the transport and an explicit slot stop.
class MasterVst3SlotTest : public MasterPluginSlotsTest {
 protected:
  std::shared_ptr<IPlugin> InsertBundle(int slot) {
    master.loadVSTPlugin("/plugins/none.dll", slot);  // makes the holder only
    PluginFactory* holder = master.plugin_slot(slot);
    auto plugin = std::make_shared<Vst3Plugin>(holder, bundle.path(), EditorHostRecord{}, 48000, 256);
    holder->adoptPlugin(plugin);
    return plugin;
  }
  std::string calls() const {
    auto& c = const_cast<test::TestBundle&>(bundle).control();
    return std::string(c.runCallOrder, static_cast<size_t>(c.runCallCount.load()));
  }
  test::TestBundle bundle;
};

TEST_F(MasterVst3SlotTest, TransportStopKeepsItProcessingAndOnlyASlotStopPassesTheAudio) {
  bundle.control().gain = 0.25;  // halves the signal
  std::shared_ptr<IPlugin> plugin = InsertBundle(0);
  master.start_plugins();
  EXPECT_FLOAT_EQ(test::RenderMasterBlock(master, rig).left[0], 0.25f);
  master.stop_plugins();
  for (int block = 0; block < 20; ++block) {
    ASSERT_FLOAT_EQ(test::RenderMasterBlock(master, rig).left[0], 0.25f) << "block " << block;
  }
  EXPECT_EQ(bundle.control().lastContextState & vst3::ProcessContext::kPlaying, 0u);
  EXPECT_EQ(calls(), "APX") << "the transport never turned processing off";

  plugin->stopProcessing();
  EXPECT_FLOAT_EQ(test::RenderMasterBlock(master, rig).left[0], 0.5f);
  EXPECT_FLOAT_EQ(test::RenderMasterBlock(master, rig).left[0], 0.5f);
  master.start_plugins();
  EXPECT_FLOAT_EQ(test::RenderMasterBlock(master, rig).left[0], 0.25f);
  EXPECT_EQ(calls(), "APXpPX") << "a slot stop turns processing off and never deactivates";
  EXPECT_EQ(bundle.control().stateViolations.load(), 0);
}

}  // namespace
}  // namespace tw
