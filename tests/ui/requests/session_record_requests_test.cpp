/*
 * Drives the session-record requests a page can send (start, pause, resume, stop, open folder)
 * through a request rig and checks what the page is told, what is queued for the core and what
 * ends up on disk. A start resolves a folder from the preferences and the project, picks a file
 * name and announces it in "sessionRecordInfo", while the master's own flags change only once the
 * queued commands have run. Tests therefore check replies and queue counts straight after a send,
 * and recording state after a settle. Refused requests are recognised by an empty queue, a missing
 * announcement or a logged reason.
 */
#include "ui/requests/session_record_requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/audio_server.h"
#include "engine/master.h"
#include "runtime/paths.h"
#include "runtime/preferences.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_files.h"
#include "ui/requests/file_requests_fixture.h"
#include "ui/requests/request_rig.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

using nlohmann::json;

class SessionRecordTest : public ::testing::Test {
 protected:
  // The master records at the engine's rate, so the engine has one.
  SessionRecordTest() { rig_.core.setEngineRunning(false, 48000.0, 256); }
  // The body runs while the rig and the folder still exist, so a recording a test left running, or
  // left by a failed ASSERT, is ended before either goes away.
  ~SessionRecordTest() override {
    rig_.send({{"type", "sessionRecord:stop"}});
    rig_.settle();
  }
  // Changes a copy of the current preferences and publishes it whole, so settings other than these
  // two keep their values.
  void Prefer(const std::string& location, const std::string& fixed) {
    SongSettings prefs = GetPreferencesSnapshot();
    prefs.sessionRecordLocation = location;
    prefs.sessionRecordFixedDir = fixed;
    PublishPreferences(prefs);
  }
  Master& master() { return *rig_.core.song().master; }

  // Declared before the rig so that it is destroyed after it: the folder outlives whatever still
  // writes into it.
  test::ScopedTempDir temp_;
  test::RequestRig rig_;
};

TEST_F(SessionRecordTest, TheFolderFollowsThePreferenceAndTheProject) {
  const fs::path songs = temp_.path() / "Songs";
  const fs::path fixed = temp_.path() / "Fixed";
  // Each row pairs a preference and a project state with the folder expected. An unsaved project
  // falls back from PROJECT to the fixed folder, and to the per-user Temp folder when that is
  // empty; an unknown location goes to Temp even for a saved project.
  struct Case {
    const char* name;
    std::string location;
    std::string fixedDir;
    bool saved;
    const char* resolved;
    fs::path folder;
  } cases[] = {
      {"saved project", "PROJECT", fixed.string(), true, "PROJECT", songs / "Recordings"},
      {"unsaved, fixed folder", "PROJECT", fixed.string(), false, "FIXED", fixed},
      {"unsaved, no fixed folder", "PROJECT", "", false, "TEMP", GetPerUserFolder() / "Temp" / "Recordings"},
      {"another location", "SOMEWHERE", "", true, "TEMP", GetPerUserFolder() / "Temp" / "Recordings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty project folder is what makes the session count as unsaved here.
    rig_.core.song().projectDir = c.saved ? songs.string() : std::string();
    Prefer(c.location, c.fixedDir);
    // Drops the previous case's announcement, or the count of one below would fail from the second
    // case on.
    rig_.view->Clear();
    EXPECT_TRUE(rig_.send({{"type", "sessionRecord:start"}}).size() == 1);
    const auto infos = rig_.view->MessagesOfType("sessionRecordInfo");
    ASSERT_EQ(infos.size(), 1u);
    const json& info = infos[0];
    EXPECT_EQ(info["requestedLocation"], c.location);
    EXPECT_EQ(info["resolvedLocation"], c.resolved);
    // The flag is raised only when the project's folder was asked for and there is none: true for
    // the second and third rows, false for the others.
    EXPECT_EQ(info["unsavedProject"], c.location == "PROJECT" && !c.saved);
    EXPECT_EQ(info["recordingDir"], c.folder.string());
    const fs::path file = info["recordingPath"].get<std::string>();
    EXPECT_EQ(file.parent_path(), c.folder);
    EXPECT_EQ(file.filename().string().rfind("Master_", 0), 0u);
    EXPECT_EQ(file.extension(), ".wav");
    rig_.settle();
    EXPECT_TRUE(master().recording.load());
    EXPECT_TRUE(fs::exists(file));
    rig_.send({{"type", "sessionRecord:openFolder"}});
    EXPECT_EQ(rig_.launcher.revealed.back(), file.string());
    // The next case needs the master idle, because a start during a recording is refused without
    // an announcement.
    rig_.send({{"type", "sessionRecord:stop"}});
    rig_.settle();
    EXPECT_FALSE(master().recording.load());
  }
}

// A folder that cannot hold the recording is not announced as recording.
TEST_F(SessionRecordTest, AFolderThatCannotBeUsedStartsNothing) {
  const fs::path file = test::WriteBytes(temp_.path() / "a-file", "x");
  // A relative path, a path beneath something that is a file on Linux, and a path that is itself a
  // regular file.
  for (const std::string& fixed : {std::string("relative/Recordings"), std::string("/proc/version/Recordings"),
                                   file.string()}) {
    SCOPED_TRACE(fixed);
    Prefer("FIXED", fixed);
    test::LogCapture log;
    EXPECT_TRUE(rig_.send({{"type", "sessionRecord:start"}}).empty());
    EXPECT_EQ(rig_.core.queuedCommands(), 0u);
    EXPECT_NE(log.Finish().find("[DIAG] SessionRecordError action=start reason=folderUnavailable"), std::string::npos);
  }
  // The relative path must not have been created under the working directory either.
  EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(SessionRecordTest, LinkedRecordMonitorTracksStartWithItOnceOnly) {
  Song& song = rig_.core.song();
  song.get_track_by_id(1)->set_is_record_monitor(true);
  song.get_track_by_id(1)->rmStartWithMaster = true;
  song.get_track_by_id(0)->rmStartWithMaster = true;  // not a record monitor: not fired
  Prefer("FIXED", (temp_.path() / "Rec").string());
  rig_.send({{"type", "sessionRecord:start"}});
  const json info = rig_.view->MessagesOfType("sessionRecordInfo").at(0);
  EXPECT_EQ(info["rmFireQueuedCount"], 1);
  EXPECT_EQ(info["rmFireDroppedCount"], 0);
  // The master's start and the one linked track's: track 0 adds none.
  EXPECT_EQ(rig_.core.queuedCommands(), 2u);
  rig_.settle();
  ASSERT_TRUE(master().recording.load());

  // A second start while recording would end the linked takes and announce a file never
  // written: it changes nothing.
  test::LogCapture log;
  EXPECT_TRUE(rig_.send({{"type", "sessionRecord:start"}}).empty());
  EXPECT_EQ(rig_.core.queuedCommands(), 0u);
  EXPECT_NE(log.Finish().find("reason=alreadyRecording"), std::string::npos);
  // The view was not cleared, so the one message is still the first start's.
  EXPECT_EQ(rig_.view->MessagesOfType("sessionRecordInfo").size(), 1u);
}

TEST_F(SessionRecordTest, PauseResumeAndStopForwardOnlyWhatApplies) {
  // Without a Song nothing is posted or announced.
  rig_.hideSong();
  for (const char* type : {"sessionRecord:start", "sessionRecord:pause", "sessionRecord:stop"}) {
    EXPECT_TRUE(rig_.send({{"type", type}}).empty()) << type;
    EXPECT_EQ(rig_.core.queuedCommands(), 0u) << type;
  }
  rig_.showSong();

  for (const char* type : {"sessionRecord:pause", "sessionRecord:resume"}) {
    EXPECT_TRUE(rig_.send({{"type", type}}).empty());
    EXPECT_EQ(rig_.core.queuedCommands(), 0u) << type;
  }
  // Unlike pause and resume, a stop is forwarded even when nothing records.
  rig_.send({{"type", "sessionRecord:stop"}});
  EXPECT_EQ(rig_.core.queuedCommands(), 1u);
  rig_.drainCommandBus();

  Prefer("FIXED", (temp_.path() / "Rec").string());
  rig_.send({{"type", "sessionRecord:start"}});
  rig_.settle();
  rig_.send({{"type", "sessionRecord:pause"}});
  rig_.settle();
  EXPECT_TRUE(master().recordingPaused.load());
  rig_.send({{"type", "sessionRecord:resume"}});
  rig_.settle();
  EXPECT_FALSE(master().recordingPaused.load());

  test::LogCapture log;
  // The recording is still running here, which matters for the pause: when idle it would be
  // dropped before it ever met the full queue.
  rig_.fillCommandBus();
  for (const char* type : {"sessionRecord:pause", "sessionRecord:stop"}) rig_.send({{"type", type}});
  rig_.drainCommandBus();
  const std::string text = log.Finish();
  EXPECT_NE(text.find("SessionRecordError action=pause reason=queueUnavailableOrFull"), std::string::npos);
  EXPECT_NE(text.find("SessionRecordError action=stop reason=queueUnavailableOrFull"), std::string::npos);
}

TEST_F(SessionRecordTest, AFullBusStartsNothingAndARestartInTheSameSecondTakesANewName) {
  Prefer("FIXED", (temp_.path() / "Rec").string());
  rig_.fillCommandBus();
  test::LogCapture log;
  rig_.send({{"type", "sessionRecord:start"}});
  rig_.drainCommandBus();
  EXPECT_TRUE(rig_.view->MessagesOfType("sessionRecordInfo").empty());
  EXPECT_NE(log.Finish().find("SessionRecordError action=start reason=queueUnavailableOrFull"), std::string::npos);

  const fs::path folder = temp_.path() / "Same";
  fs::create_directories(folder);
  EXPECT_EQ(MakeSessionRecordFilePath(folder, "260101_120000").filename(), "Master_260101_120000.wav");
  // An empty file is enough to take a name, as the choice goes by existence; the suffix then
  // counts up from _2.
  test::WriteBytes(folder / "Master_260101_120000.wav", "");
  EXPECT_EQ(MakeSessionRecordFilePath(folder, "260101_120000").filename(), "Master_260101_120000_2.wav");
  test::WriteBytes(folder / "Master_260101_120000_2.wav", "");
  EXPECT_EQ(MakeSessionRecordFilePath(folder, "260101_120000").filename(), "Master_260101_120000_3.wav");
}


// Before any device runs the engine has no rate: the request gives the recording 44100 rather
// than a start the master refuses after the page was told it records.
TEST_F(SessionRecordTest, WithoutAnEngineRateTheRecordingIsWrittenAt44100) {
  const double instanceRate = AudioServer::instance()->sampleRate.load();
  // Both the shared server's rate and the rig's engine rate are zeroed, so neither can supply one.
  AudioServer::instance()->sampleRate.store(0.0);
  rig_.core.setEngineRunning(false, 0.0, 256);
  Prefer("FIXED", (temp_.path() / "Rec").string());
  rig_.send({{"type", "sessionRecord:start"}});
  const auto infos = rig_.view->MessagesOfType("sessionRecordInfo");
  ASSERT_EQ(infos.size(), 1u);
  const fs::path file = infos[0]["recordingPath"].get<std::string>();
  rig_.settle();
  EXPECT_TRUE(master().recording.load());
  rig_.send({{"type", "sessionRecord:stop"}});
  rig_.settle();
  AudioServer::instance()->sampleRate.store(instanceRate);
  const std::string wav = test::ReadFile(file);
  // A WAV header holds the sample rate in bytes 24 to 27, so at least 28 bytes are needed.
  ASSERT_GE(wav.size(), 28u);
  uint32_t rate = 0;
  // The rate is little-endian, so it is built from the highest byte down: 44100 is 0xAC44, stored
  // as 44 AC 00 00, and the loop goes 0, 0, 0xAC, 0xAC44. Without the unsigned cast, 0xAC could
  // sign-extend and set the upper bits.
  for (int i = 3; i >= 0; --i) rate = (rate << 8) | static_cast<unsigned char>(wav[24 + i]);
  EXPECT_EQ(rate, 44100u);
}

}  // namespace
}  // namespace tw
