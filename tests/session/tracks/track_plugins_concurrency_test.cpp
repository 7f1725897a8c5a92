// Race test for the hand-off of a track's insert slots to its block render: the render reads the
// published slot array while another thread puts plug-ins in, takes them out, moves them and
// bypasses them. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "plugins/plugin_factory.h"
#include "session/tracks/track.h"
#include "session/track_block_rig.h"

namespace tw {
namespace {

using test::ScriptedPlugin;
using test::TrackBlockRig;

// Counts the blocks it processed and the destructions that ran on the render's thread.
class CountingPlugin : public ScriptedPlugin {
 public:
  CountingPlugin(const std::atomic<std::thread::id>& renderThread, std::atomic<int>& onRender,
                 std::atomic<long>& processed)
      : ScriptedPlugin(48000.0, 64), renderThread_(renderThread), onRender_(onRender), processed_(processed) {}
  ~CountingPlugin() override {
    if (std::this_thread::get_id() == renderThread_.load()) onRender_.fetch_add(1);
  }
  float** processChunk(float** in, int channels, int outs, int frames) override {
    processed_.fetch_add(1);
    return ScriptedPlugin::processChunk(in, channels, outs, frames);
  }

 private:
  const std::atomic<std::thread::id>& renderThread_;
  std::atomic<int>& onRender_;
  std::atomic<long>& processed_;
};

TEST(TrackPluginsConcurrencyTest, RenderReadsPublishedSlotsWhileTheyChangeAndNeverDestroysAPlugin) {
  TrackBlockRig rig(48000.0, 64);
  rig.audio.setInput({0.5f}, rig.frames);
  rig.track->set_monitor_style(1);  // monitored input: the effects run every block
  std::atomic<std::thread::id> renderThread{};
  std::atomic<int> destroyedOnRender{0};
  std::atomic<long> processed{0};
  auto make = [&] { return std::make_shared<CountingPlugin>(renderThread, destroyedOnRender, processed); };
  rig.adopt(0, make());

  std::atomic<bool> stop{false};
  std::atomic<long> blocks{0};
  std::thread render([&] {
    renderThread.store(std::this_thread::get_id());
    while (!stop.load()) {
      rig.block();
      blocks.fetch_add(1);
    }
  });
  while (blocks.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 200; ++i) {
    PluginFactory* a = rig.adopt(i % 3, make());
    PluginFactory* b = rig.track->plugin_slot_holder(3 + i % 2);
    a->setBypassed(i % 4 == 0);
    if (i % 2 == 0) {
      a->movePluginTo(b);
    } else {
      b->swapPluginWith(a);
    }
    if (i % 5 == 0) b->takePlugin();
  }
  const long before = blocks.load();
  while (blocks.load() < before + 2) std::this_thread::yield();
  stop.store(true);
  render.join();
  EXPECT_GT(processed.load(), 0);
  rig.song.reset();
  EXPECT_EQ(destroyedOnRender.load(), 0);
}

}  // namespace
}  // namespace tw
