#pragma once
// Shared set-up of the VST3 host tests: the fake UI thread (the test's own thread), a fresh
// per-user folder, the test bundle's switchboard, and audio buffers for processChunk.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin_hosts/vst3/vst3_host_callbacks.h"
#include "plugin_hosts/vst3/vst3_plugin.h"
#include "plugins/plugins_test_support.h"

namespace tw {

// Reaches the host's internals that the tests drive directly.
class Vst3PluginTestAccess {
 public:
  static void setMainCall(Vst3Plugin& p, bool active) { p.mainThreadCallActive.store(active); }
  static vst3::IComponentHandler* handler(Vst3Plugin& p) {
    return p.componentHandler;
  }
  static bool processing(Vst3Plugin& p) { return p.processing.load(); }
  // Whether the slot is out of the render (halted, or restarting on the UI thread). Read
  // without ordering, so that a race test learns nothing through it that the host did not
  // order itself.
  static bool outOfRender(Vst3Plugin& p) {
    return p.runPhase.load(std::memory_order_relaxed) != Vst3Plugin::kProcessingPhase;
  }
};

namespace test {

struct StereoBlock {
  explicit StereoBlock(int frames, int channels = 2, float value = 1.0f)
      : data(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames), value)) {
    for (auto& ch : data) pointers.push_back(ch.data());
  }
  float** in() { return pointers.data(); }
  int channels() const { return static_cast<int>(pointers.size()); }
  std::vector<std::vector<float>> data;
  std::vector<float*> pointers;
};

class Vst3Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<ScopedEnv>("LOCALAPPDATA", dir_.path().string());
    FakeUiThread::get().start();
  }
  void TearDown() override { FakeUiThread::get().stop(); }

  std::unique_ptr<Vst3Plugin> make(int rate = 48000, int block = 64,
                                   const std::string& path = std::string()) {
    return std::make_unique<Vst3Plugin>(nullptr, path.empty() ? bundle_.path() : path,
                                        EditorHostRecord{}, rate, block);
  }
  TwTestBundleControl& c() { return bundle_.control(); }

  ScopedTempDir dir_;
  std::unique_ptr<ScopedEnv> env_;
  TestBundle bundle_;
};

}  // namespace test
}  // namespace tw
