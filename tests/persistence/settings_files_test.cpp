#include "persistence/settings_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/runtime/preferences.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

class SettingsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPreferencesForTesting();
    std::filesystem::create_directories(folder());
  }
  void TearDown() override { ResetPreferencesForTesting(); }
  std::filesystem::path folder() const { return dir_.path() / "Tarnwick"; }
  void Write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

  test::ScopedTempDir dir_;
  test::ScopedEnv env_{"LOCALAPPDATA", dir_.path().string()};
};

TEST_F(SettingsFilesTest, MembersOfTheWrongTypeKeepTheirDefaultsAndOthersAreRead) {
  Write(folder() / "SettingsPreferences.xml", R"({
    "totalScenes": 6, "uiLanguage": "ES", "monMixCurve": "loud",
    "pluginDirectories": ["/a", "/b"], "masterOutputChannels": [4, 5],
    "midiInputRouting": [{"name": "Keys", "track": true}, {"name": "", "sync": true}, 7]
  })");
  SongSettings s;
  ASSERT_TRUE(ReadSettingsPreferencesFile(folder() / "SettingsPreferences.xml", s));
  EXPECT_EQ(s.totalScenes, 6);
  EXPECT_EQ(s.uiLanguage, "ES");
  EXPECT_EQ(s.monMixCurve, 2);
  EXPECT_EQ(s.pluginDirectories, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(s.masterOutputChannels, (std::vector<int>{4, 5}));
  ASSERT_EQ(s.midiInputRouting.size(), 1u);
  EXPECT_EQ(s.midiInputRouting[0].name, "Keys");
  EXPECT_TRUE(s.midiInputRouting[0].track);
}

TEST_F(SettingsFilesTest, MissingOrMalformedFileGivesDefaults) {
  SongSettings s;
  EXPECT_FALSE(ReadSettingsPreferencesFile(folder() / "none.xml", s));
  Write(folder() / "bad.xml", "{\"totalScenes\": ");
  EXPECT_FALSE(ReadSettingsPreferencesFile(folder() / "bad.xml", s));
  Write(folder() / "array.xml", "[1, 2]");
  EXPECT_FALSE(ReadSettingsPreferencesFile(folder() / "array.xml", s));
  EXPECT_EQ(s, SongSettings{});
}

TEST_F(SettingsFilesTest, LoadPublishesThePreferences) {
  Write(folder() / "SettingsPreferences.xml", R"({"initSongMode": 2, "totalTracks": 3})");
  LoadSettingsPreferences("SettingsPreferences.xml");
  EXPECT_EQ(GetPreferencesSnapshot().initSongMode, 2);
  EXPECT_EQ(GetPreferencesSnapshot().totalTracks, 3);
}

TEST_F(SettingsFilesTest, DeviceChoiceComesFromThePreferencesElseTheLegacyFile) {
  const auto legacy = folder() / "SettingsAudioMidi.xml";
  AudioMidiSettings out;
  EXPECT_EQ(LoadSettingsAudioMidi(legacy, out), 0);
  Write(legacy, R"({"HostApiName": "ALSA", "AudioBufferSize": 256})");
  ASSERT_NE(LoadSettingsAudioMidi(legacy, out), 0);
  EXPECT_EQ(out.hostApiName, "ALSA");
  EXPECT_EQ(out.framesPerBuffer, 256);
  Write(folder() / "SettingsPreferences.xml",
        R"({"audioMidi": {"HostApiName": "JACK Audio Connection Kit", "AudioSampleRate": 48000.0}})");
  ASSERT_NE(LoadSettingsAudioMidi(legacy, out), 0);
  EXPECT_EQ(out.hostApiName, "JACK Audio Connection Kit");
  EXPECT_DOUBLE_EQ(out.sampleRate, 48000.0);
  EXPECT_EQ(out.framesPerBuffer, 0);
}

}  // namespace
}  // namespace tw
