// Race test for the slot hand-off: the block render reads the slot while the UI thread creates
// and removes plug-ins and the core thread moves, swaps and bypasses them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "plugins/plugin_test_fixture.h"
#include "plugins/plugin_factory.h"
#include "plugin_hosts/plugin_slot_calls.h"
#include "support/stub_plugin.h"

namespace tw {
namespace {

using test::FakeUiThread;

class PluginFactoryConcurrencyTest : public test::PluginFactoryFixture {};

TEST_F(PluginFactoryConcurrencyTest, RenderReadsSlotsWhileTheyChange) {
  PluginFactory a, b;
  std::atomic<bool> stop{false};
  std::atomic<long> processed{0};
  std::thread render([&] {
    std::vector<float> l(64, 0.1f), r(64, 0.1f);
    while (!stop.load()) {
      for (PluginFactory* holder : {&a, &b}) {
        std::shared_ptr<IPlugin> p = holder->getPlugin();
        if (!p || holder->isBypassed() || !p->isLoaded() || !p->isTransportPlaying()) continue;
        float* ins[2] = {l.data(), r.data()};
        if (p->processChunk(ins, 2, 2, 64) != nullptr) processed.fetch_add(1);
      }
    }
  });
  std::thread core([&] {
    for (int i = 0; i < 40; ++i) {
      a.setBypassed(i % 3 == 0);
      if (i % 2 == 0) {
        a.movePluginTo(&b);
      } else {
        b.swapPluginWith(&a);
      }
      a.createPlugin(PluginType::NATIVE, i % 2 ? "native:eq" : "native:delay", 44100, 64, 0);
      b.removePlugin();
    }
  });
  // This thread is the UI thread: it runs the creations and removals the core thread posts.
  const char* ids[] = {"native:filter", "native:compressor", "native:gain"};
  for (int i = 0; i < 60; ++i) {
    b.createPlugin(PluginType::NATIVE, ids[i % 3], 44100, 64, 1);
    FakeUiThread::get().drain();
  }
  core.join();
  FakeUiThread::get().drain();
  stop.store(true);
  render.join();
  EXPECT_GT(processed.load(), 0);
  EXPECT_NE(a.loadState(), PluginFactory::kTokenRunning);
  EXPECT_NE(b.loadState(), PluginFactory::kTokenRunning);
}

// A plug-in's own threads (editor and resize callbacks) ask for the slot holding it while the
// core deletes the track that owns the holder: the holder is never read after it is freed.
TEST_F(PluginFactoryConcurrencyTest, PluginThreadAsksForItsHolderWhileTheHolderIsDestroyed) {
  for (int round = 0; round < 300; ++round) {
    auto holder = std::make_unique<PluginFactory>();
    auto plugin = std::make_shared<test::StubPlugin>(nullptr, 48000, 64, "Resizer", "/plugins/resizer.vst3");
    holder->adoptPlugin(std::shared_ptr<IPlugin>(plugin));
    std::atomic<bool> asking{false};
    std::thread pluginThread([&] {
      asking.store(true);
      for (int i = 0; i < 400; ++i) {
        const std::shared_ptr<IPlugin> held = SlotHeldPlugin(*plugin);
        if (held) {
          EXPECT_EQ(held.get(), plugin.get());
        }
      }
    });
    while (!asking.load()) std::this_thread::yield();
    holder.reset();
    pluginThread.join();
    EXPECT_FALSE(SlotHeldPlugin(*plugin)) << "a plug-in whose holder is gone has none";
    EXPECT_EQ(plugin->getOwner(), nullptr);
  }
}

}  // namespace
}  // namespace tw
