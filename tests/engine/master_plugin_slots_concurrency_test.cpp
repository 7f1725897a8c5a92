#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "engine/master.h"
#include "engine/master_test_rig.h"
#include "plugin_hosts/vst3/vst3_plugin.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_test_fixture.h"
#include "support/vst3_test_bundle.h"

namespace tw {
namespace {

// The master renders blocks through the test bundle on one thread while another one starts and
// stops the transport and the slot, as the transport handlers and the slot requests do: every
// request is carried out between blocks, so the plug-in never gets setProcessing beside a
// process call, nor a process call while processing is off, and never a deactivation.
TEST(MasterSlotRequestRaceTest, StartAndStopRequestsBesideBlocksAreCarriedOutBetweenThem) {
  test::FakeUiThread::get().start();
  test::TestBundle bundle;
  bundle.control().processSleepMicros = 20;
  test::MasterRig rig;
  rig.config.framesPerBuffer = 64;
  test::Fill(rig.add(1), 64, 0.5f, 0.5f);
  {
    Master master(&rig.song);
    master.loadVSTPlugin("/plugins/none.dll", 0);  // makes the holder only
    PluginFactory* holder = master.plugin_slot(0);
    ASSERT_NE(holder, nullptr);
    auto plugin = std::make_shared<Vst3Plugin>(holder, bundle.path(), EditorHostRecord{}, 48000, 64);
    holder->adoptPlugin(plugin);

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread core([&] {
      for (uint64_t block = 0; !stop.load(); ++block) {
        test::RenderMasterBlock(master, rig, block);
        blocks.fetch_add(1);
      }
    });
    for (int i = 0; i < 400; ++i) {
      const int seen = blocks.load();
      while (blocks.load() == seen) std::this_thread::yield();
      switch (i % 4) {
        case 0: master.stop_plugins(); break;
        case 1: plugin->stopProcessing(); break;
        case 2: master.start_plugins(); break;
        default: plugin->startProcessing(); break;
      }
    }
    const int after = blocks.load();
    while (blocks.load() < after + 10) std::this_thread::yield();
    stop.store(true);
    core.join();
  }
  EXPECT_EQ(bundle.control().stateViolations.load(), 0);
  EXPECT_EQ(bundle.control().overlappingProcess.load(), 0);
  EXPECT_GT(bundle.control().setProcessingCalls, 100);
  EXPECT_EQ(bundle.control().setActiveCalls, 2) << "activated at load, deactivated at teardown only";
  test::FakeUiThread::get().stop();
}

}  // namespace
}  // namespace tw
