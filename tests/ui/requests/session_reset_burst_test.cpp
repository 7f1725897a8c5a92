// Bursts of the page's session edits sent without waiting for their answers, as a hostile page
// sends them, with a session change in the middle: the core takes the edits in batches of its
// own choosing, and the session change comes while refusals it wrote wait for the event pump and
// accepted edits still wait for the core. The page hears every refusal the log writes, and is
// told how many of the edits it was answered "ok" for the change dropped.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "midimap/midi_map_actions.h"
#include "persistence/project_files.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "ui/requests/request_rig.h"

namespace tw {
namespace {

using nlohmann::json;

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

enum class Change { kNewProject, kRebuildSession, kProjectLoad };

struct ChangeCase {
  const char* name;
  Change change;
};

void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

class SessionResetBurstTest : public ::testing::TestWithParam<ChangeCase> {
 protected:
  SessionResetBurstTest() {
    InstallProjectFiles();
    InstallMidiMapActions();
    rig_.allowSessionChanges();
  }

  Song& song() { return rig_.core.song(); }

  // One of the edits of the burst, drawn at random, for the session as the UI thread sees it
  // (the core may not have taken the edits before it).
  json RandomEdit(std::mt19937& random) {
    int lastScene = 0;
    int deletable = -1;  // the last ordinary track but the first
    {
      std::lock_guard lock(song().structureMutex);
      lastScene = song().sceneCount - 1;
      for (const Track* t : song().tracks) {
        if (t && t->id > 0 && t->id < 1000) deletable = t->id;
      }
    }
    switch (random() % 9) {
      case 0:
        return {{"type", "addScene"}};
      case 1:
        return {{"type", "deleteScene"}, {"sceneIndex", lastScene}};
      case 2:
        return {{"type", "addTrack"}};
      case 3:
        return deletable > 0 ? json{{"type", "deleteTrack"}, {"trackId", deletable}} : json{{"type", "addTrack"}};
      case 4:
        return {{"type", "duplicateTrack"}, {"trackId", 0}};
      case 5:
        return {{"type", "cellClear"}, {"trackId", 0}, {"sceneId", "sc1"}};
      case 6:
        return {{"type", "sessionUndo"}};
      case 7:
        return {{"type", "sessionRedo"}};
      default:
        return {{"type", "midiMap:add"}, {"parentTrackIndex", -1}, {"controlName", "PLAY_SONG"},
                {"note", static_cast<int>(random() % 120)}, {"channel", 0}};
    }
  }

  // Sends the edit; true when the page was answered "ok" and the edit waits for the core (a
  // mapping edit is made at once, and only its history record waits).
  bool SendEdit(const json& edit) {
    bool accepted = false;
    for (const json& message : rig_.send(edit)) {
      if (message.value("type", "") == "ack" && message.value("ok", false)) accepted = true;
    }
    return accepted && edit["type"] != "midiMap:add";
  }

  // The core takes everything queued, the pump leaves it waiting.
  void RunCoreDry() {
    for (int i = 0; i < 64 && rig_.core.queuedCommands() > 0; ++i) rig_.core.runPasses(1);
    ASSERT_EQ(rig_.core.queuedCommands(), 0u);
  }
  void Pump() {
    for (int i = 0; i < 32; ++i) PumpMainShellSpaEvents(rig_.view.get());
  }

  void ChangeSession(Change change, const std::string& savedPath) {
    switch (change) {
      case Change::kNewProject:
        rig_.send({{"type", "newProject"}});
        break;
      case Change::kRebuildSession:
        rig_.send({{"type", "rebuildSession"}});
        break;
      case Change::kProjectLoad:
        rig_.send({{"type", "projectLoad"}, {"filepath", savedPath}});
        rig_.scheduler.AdvanceMs(2000);
        break;
    }
  }

  test::ScopedTempDir temp_;
  test::RequestRig rig_;
};

TEST_P(SessionResetBurstTest, EveryRefusalAndTheDroppedEditsReachThePage) {
  const std::string saved = (temp_.path() / "burst.twp").string();
  ASSERT_TRUE(song().save_project_consistent(saved));
  song().savedRevision = song().editRevision.load();
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    rig_.view->Clear();
    test::LogCapture log;

    // The burst before the change: the core takes what is queued now and then.
    for (int i = 0; i < 80; ++i) {
      SendEdit(RandomEdit(random));
      if (random() % 8 == 0) RunCoreDry();
      if (random() % 16 == 0) Pump();
    }
    // Two edits built for the same session, of which the second is refused once the first has
    // changed it: the refusal waits for the pump as the session changes.
    SendEdit({{"type", "addTrack"}});
    SendEdit({{"type", "addScene"}});
    RunCoreDry();
    // Edits answered "ok" that the core has not taken yet.
    uint64_t waiting = 0;
    for (int i = 0; i < 12; ++i) waiting += SendEdit(RandomEdit(random)) ? 1 : 0;
    ASSERT_GT(rig_.core.queuedCommands(), 0u);

    song().savedRevision = song().editRevision.load();  // no question about unsaved changes
    ChangeSession(GetParam().change, saved);

    // The burst goes on in the new session.
    for (int i = 0; i < 40; ++i) {
      SendEdit(RandomEdit(random));
      if (random() % 8 == 0) RunCoreDry();
    }
    RunCoreDry();
    Pump();
    song().savedRevision = song().editRevision.load();

    const std::string text = log.Finish();
    size_t refusalsHeard = 0;
    std::vector<json> dropped;
    for (const json& message : rig_.view->MessagesOfType("infoMessage")) {
      if (message["code"] == 1002) ++refusalsHeard;
      if (message["code"] == 1003) dropped.push_back(message);
    }
    const size_t refusalsLogged = Occurrences(text, "[DIAG] SessionEditRefused");
    EXPECT_GT(refusalsLogged, 0u);
    EXPECT_EQ(refusalsHeard, refusalsLogged);
    ASSERT_EQ(dropped.size(), 1u) << "one message for the edits the change dropped";
    EXPECT_EQ(dropped[0]["text"],
              "Edits accepted but not applied because the session changed: " + std::to_string(waiting) + ".");
    EXPECT_NE(text.find("[DIAG] SessionResetEditsDropped edits=" + std::to_string(waiting)), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryChange, SessionResetBurstTest,
                         ::testing::Values(ChangeCase{"newProject", Change::kNewProject},
                                           ChangeCase{"rebuildSession", Change::kRebuildSession},
                                           ChangeCase{"projectLoad", Change::kProjectLoad}),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// The message is in the interface language, and a change with nothing waiting says nothing.
TEST(SessionResetDroppedEditsTest, TheMessageIsInTheInterfaceLanguageAndOnlyWhenEditsWereDropped) {
  test::RequestRig rig;
  PublishRuntimeContext({&rig.core.song(), &rig.core.control(), nullptr, true, false});
  const auto infoMessages = [&rig] { return rig.view->MessagesOfType("infoMessage"); };

  rig.send({{"type", "newProject"}});
  rig.settle();
  EXPECT_TRUE(infoMessages().empty());

  SongSettings prefs = GetPreferencesSnapshot();
  prefs.uiLanguage = "ES";
  PublishPreferences(prefs);
  ASSERT_TRUE(rig.reply({{"type", "addScene"}}).value("ok", false));
  ASSERT_TRUE(rig.reply({{"type", "addScene"}}).value("ok", false));
  rig.send({{"type", "newProject"}});
  rig.settle();
  prefs.uiLanguage = "EN";
  PublishPreferences(prefs);
  ASSERT_EQ(infoMessages().size(), 1u);
  EXPECT_EQ(infoMessages()[0]["code"], 1003);
  EXPECT_EQ(infoMessages()[0]["text"], "Ediciones aceptadas que no se aplicaron porque la sesión cambió: 2.");
}

}  // namespace
}  // namespace tw
