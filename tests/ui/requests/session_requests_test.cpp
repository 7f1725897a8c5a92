/*
 * Drives the page's getSession, rebuildSession, sessionUndo and sessionRedo requests through a
 * RequestRig and checks the replies, the messages that reach the view and the log. Undo and redo
 * are queued for the core, so their effect is read after settle(), while a getSession held back by
 * plug-in restores runs on a scheduler that the test advances by hand. Preferences, project file
 * access and the engine flag are reached through free functions and a singleton, not the rig, so a
 * test sets the values it depends on before it sends its request.
 */
#include "ui/requests/session_requests.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/scoped_audio_engine_pause.h"
#include "persistence/project_files.h"
#include "runtime/preferences.h"
#include "session/song/project_file_access.h"
#include "session/song/song.h"
#include "support/log_capture.h"
#include "ui/requests/request_rig.h"

namespace tw {
namespace {

using nlohmann::json;

size_t Snapshots(const test::RequestRig& rig) { return rig.view->MessagesOfType("sessionInit").size(); }

TEST(SessionRequestsTest, GetSessionAnswersAtOnceWhenNothingIsRestored) {
  test::RequestRig rig;
  test::LogCapture log;
  EXPECT_TRUE(rig.reply({{"type", "getSession"}}).is_null());
  EXPECT_EQ(Snapshots(rig), 1u);
  // With the Song hidden the request adds no snapshot, so the count stays at 1, yet its signal is
  // still logged: two requests, two signals.
  rig.hideSong();
  rig.send({{"type", "getSession"}});
  EXPECT_EQ(Snapshots(rig), 1u);
  const std::string text = log.Finish();
  size_t signals = 0;
  for (size_t at = text.find("WebViewSignal type=sessionInit source=getSession"); at != std::string::npos;
       at = text.find("WebViewSignal type=sessionInit source=getSession", at + 1)) {
    ++signals;
  }
  EXPECT_EQ(signals, 2u);
}

// When the snapshot goes out while restores settle: quiet checks counted from the first check,
// three in a row; a budget of 160 checks 75 ms apart; a web view session change drops it.
TEST(SessionRequestsTest, GetSessionWaitsForQuietRestoresOrTheTimeout) {
  struct Case {
    const char* name;
    int settleAfterMs;  // restores end this long after the request; -1 never
    bool reloadAt100Ms;
    int64_t sentAtMs;   // -1: never sent
    bool timeoutLogged;
  } cases[] = {
      {"settles between the first and second check", 100, false, 4 * 75, false},
      {"never settles", -1, false, 161 * 75, true},
      {"page reloaded while waiting", -1, true, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RequestRig rig;
    test::LogCapture log;
    rig.setPendingPluginRestores(1);
    const int64_t start = rig.scheduler.nowMs;
    rig.send({{"type", "getSession"}});
    int64_t sentAt = -1;
    // The range runs past the timeout at 161 * 75 = 12075 ms, so the reloaded case also shows that
    // a dropped request sends nothing when its budget would have ended.
    for (int64_t t = 0; t <= 13000 && sentAt < 0; t += 25) {
      // Compared for equality with a clock that moves in steps of 25, so a settle time must be a
      // multiple of 25 or it is never applied.
      if (c.settleAfterMs >= 0 && t == c.settleAfterMs) rig.core.core().pendingPluginLoadCount.store(0);
      if (c.reloadAt100Ms && t == 100) AdvanceMainShellSessionGeneration();
      rig.scheduler.AdvanceMs(25);
      if (Snapshots(rig) > 0) sentAt = rig.scheduler.nowMs - start;
    }
    // A further second would bring out a second snapshot.
    rig.scheduler.AdvanceMs(1000);
    EXPECT_EQ(Snapshots(rig), c.sentAtMs < 0 ? 0u : 1u);
    if (c.sentAtMs >= 0) {
      EXPECT_NEAR(sentAt, c.sentAtMs, 25);
    }
    const std::string text = log.Finish();
    EXPECT_EQ(text.find("WebRequestTimeout request=getSession") != std::string::npos, c.timeoutLogged);
    // Two of the cases end with the restore still pending.
    rig.core.core().pendingPluginLoadCount.store(0);
  }
}

TEST(SessionRequestsTest, RebuildBuildsTheSessionThePreferencesDescribe) {
  test::RequestRig rig;
  SongSettings prefs = GetPreferencesSnapshot();
  prefs.initSongMode = 0;
  prefs.totalScenes = 0;
  PublishPreferences(prefs);
  const uint64_t before = rig.core.song().projectSessionGeneration.load();
  EXPECT_TRUE(rig.reply({{"type", "rebuildSession"}}).is_null());
  EXPECT_NE(rig.core.song().projectSessionGeneration.load(), before);
  EXPECT_EQ(rig.core.song().sceneCount, 1);  // a session always has a scene, or it could not be loaded again
  const auto snapshots = rig.view->MessagesOfType("sessionInit");
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0]["fullReset"], true);
  EXPECT_EQ(ScopedAudioEnginePause::openGuardCount(), 0);

  // Without a Song only the stop is queued.
  rig.view->Clear();
  // Emptied first, so that the count below holds this request's commands alone.
  rig.drainCommandBus();
  rig.hideSong();
  rig.send({{"type", "rebuildSession"}});
  EXPECT_EQ(rig.core.queuedCommands(), 1u);
  EXPECT_TRUE(rig.view->MessagesOfType("sessionInit").empty());
}

bool AcceptAnything(const std::string&, std::string&, nlohmann::json*) { return true; }
// Throws an int, which a handler for std::exception does not catch.
bool ThrowOnLoad(Song&, const std::string&, const nlohmann::json*) { throw 42; }

// A rebuild that fails halfway must not leave the audio engine paused.
TEST(SessionRequestsTest, AFailedRebuildResumesTheEngine) {
  test::RequestRig rig;
  // A copy of the installed access with two functions replaced: validation passes, so the failure
  // comes from the load itself.
  ProjectFileAccess failing = GetProjectFileAccess();
  failing.validate = &AcceptAnything;
  failing.load = &ThrowOnLoad;
  InstallProjectFileAccess(failing);
  SongSettings prefs = GetPreferencesSnapshot();
  prefs.initSongMode = 1;
  prefs.default_song_path = "/templates/broken.twp";
  PublishPreferences(prefs);
  AudioServer::instance()->engineEnabled.store(1);
  test::LogCapture log;
  rig.send({{"type", "rebuildSession"}});
  // Puts the real project file functions back before the checks, so the throwing load does not
  // stay installed.
  InstallProjectFiles();
  EXPECT_EQ(AudioServer::instance()->engineEnabled.load(), 1);
  EXPECT_EQ(ScopedAudioEnginePause::openGuardCount(), 0);
  EXPECT_TRUE(rig.view->MessagesOfType("sessionInit").empty());
  EXPECT_NE(log.Finish().find("WebRequestError request=rebuildSession"), std::string::npos);
}

TEST(SessionRequestsTest, UndoAndRedoQueueTheStepAndSayOnlyThatItWasQueued) {
  test::RequestRig rig;
  // Nothing has been edited in this test yet, and the answer is still ok.
  EXPECT_TRUE(test::HasMembers(rig.reply({{"type", "sessionUndo"}}), {{"op", "sessionUndo"}, {"ok", true}}));
  rig.settle();
  rig.reply({{"type", "tempo:set"}, {"bpm", 90}});
  rig.settle();
  ASSERT_EQ(rig.core.song().get_bpm(), 90.0);
  rig.reply({{"type", "sessionUndo"}});
  rig.settle();
  EXPECT_EQ(rig.core.song().get_bpm(), 120.0);
  EXPECT_TRUE(test::HasMembers(rig.reply({{"type", "sessionRedo"}}), {{"ok", true}}));
  rig.settle();
  EXPECT_EQ(rig.core.song().get_bpm(), 90.0);
  EXPECT_FALSE(rig.view->MessagesOfType("sessionHistoryState").empty());

  // Taken before the bus is filled, to show below that the refused redo changed nothing once the
  // queue is free again.
  const std::string before = rig.core.fingerprint();
  rig.fillCommandBus();
  const json full = rig.reply({{"type", "sessionRedo"}});
  EXPECT_TRUE(test::HasMembers(full, {{"ok", false}, {"error", "queueUnavailableOrFull"}}));
  EXPECT_TRUE(full.contains("uiBus"));
  rig.drainCommandBus();
  rig.settle();
  EXPECT_EQ(rig.core.fingerprint(), before);

  rig.hideSong();
  EXPECT_TRUE(test::HasMembers(rig.reply({{"type", "sessionUndo"}}), {{"ok", false}, {"error", "songNotAvailable"}}));
}

}  // namespace
}  // namespace tw
