// A track's insert slot holding the VST3 test bundle, through the track's own block: a stopped
// transport keeps the effect on a monitored input, and a latency change the plug-in asks for
// reaches the track's delay measurement.
#include <gtest/gtest.h>

#include <memory>

#include "engine/master.h"
#include "engine/metro.h"
#include "plugin_hosts/vst3/vst3_plugin.h"
#include "runtime/runtime_context.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "session/track_block_rig.h"
#include "support/vst3_test_bundle.h"

namespace tw {
namespace {

class TrackVst3SlotTest : public testing::Test {
 protected:
  void SetUp() override {
    bundle.control().gain = 0.25;  // halves the signal
    rig.audio.setInput({0.5f}, rig.frames);
    rig.track->set_monitor_style(1);  // input only: monitored whatever the transport does
    plugin = std::make_shared<Vst3Plugin>(nullptr, bundle.path(), EditorHostRecord{}, 48000, 256);
    rig.adopt(0, plugin);
  }
  void TearDown() override { rig.track->plugin_slot_holder(0)->removePlugin(); }

  test::ScopedUiThread ui;
  test::TestBundle bundle;
  test::TrackBlockRig rig{48000.0, 256};
  std::shared_ptr<Vst3Plugin> plugin;
};

TEST_F(TrackVst3SlotTest, TransportStopKeepsTheEffectOnAMonitoredInput) {
  rig.block();
  EXPECT_FLOAT_EQ(rig.last(0), 0.25f);
  rig.song->metro->stop_transport();  // every track plug-in hears that the transport stopped
  EXPECT_FALSE(plugin->isTransportPlaying());
  for (int block = 0; block < 20; ++block) {
    rig.block();
    ASSERT_FLOAT_EQ(rig.last(0), 0.25f) << "block " << block;
  }
  EXPECT_EQ(bundle.control().stateViolations.load(), 0);
}

// The restart runs on the UI thread (here the test's, as the UI pump's latency refresh) once a
// block has taken the slot out of the render; the block after it measures the new latency.
TEST_F(TrackVst3SlotTest, LatencyChangeReachesTheTracksDelayMeasurement) {
  RuntimeContext context;
  context.published = true;
  PublishRuntimeContext(context);
  rig.song->master->set_pdc_mode(rig.song->projectSessionGeneration.load(), 1);
  rig.block();
  EXPECT_EQ(rig.track->chainLatency.load(), 0);
  ASSERT_TRUE(plugin->setParameter(2, 0.5));  // the latency parameter asks for a restart
  rig.block();
  EXPECT_FLOAT_EQ(rig.last(0), 0.5f) << "out of the render, the slot passes its audio";
  plugin->refreshLatency();
  ClearRuntimeContext();
  rig.block();
  EXPECT_EQ(rig.track->chainLatency.load(), 4096);
  EXPECT_EQ(plugin->getLatencySamples(), 4096);
  EXPECT_FALSE(plugin->isLatencyRefreshPending());
}

}  // namespace
}  // namespace tw
