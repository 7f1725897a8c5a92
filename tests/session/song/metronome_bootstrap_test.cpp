/*
 * Follows the metronome click choice from the preferences text through Song construction to the
 * prepared click, and a new tempo from the metro to the plug-ins. A user click that cannot be
 * found is replaced by the default one, and the warning is both logged and kept until
 * TakePendingMetronomeClickError collects it. That pending warning and the click folder outlive a
 * single test, so the fixture clears them on both sides. The tempo test needs none of this and
 * runs on a block rig with scripted plug-ins.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "runtime/preferences.h"
#include "runtime/song_settings.h"
#include "engine/master.h"
#include "engine/metro.h"
#include "plugins/plugin_factory.h"
#include "engine/metronome_click.h"
#include "session/song/song.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "session/track_block_rig.h"

namespace tw {
namespace {

// A per-user folder of its own, so the preferences file read ahead of the full load is ours, and
// an empty folder for the user click.
class MetronomeBootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ofstream creates no directories, so the folder must exist before WritePreferences runs.
    std::filesystem::create_directories(dir_.path() / "Tarnwick");
    SetUserMetronomeClickFolderForTesting(dir_.path() / "samples");
    TakePendingMetronomeClickError();
  }
  void TearDown() override {
    TakePendingMetronomeClickError();
    SetUserMetronomeClickFolderForTesting({});
  }
  void WritePreferences(const std::string& json) {
    // The temporary stream truncates the old file and closes at the end of the statement, so each
    // case is complete on disk before it is read.
    std::ofstream(dir_.path() / "Tarnwick" / "SettingsPreferences.xml") << json;
  }

  test::ScopedTempDir dir_;
  // Declared after dir_ because its initializer uses that path; the variable is also restored
  // before the folder goes.
  test::ScopedEnv env_{"LOCALAPPDATA", dir_.path().string()};
};

constexpr const char* kFellBack =
    "No se encontró la claqueta externa seleccionada. Se ha restaurado la claqueta por defecto.";

struct BootstrapCase {
  const char* preferences;
  const char* soundId;
  bool logged;
};

TEST_F(MetronomeBootstrapTest, SongConstructionReadsTheClickChoiceAndLogsOnlyAClickThatFellBack) {
  // A number in place of a string and text that is not JSON both leave ORIGINAL. Only the USER row
  // names a sample, which the samples folder does not hold, so only that row warns.
  const BootstrapCase cases[] = {
      {"", "ORIGINAL", false},
      {R"({"metronomeSoundId":"HIHAT"})", "HIHAT", false},
      {R"({"metronomeSoundId":"USER","metronomeUserSampleName":"Cowbell"})", "USER", true},
      {R"({"metronomeSoundId":7})", "ORIGINAL", false},
      {"not json", "ORIGINAL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preferences);
    WritePreferences(c.preferences);
    SongSettings choice;
    ReadEarlyMetronomePreferences(choice.metronomeSoundId, choice.metronomeUserSampleName);
    EXPECT_EQ(choice.metronomeSoundId, c.soundId);

    // The capture starts before the song is built, and the inner block ends the song's life before
    // the log is read.
    test::LogCapture capture;
    { Song song; }
    const std::string log = capture.Finish();
    const bool logged = log.find("[Song:") != std::string::npos &&
                        log.find(std::string("[DIAG] MetronomeBootstrap status=warning message=") + kFellBack) !=
                            std::string::npos;
    EXPECT_EQ(logged, c.logged) << log;
    // The missing user click stays pending for start-up to show; a built-in click leaves nothing.
    EXPECT_EQ(TakePendingMetronomeClickError(), c.logged ? kFellBack : "");
  }
}

TEST_F(MetronomeBootstrapTest, FallBackWarningStaysPendingUntilTaken) {
  std::string message;
  SongSettings user;
  user.metronomeSoundId = "USER";
  user.metronomeUserSampleName = "Missing";
  // The call succeeds although the sample is missing, because the default click takes its place;
  // the message alone tells of the change.
  EXPECT_TRUE(PrepareActiveMetronomeClick(user, &message));
  EXPECT_EQ(message, kFellBack);
  SongSettings builtin;
  EXPECT_TRUE(PrepareActiveMetronomeClick(builtin, &message));
  EXPECT_TRUE(message.empty());
  // A later click that prepares cleanly does not hide the warning from start-up.
  EXPECT_EQ(TakePendingMetronomeClickError(), kFellBack);
  // Taking the warning clears it, so a second call gets an empty string.
  EXPECT_EQ(TakePendingMetronomeClickError(), "");
}

TEST(MetroTempoTest, NewTempoReachesThePluginOfEveryOccupiedTrackAndMasterSlot) {
  test::TrackBlockRig rig{48000.0, 256};
  auto first = std::make_shared<test::ScriptedPlugin>(48000.0, 256);
  auto last = std::make_shared<test::ScriptedPlugin>(48000.0, 256);
  rig.adopt(0, first);
  // The first and last slots are the bounds of the walk over a track's slots, and slot 5 puts an
  // empty holder between them.
  rig.adopt(Track::kPluginSlotCount - 1, last);
  rig.adopt(5, nullptr);  // a holder without a plug-in is skipped
  auto onMaster = std::make_shared<test::ScriptedPlugin>(48000.0, 256);
  rig.song->master->loadVSTPlugin("/plugins/none.dll", Master::kSlotCount - 1);  // the holder only
  rig.song->master->plugin_slot(Master::kSlotCount - 1)->adoptPlugin(onMaster);
  // The plug-ins get the first argument, 133; the 999 does not reach them.
  rig.song->metro->set_bpm(133.0f, 999.0f);
  EXPECT_DOUBLE_EQ(first->getTempo(), 133.0);
  EXPECT_DOUBLE_EQ(last->getTempo(), 133.0);
  EXPECT_DOUBLE_EQ(onMaster->getTempo(), 133.0);
  // The clamped tempo is what the plug-ins get.
  rig.song->metro->set_bpm(0.25f, 1.0f);
  // 0.25 is raised to 1.0 before it is handed on.
  EXPECT_DOUBLE_EQ(first->getTempo(), 1.0);
}

}  // namespace
}  // namespace tw
