/*
 * Checks that building a Song reads the metronome choice from the preferences, prepares the click,
 * and on failure both logs it and keeps a message pending. That message is shared state which
 * TakePendingMetronomeClickError returns and clears, so the fixture empties it before and after
 * each test. A last test, outside the fixture, checks that tempo changes reach the plug-ins on the
 * tracks.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine/metro.h"
#include "engine/metronome_click.h"
#include "session/song.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "track_block_rig.h"

namespace tw {
namespace {

// A per-user folder of its own, so the preferences file read ahead of the full load is ours.
class MetronomeBootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "Tarnwick");
    TakePendingMetronomeClickError();
  }
  void TearDown() override { TakePendingMetronomeClickError(); }
  void WritePreferences(const std::string& json) {
    // The content is JSON despite the .xml name. The temporary stream closes at the end of the
    // statement, so the file is complete before anything reads it.
    std::ofstream(dir_.path() / "Tarnwick" / "SettingsPreferences.xml") << json;
  }

  // Must stay ahead of env_, whose initialiser uses its path; members are initialised in the order
  // they are declared.
  test::ScopedTempDir dir_;
  test::ScopedEnv env_{"LOCALAPPDATA", dir_.path().string()};
};

struct BootstrapCase {
  const char* preferences;
  const char* soundId;
  bool logged;
};

TEST_F(MetronomeBootstrapTest, SongConstructionReadsTheClickChoiceAndLogsOnlyAFailedClick) {
  // A missing, non-text or unreadable choice falls back to ORIGINAL without a log entry. Only the
  // user sample fails, as no such sample was put in this folder.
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
    MetronomeClickChoice choice;
    ReadEarlyMetronomePreferences(choice);
    EXPECT_EQ(choice.soundId, c.soundId);

    // Capturing starts before the Song is built and ends after it is destroyed, so the log covers
    // its whole life.
    test::LogCapture capture;
    { Song song; }
    const std::string log = capture.Finish();
    const bool logged =
        log.find("[Song:") != std::string::npos &&
        log.find("[DIAG] MetronomeBootstrap status=error message=No se pudo preparar la claqueta "
                 "activa.") != std::string::npos;
    EXPECT_EQ(logged, c.logged) << log;
    // The failure stays pending for start-up to show; a prepared click leaves nothing.
    EXPECT_EQ(TakePendingMetronomeClickError(),
              c.logged ? "No se pudo preparar la claqueta activa." : "");
  }
}

TEST_F(MetronomeBootstrapTest, PreparedClickClearsAnEarlierFailure) {
  std::string message;
  EXPECT_FALSE(PrepareActiveMetronomeClick({"USER", "Missing"}, message));
  EXPECT_EQ(message, "No se pudo preparar la claqueta activa.");
  // An empty sound id is accepted, and success clears both the caller's message and the pending
  // one left by the failure above.
  EXPECT_TRUE(PrepareActiveMetronomeClick({"", ""}, message));
  EXPECT_TRUE(message.empty());
  EXPECT_EQ(TakePendingMetronomeClickError(), "");
}

TEST(MetroTempoTest, NewTempoReachesThePluginOfEveryOccupiedTrackSlot) {
  test::TrackBlockRig rig{48000.0, 256};
  auto first = std::make_shared<test::ScriptedPlugin>(48000.0, 256);
  auto last = std::make_shared<test::ScriptedPlugin>(48000.0, 256);
  rig.adopt(0, first);
  rig.adopt(Track::kPluginSlotCount - 1, last);
  // Slot 5 lies between the two real plug-ins, so the walk over the slots has to pass an empty
  // holder and carry on to reach the last one.
  rig.adopt(5, nullptr);  // a holder without a plug-in is skipped
  rig.song->metro->set_bpm(133.0f, 999.0f);
  EXPECT_DOUBLE_EQ(first->getTempo(), 133.0);
  EXPECT_DOUBLE_EQ(last->getTempo(), 133.0);
  // The clamped tempo is what the plug-ins get.
  rig.song->metro->set_bpm(0.25f, 1.0f);
  EXPECT_DOUBLE_EQ(first->getTempo(), 1.0);
}

}  // namespace
}  // namespace tw
