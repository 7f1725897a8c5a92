// A project's plug-ins through the whole road: the writer saves their states, the loader hands
// them to the command bus, the real core loop's load queue puts them into real slots on a UI
// thread the test pumps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/plugin_command_fixture.h"
#include "persistence/project_files.h"
#include "persistence/project_load.h"
#include "plugin_hosts/vst2/vst2_plugin.h"
#include "plugins/plugin_library_service.h"
#include "runtime/ui_dispatch.h"
#include "support/log_capture.h"
#include "support/vst2_test_paths.h"
#include "support/vst3_test_bundle.h"
#include "support/vst3_test_paths.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

class ProjectPluginRestoreTest : public test::PluginCommandFixture {
 protected:
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
    test::PluginCommandFixture::TearDown();
  }
  // Runs passes with the UI thread pumped between them until the load queue is empty.
  void settle() {
    for (int i = 0; i < 12 && (i < 4 || !core().pendingPluginLoads.empty()); ++i) {
      pass();
      ui.pump();
    }
  }
  // Runs `fn` on the UI thread, where the page's edits and the save run.
  void onUi(std::function<void()> fn) {
    PostToUi(std::move(fn));
    ui.pump();
  }
  fs::path folder_ = fs::temp_directory_path() / ("tw-project-restore-" + std::to_string(::getpid()));
};

TEST_F(ProjectPluginRestoreTest, SavedPluginsComeBackWithBypassAndStateOrAsPlaceholders) {
  fs::create_directories(folder_ / "audio");
  // A gain state at 0.25, written by a real gain effect.
  load(1, 31, "native:gain");
  settle();
  ASSERT_TRUE(plugin(1, 31));
  plugin(1, 31)->setNativeParameter(0, 0.25);
  ASSERT_TRUE(plugin(1, 31)->SaveChunk((folder_ / "audio" / "Track_0_VstSlot_2_tw_1_0.fxb").c_str()));

  const fs::path file = folder_ / "song.twp";
  std::ofstream(file) << R"({"TotalTracks": 2, "TotalScenes": 4, "AudioTracks": [
      {"Id": 0, "VSTPlugins": [
          {"Id": 2, "Path": "native:gain", "SnapshotPath": "Track_0_VstSlot_2_tw_1_0.fxb", "Bypassed": true},
          {"Id": 5, "Path": ")" << test::Vst3TestBundleDir() << R"("}]},
      {"Id": 1}],
      "Master": {"VSTPlugins": [{"Id": 0, "Path": "native:eq"}]}})";
  rig.song().cleanup_song();
  test::LogCapture log;
  ASSERT_TRUE(LoadProjectIntoSong(rig.song(), file.string(), nullptr)) << rig.song().lastProjectLoadError;
  EXPECT_FALSE(plugin(0, 2)) << "nothing is loaded during the load";
  settle();
  const std::string text = log.Finish();

  ASSERT_TRUE(plugin(0, 2));
  EXPECT_TRUE(holder(0, 2)->isBypassed());
  EXPECT_DOUBLE_EQ(plugin(0, 2)->getNativeParameter(0), 0.25);
  EXPECT_TRUE(plugin(-2, 0));
  // The bundle lies outside every configured plug-in folder: the slot holder refuses it.
  EXPECT_FALSE(plugin(0, 5));
  std::string name;
  EXPECT_TRUE(rig.song().get_track_by_id(0)->get_missing_plugin(5, &name));
  EXPECT_EQ(name, "TwTestGain");
  EXPECT_NE(text.find("reason=load_failed"), std::string::npos);
}

// A project written while the library listed a linked plug-in by its link's target names the
// target, outside every plug-in folder: it is loaded by the link the library lists now. A bundle
// beside it that no listed link leads to stays refused.
TEST_F(ProjectPluginRestoreTest, APluginSavedByItsLinksTargetLoadsByTheListedLink) {
  const fs::path plugins = folder_ / "vst3";
  fs::create_directories(plugins);
  const fs::path target = fs::canonical(test::TestBundle::CopyTo(folder_ / "elsewhere", "Linked"));
  const fs::path lone = fs::canonical(test::TestBundle::CopyTo(folder_ / "elsewhere", "Lone"));
  const fs::path link = plugins / "Linked.vst3";
  fs::create_directory_symlink(target, link);
  PluginLibraryService& library = PluginLibraryService::instance();
  library.setPluginDirectories({plugins.string()});
  PluginInfo listed;
  listed.type = "VST3";
  listed.name = "Linked";
  listed.path = link.string();
  library.setPluginsForTesting({listed});
  struct Library {
    ~Library() {
      PluginLibraryService::instance().setPluginDirectories({});
      PluginLibraryService::instance().setPluginsForTesting({});
    }
  } restoreLibrary;

  const fs::path file = folder_ / "linked.twp";
  std::ofstream(file) << R"({"TotalTracks": 1, "TotalScenes": 1, "AudioTracks": [{"Id": 0, "VSTPlugins": [
      {"Id": 3, "Path": ")" << target.string() << R"("}, {"Id": 4, "Path": ")" << lone.string() << R"("}]}]})";
  rig.song().cleanup_song();
  test::LogCapture log;
  ASSERT_TRUE(LoadProjectIntoSong(rig.song(), file.string(), nullptr)) << rig.song().lastProjectLoadError;
  settle();
  const std::string text = log.Finish();

  ASSERT_TRUE(plugin(0, 3)) << text;
  EXPECT_EQ(plugin(0, 3)->getPath(), link.string());
  EXPECT_NE(text.find("[DIAG] ProjectPluginPathListed scope=track trackId=0 slot=3 path=" + target.string() +
                      " listedPath=" + link.string()),
            std::string::npos)
      << text;
  EXPECT_FALSE(plugin(0, 4));
  EXPECT_NE(text.find("name=" + lone.string() + " code=path_not_allowed"), std::string::npos) << text;
}

#if defined(TW_VST2_ENABLED)
// A reverb without program chunks (saved by its parameter values) and a VST3 whose processor
// gives no state (saved by what its controller gives) must not keep the project from being
// saved: the save succeeds, names each of them in a warning, and the reload through the load
// queue gives their moved parameters back.
TEST_F(ProjectPluginRestoreTest, PluginsWithoutStateAreSavedByTheirParametersAndComeBack) {
  const std::string reverb = std::string(test::kSystemVst2Folder) + "/MaFreeverb-vst.so";
  if (!fs::exists(reverb)) GTEST_SKIP() << reverb << " is missing; scripts/setup installs it";
  const std::string bundlePath = test::Vst3TestBundleDir();
  PluginLibraryService::instance().setPluginDirectories(
      {test::kSystemVst2Folder, fs::path(bundlePath).parent_path().string()});
  struct Directories {
    ~Directories() { PluginLibraryService::instance().setPluginDirectories({}); }
  } directories;
  test::TestBundle bundle;
  bundle.control().processorStateMode = static_cast<int32_t>(test::TestBundleStateMode::kFail);
  bundle.control().controllerStateMode = static_cast<int32_t>(test::TestControllerStateMode::kParameters);
  InstallProjectFiles();
  fs::create_directories(folder_);

  load(0, 1, reverb);
  load(1, 3, bundlePath);
  settle();
  ASSERT_TRUE(plugin(0, 1)) << "the reverb loads";
  ASSERT_TRUE(plugin(1, 3)) << "the bundle loads";
  auto* freeverb = dynamic_cast<Vst2Plugin*>(plugin(0, 1).get());
  ASSERT_NE(freeverb, nullptr);
  ASSERT_GT(freeverb->parameterCount(), 0);
  const std::string reverbName = freeverb->getName();
  const std::string bundleName = plugin(1, 3)->getName();
  std::vector<float> moved;
  onUi([&] {
    for (int32_t i = 0; i < freeverb->parameterCount(); ++i) {
      ASSERT_TRUE(freeverb->setParameter(static_cast<uint32_t>(i), 0.1 + 0.08 * i)) << i;
      moved.push_back(freeverb->snapshotValue(i));
    }
    ASSERT_TRUE(plugin(1, 3)->setParameter(0, 0.3));
  });
  ASSERT_EQ(moved.size(), static_cast<size_t>(freeverb->parameterCount()));
  freeverb = nullptr;

  const fs::path file = folder_ / "stateless.twp";
  test::LogCapture saveLog;
  bool saved = false;
  onUi([&] { saved = rig.song().save_project_consistent(file.string()); });
  const std::string saveText = saveLog.Finish();
  ASSERT_TRUE(saved) << saveText;
  EXPECT_NE(saveText.find("PluginSnapshotSaveWarning scope=vst2 code=saved_as_parameters name=" + reverbName),
            std::string::npos)
      << saveText;
  EXPECT_NE(saveText.find("PluginSnapshotSaveWarning scope=vst3 code=processor_state_not_provided"),
            std::string::npos)
      << saveText;
  EXPECT_NE(saveText.find("name=" + bundleName + " path="), std::string::npos) << saveText;

  rig.song().cleanup_song();
  ui.pump();
  // Nothing the first instance left in the switchboard may pass for a restored value.
  bundle.control().controllerParam0 = 0.0;
  bundle.control().gain = 0.0;
  test::LogCapture loadLog;
  ASSERT_TRUE(LoadProjectIntoSong(rig.song(), file.string(), nullptr)) << rig.song().lastProjectLoadError;
  settle();
  const std::string loadText = loadLog.Finish();

  ASSERT_TRUE(plugin(0, 1)) << loadText;
  ASSERT_TRUE(plugin(1, 3)) << loadText;
  freeverb = dynamic_cast<Vst2Plugin*>(plugin(0, 1).get());
  ASSERT_NE(freeverb, nullptr);
  for (int32_t i = 0; i < freeverb->parameterCount(); ++i) {
    EXPECT_NEAR(freeverb->snapshotValue(i), moved[static_cast<size_t>(i)], 1e-5) << "reverb parameter " << i;
  }
  EXPECT_DOUBLE_EQ(bundle.control().controllerParam0, 0.3);
  // The controller's values reach the processor with its next block.
  std::vector<float> left(64, 0.0f), right(64, 0.0f);
  float* channels[] = {left.data(), right.data()};
  ASSERT_NE(plugin(1, 3)->processChunk(channels, 2, 2, 64), nullptr);
  EXPECT_DOUBLE_EQ(bundle.control().gain, 0.3);
}
#endif

}  // namespace
}  // namespace tw
