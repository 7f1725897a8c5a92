/*
 * Checks the savers that each change one master value in the published preferences, and the song's
 * writing of those preferences to a JSON file. The first test saves several values and reads one
 * snapshot back, so a saver that disturbed a neighbouring value would show. The second saves over
 * an existing file and expects a key the program does not know to survive.
 */
#include "core/history/session_history_operations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "runtime/preferences.h"
#include "core/history/history_test_session.h"
#include "support/scoped_env.h"
#include "support/test_files.h"

namespace tw::test {
namespace {

TEST(PreferenceSavers, EachSaverChangesOneValueOfThePublishedPreferences) {
  ResetPreferencesForTesting();
  saveMasterReturnPreference(1, 0.3f);
  saveMasterFilterPreference(1, 0.7f);
  saveMasterFilterPreference(4, 150.0f);
  saveMasterOutputChannelsPreference({2, 3});
  savePflOutputChannelsPreference({4, 5});
  saveMasterFilterPreference(6, 1.0f);  // no such parameter
  saveMasterReturnPreference(4, 0.0f);  // no such return
  const SongSettings prefs = GetPreferencesSnapshot();
  EXPECT_FLOAT_EQ(prefs.masterReturnFx2, 0.3f);
  // Returns count from zero: index 1 is Fx2, so Fx1 keeps its value from the reset.
  EXPECT_FLOAT_EQ(prefs.masterReturnFx1, 1.0f);
  // Parameter 1 is a switch: 0.7 counts as on. Parameter 4 sets a frequency and leaves its own
  // filter off.
  EXPECT_TRUE(prefs.masterHiCutEnabled);
  EXPECT_FALSE(prefs.masterLoCutEnabled);
  EXPECT_FLOAT_EQ(prefs.masterLoCutFreq, 150.0f);
  EXPECT_EQ(prefs.masterOutputChannels, std::vector<int>({2, 3}));
  EXPECT_EQ(prefs.pflOutputChannels, std::vector<int>({4, 5}));
  ResetPreferencesForTesting();
}

TEST(PreferenceSavers, TheSongWritesTheMasterValuesAndKeepsEveryOtherKey) {
  CoreLoopRig rig{1, 1};
  ScopedTempDir dir;
  const std::filesystem::path file = dir.path() / "SettingsPreferences.xml";
  std::ofstream(file) << R"({"uiTheme": "dark", "futureKey": {"a": 1}, "masterReturnFx3": 0.9})";
  saveMasterReturnPreference(2, 0.25f);
  saveMasterOutputChannelsPreference({0, 1});
  rig.song().save_settings_preferences(GetPreferencesSnapshot(), file.string());
  const nlohmann::json written = nlohmann::json::parse(ReadFile(file));
  EXPECT_EQ(written["futureKey"]["a"], 1);
  EXPECT_FLOAT_EQ(written["masterReturnFx3"].get<float>(), 0.25f);
  EXPECT_EQ(written["masterOutputChannels"], nlohmann::json::array({0, 1}));
  // The temporary neighbour must not outlive a successful save.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "SettingsPreferences.xml.tmp"));

  // A save into a missing folder must neither throw nor create the folder.
  rig.song().save_settings_preferences(GetPreferencesSnapshot(), (dir.path() / "missing" / "SettingsPreferences.xml").string());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace tw::test
