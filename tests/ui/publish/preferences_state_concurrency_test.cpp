// The preferences message is built while another thread sets the open project's Q-random
// values and a scan rewrites the plug-in list: no read overlaps a write.
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "plugin_api/plugin_info.h"
#include "plugins/plugin_library_service.h"
#include "ui/publish/preferences_state.h"
#include "ui/ui_publish_rig.h"

namespace tw {
namespace {

TEST(PreferencesStateConcurrencyTest, BuildingRacesNeitherTheQRandomSettersNorAScan) {
  test::UiPublishRig rig;
  PluginLibraryService library;
  RuntimeContext context;
  context.song = &rig.song();
  context.pluginLibrary = &library;
  context.published = true;
  PublishRuntimeContext(context);

  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int i = 0; !stop.load(); ++i) {
      rig.song().set_qrandom_layer_save_policy(i % 3);
      rig.song().set_qrandom_layer_save_feedback_threshold_percent(i % 101);
      std::this_thread::yield();
    }
  });
  // The scan's rewrite of the list: the cache file read back, over and over.
  test::ScopedTempDir folder;
  const std::string cache = (folder.path() / "plugin_metadata.json").string();
  nlohmann::json entries = nlohmann::json::array();
  for (int i = 0; i < 8; ++i) {
    PluginInfo info;
    info.name = "Plug " + std::to_string(i);
    info.type = "VST3";
    info.path = "/plugins/plug" + std::to_string(i) + ".vst3";
    entries.push_back(PluginInfoToJson(info));
  }
  std::ofstream(cache) << nlohmann::json{{"plugins", entries}}.dump();
  std::thread scan([&] {
    while (!stop.load()) {
      library.loadMetadata(cache);
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // lets the reader in
    }
  });
  for (int i = 0; i < 60; ++i) {
    const nlohmann::json state = BuildPreferencesStateJson(nlohmann::json::object());
    ASSERT_LE(state.at("qRandomLayerSavePolicy").get<int>(), 2);
  }
  stop.store(true);
  setter.join();
  scan.join();
}

}  // namespace
}  // namespace tw
