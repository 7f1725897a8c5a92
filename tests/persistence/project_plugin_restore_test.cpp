// A project's plug-ins through the whole road: the loader hands them to the command bus, the
// real core loop's load queue puts them into real slots on a UI thread the test pumps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/plugin_command_fixture.h"
#include "persistence/project_load.h"
#include "support/log_capture.h"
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

}  // namespace
}  // namespace tw
