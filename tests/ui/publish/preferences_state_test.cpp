// The "preferencesState" message: clamps and names of stored values, display overrides from the
// request, the open project's Q-random values and the sorted plug-in list.
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "runtime/paths.h"
#include "runtime/preferences.h"
#include "plugin_api/plugin_info.h"
#include "plugin_api/vst2_build_switch.h"
#include "plugins/plugin_library_service.h"
#include "support/scoped_env.h"
#include "ui/publish/preferences_state.h"
#include "ui/ui_publish_rig.h"

namespace tw {
namespace {

using test::UiPublishRig;

// The preferences are shared by the whole process: PublishPreferences takes no target and
// BuildPreferencesStateJson takes no settings. Every test here must therefore put them back, or a
// later test would start from values it never set.
class PreferencesStateTest : public ::testing::Test {
 protected:
  // A destructor body runs before the members are destroyed, so the reset happens while the rig
  // and its song still exist.
  ~PreferencesStateTest() override { ResetPreferencesForTesting(); }
  UiPublishRig rig;
};

// Each row changes one field of a default SongSettings, publishes it and builds the message for an
// empty request, so the value seen under the key comes from the stored setting alone.
TEST_F(PreferencesStateTest, StoredValuesAreClampedAndNamedForThePage) {
  struct Case {
    std::function<void(SongSettings&)> store;
    const char* key;
    nlohmann::json expected;
  };
  // Limits are tested from both sides: a width of 100 is raised to 140 and one of 1000 is lowered
  // to 670. An unknown theme or language name falls back to a known one instead of reaching the
  // page. One stored number can feed several keys: armBehavior 2 gives the name FOLLOW_SELECTION,
  // exclusiveArm false and armOnTrackSelection true. The VST2 row compares with the build switch,
  // so it holds in either build.
  const Case cases[] = {
      {[](SongSettings& p) { p.masterInspectorWidth = 100; }, "masterInspectorWidth", 140},
      {[](SongSettings& p) { p.masterInspectorWidth = 1000; }, "masterInspectorWidth", 670},
      {[](SongSettings& p) { p.diagnosticLogLevel = 0; }, "diagnosticLogLevel", 1},
      {[](SongSettings& p) { p.diagnosticLogLevel = 9; }, "diagnosticLogLevel", 3},
      {[](SongSettings& p) { p.monMixCurve = 7; }, "monMixCurve", 1},
      {[](SongSettings& p) { p.defaultTrackMonitorStyle = -1; }, "defaultTrackMonitorStyle", 0},
      {[](SongSettings& p) { p.defaultTrackMonitorStyle = 5; }, "defaultTrackMonitorStyle", 2},
      {[](SongSettings& p) { p.defaultGlobalMidiSwingRatio = 0.9f; }, "defaultGlobalMidiSwingRatio", 0.75},
      {[](SongSettings& p) { p.uiTheme = "NEON"; }, "uiTheme", "CLASSIC_DARK"},
      {[](SongSettings& p) { p.uiTheme = "SLATE_TEAL"; }, "uiTheme", "SLATE_TEAL"},
      {[](SongSettings& p) { p.uiMidiTrackBgColor = ""; }, "uiMidiTrackBgColor", "#0F1724"},
      {[](SongSettings& p) { p.uiLanguage = "FR"; }, "uiLanguage", "EN"},
      {[](SongSettings& p) { p.cellControls = "EXTENDED"; }, "cellControls", "EXTENDED"},
      {[](SongSettings& p) { p.armBehavior = 2; }, "armBehavior", "FOLLOW_SELECTION"},
      {[](SongSettings& p) { p.armBehavior = 2; }, "exclusiveArm", false},
      {[](SongSettings& p) { p.armBehavior = 2; }, "armOnTrackSelection", true},
      {[](SongSettings& p) { p.armBehavior = 0; }, "armBehavior", "MANUAL"},
      {[](SongSettings& p) { p.armBehavior = 0; }, "armOnTrackSelection", false},
      {[](SongSettings& p) { p.internalAudioSaveFormat = 0; }, "internalAudioSaveFormat", "WAV_PCM_16"},
      {[](SongSettings& p) { p.preferVst3OverVst2 = true; }, "preferVst3OverVst2", false},
      {[](SongSettings&) {}, "vst2SupportEnabled", kVst2Enabled},
      {[](SongSettings& p) { p.metronomeSoundId = "nonsense"; }, "metronomeSoundId", "ORIGINAL"},
      {[](SongSettings& p) { p.initSongMode = 1; }, "initSongMode", "TEMPLATE"},
  };
  for (const Case& c : cases) {
    // A fresh object for each row keeps one row's change from leaking into the next.
    SongSettings p;
    c.store(p);
    PublishPreferences(p);
    const nlohmann::json state = BuildPreferencesStateJson(nlohmann::json::object());
    // at() throws when the key is missing, so a dropped field fails the test instead of comparing
    // as null.
    EXPECT_EQ(state.at(c.key), c.expected) << c.key;
  }
}

// With initSongMode 0 the stored totalScenes goes out as emptySongScenes, here 9. With mode 1 the
// key is left out altogether, so a reader must test for its presence and not for zero.
TEST_F(PreferencesStateTest, StartupModeDecidesWhetherEmptySceneCountIsSent) {
  SongSettings p;
  p.totalScenes = 9;
  p.initSongMode = 0;
  PublishPreferences(p);
  EXPECT_EQ(BuildPreferencesStateJson({}).at("emptySongScenes"), 9);
  p.initSongMode = 1;
  PublishPreferences(p);
  EXPECT_FALSE(BuildPreferencesStateJson({}).contains("emptySongScenes"));
}

TEST_F(PreferencesStateTest, RequestOverridesAreClampedAndNeverStored) {
  SongSettings p;
  p.uiZoomPercent = 120;
  PublishPreferences(p);
  // The stored 120 lies inside the limits. The request's 500 comes down to 200 and its 10 goes up
  // to 50, so an override passes through a clamp too.
  EXPECT_EQ(BuildPreferencesStateJson({{"uiZoomPercent", 500}}).at("uiZoomPercent"), 200);
  EXPECT_EQ(BuildPreferencesStateJson({{"uiZoomPercent", 10}}).at("uiZoomPercent"), 50);
  EXPECT_EQ(BuildPreferencesStateJson({{"uiTheme", "BLUE_STEEL"}}).at("uiTheme"), "BLUE_STEEL");
  // Read after three builds with overrides: the snapshot still holds 120, because an override
  // affects only the message being built.
  EXPECT_EQ(GetPreferencesSnapshot().uiZoomPercent, 120);
  // A value of the wrong JSON type is not ignored in favour of the stored one; the exception
  // reaches the caller.
  EXPECT_THROW(BuildPreferencesStateJson({{"uiZoomPercent", "big"}}), nlohmann::json::type_error);
}

TEST_F(PreferencesStateTest, OpenProjectQRandomValuesWinOverThePreferences) {
  SongSettings p;
  p.qRandomLayerSavePolicy = 1;
  p.qRandomLayerSaveFeedbackThresholdPercent = 40;
  PublishPreferences(p);
  // The atomics are written directly and not through the setters, so 5 and 250 reach the builder
  // as they are. It must clamp them itself, to 2 and 100; getting 1 and 40 would mean that the
  // preferences had won.
  rig.song().QRandomLayerSavePolicy.store(5);
  rig.song().QRandomLayerSaveFeedbackThresholdPercent.store(250);
  const nlohmann::json state = BuildPreferencesStateJson({});
  EXPECT_EQ(state.at("qRandomLayerSavePolicy"), 2);
  EXPECT_EQ(state.at("qRandomLayerSaveFeedbackThresholdPercent"), 100);
}

TEST_F(PreferencesStateTest, TemplateListIsRescannedAndTheChangeSaved) {
  test::ScopedTempDir folder;
  // Declared after the folder, the override is undone before the folder is removed.
  test::ScopedEnv appData("LOCALAPPDATA", folder.path().string());
  const std::filesystem::path base = folder.path() / "Tmpl";
  std::filesystem::create_directories(base / "Live");
  const std::string found = (base / "Live" / "Live.twp").string();
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // build looks for templates.
  std::ofstream(found) << "{}";
  SongSettings p;
  p.templateBaseDir = base.string();
  // Both the list and the default path name a file that does not exist, so the rescan has to
  // replace the two together.
  p.projectTemplates = {"/gone/Old.twp"};
  p.default_song_path = "/gone/Old.twp";
  PublishPreferences(p);

  const nlohmann::json state = BuildPreferencesStateJson({});
  EXPECT_EQ(state.at("projectTemplates"), nlohmann::json::array({found}));
  EXPECT_EQ(state.at("templatePath"), found);
  EXPECT_EQ(state.at("templateBaseDir"), base.string());
  // Unlike a request override, the rescan changes the published preferences as a side effect of
  // building the message.
  EXPECT_EQ(GetPreferencesSnapshot().projectTemplates, std::vector<std::string>{found});
  // The settings file holds JSON in spite of its extension. It is checked for being open first,
  // since parsing an unopened stream would throw.
  std::ifstream saved(ResolveSettingsFilePath("SettingsPreferences.xml"));
  ASSERT_TRUE(saved.good());
  EXPECT_EQ(nlohmann::json::parse(saved).at("projectTemplates"), nlohmann::json::array({found}));
}

TEST_F(PreferencesStateTest, PluginsAreListedByNameInByteOrderOnlyWithALibrary) {
  // Without a plug-in library the key is absent, which differs from a library with an empty list.
  EXPECT_FALSE(BuildPreferencesStateJson({}).contains("plugins"));
  PluginLibraryService library;
  test::ScopedTempDir folder;
  const std::string cache = (folder.path() / "plugin_metadata.json").string();
  nlohmann::json entries = nlohmann::json::array();
  // The names go in unsorted. Byte order gives A (0x41), a (0x61), b (0x62), so capitals come
  // before small letters.
  for (const char* name : {"b", "A", "a"}) {
    PluginInfo info;
    info.name = name;
    info.type = "VST3";
    info.path = std::string("/plugins/") + name + ".vst3";
    entries.push_back(PluginInfoToJson(info));
  }
  std::ofstream(cache) << nlohmann::json{{"plugins", entries}}.dump();
  library.loadMetadata(cache);
  RuntimeContext context;
  context.song = &rig.song();
  context.pluginLibrary = &library;
  context.published = true;
  PublishRuntimeContext(context);
  const nlohmann::json listed = BuildPreferencesStateJson({}).at("plugins");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["name"], "A");
  EXPECT_EQ(listed[1]["name"], "a");
  EXPECT_EQ(listed[1]["type"], "VST3");
  EXPECT_EQ(listed[2]["name"], "b");
  EXPECT_EQ(BuildPreferencesStateJson({}).at("midiTrackInputs"), nlohmann::json::array());
}

}  // namespace
}  // namespace tw
