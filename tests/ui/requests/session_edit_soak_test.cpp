// A seeded soak of the page's structure edits: tracks and scenes added, deleted, duplicated and
// copied, undone, redone and jumped over in the history, and the session made new, loaded and
// rebuilt, all sent without waiting for the core. The core's passes and the UI thread's posted
// and scheduled work run in turns of the seed's choosing, as the two threads would. Every request
// gets its final reply; then the page goes on sending until the session ends with the UI thread's
// queue unrun, as a quit ends it; and nothing the session made is left without an owner.
//
// TW_SOAK_SEED (first seed), TW_SOAK_SEEDS (how many seeds) and TW_SOAK_REQUESTS (requests per
// seed) make a longer soak than the one the test suite runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "midimap/midi_map_actions.h"
#include "persistence/project_files.h"
#include "queue/off_core_reclaimer.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "support/scoped_env.h"
#include "ui/requests/request_rig.h"

namespace tw {
namespace {

using nlohmann::json;

constexpr int kEditRefusedCode = 1002;

uint32_t EnvCount(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

// True when LeakSanitizer finds blocks that nothing points to any more; it prints them.
bool LeaksFound() {
#if defined(__SANITIZE_ADDRESS__)
  return __lsan_do_recoverable_leak_check() != 0;
#else
  return false;
#endif
}

// A member's text; empty when it is missing or not a string.
std::string TextOf(const json& message, const char* key) {
  const auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class SessionEditSoakTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InstallProjectFiles();
    InstallMidiMapActions();
  }
  void SetUp() override {
    // Leaks of tests run before these in the same process would be laid at their door.
    checkLeaks_ = !LeaksFound();
    if (!checkLeaks_) std::fprintf(stderr, "leaks found before this test: its own check is left to the exit\n");
  }

  // After a session ended: what its last passes and its history's end handed to the reclaimer is
  // freed, as the reclaimer's thread would soon after, and nothing may be left unowned.
  void ExpectNothingUnowned(const std::string& what) {
    ReclaimRetiredObjects();
    if (checkLeaks_) {
      EXPECT_FALSE(LeaksFound()) << what << " left memory that nothing owns";
    }
  }

 private:
  bool checkLeaks_ = false;
};

// One seed's session, played as a page that never waits.
class SoakSession {
 public:
  SoakSession(uint32_t seed, const std::string& projectPath) : random_(seed), projectPath_(projectPath) {
    rig_.allowSessionChanges();
  }

  Song& song() { return rig_.core.song(); }

  // Saves the session as the project the loads read.
  void SaveProject() {
    ASSERT_TRUE(song().save_project_consistent(projectPath_));
    song().savedRevision = song().editRevision.load();
  }

  // One request, then the turns the seed draws.
  void Step() {
    Send(RandomRequest(true));
    if (Chance(3)) rig_.runCoreTurn(1 + Below(3));
    if (Chance(4)) UiTurn(Below(300));
  }

  // Runs both threads until every request has its final reply (or a generous bound is reached);
  // a question still open is answered "cancel".
  void Settle() {
    for (int round = 0; round < 400 && !waiting_.empty(); ++round) {
      for (int i = 0; i < 64 && rig_.core.queuedCommands() > 0; ++i) rig_.runCoreTurn(1);
      rig_.runCoreTurn(1);
      UiTurn(500);
      for (uint64_t prompt : prompts_) {
        Send({{"type", "unsavedProjectTransitionPromptResponse"}, {"requestId", prompt}, {"action", "cancel"}});
      }
      prompts_.clear();
    }
    rig_.runCoreTurn(2);
    UiTurn(2000);
  }

  // The requests without a final reply, by id and type.
  std::vector<std::string> Unanswered() const {
    std::vector<std::string> open;
    for (const auto& [id, type] : waiting_) open.push_back(id + " " + type);
    return open;
  }

  // The page's last edits while the program quits: the core takes some of them, and what the
  // core hands the UI thread meanwhile is left in its queue, which the session's end drops.
  void SendUntilTheQuit(int requests) {
    for (int i = 0; i < requests; ++i) {
      Send(RandomRequest(false));
      if (Chance(2)) rig_.runCoreTurn(1);
    }
    rig_.runCoreTurn(1);
  }

 private:
  bool Chance(uint32_t oneIn) { return random_() % oneIn == 0; }
  int Below(int n) { return n > 0 ? static_cast<int>(random_() % static_cast<uint32_t>(n)) : 0; }

  void Send(json request) {
    const std::string type = TextOf(request, "type");
    rig_.send(std::move(request));
    waiting_[rig_.lastRequestId] = type;
    Read();
  }

  void UiTurn(int ms) {
    rig_.scheduler.AdvanceMs(ms);
    PumpMainShellSpaEvents(rig_.view.get());
    Read();
  }

  // Takes in what reached the page: final replies, the history the page last saw, and the
  // questions it is asked.
  void Read() {
    for (const std::string& text : rig_.view->posted) {
      const json message = json::parse(text);
      if (!message.is_object()) continue;
      const std::string type = TextOf(message, "type");
      if (type == "sessionHistoryState") history_ = message;
      if (type == "unsavedProjectTransitionPrompt") prompts_.push_back(message.value("requestId", uint64_t{0}));
      const std::string id = TextOf(message, "_hostBridgeRequestId");
      if (id.empty() || (type == "commandAck" && TextOf(message, "phase") == "received")) continue;
      waiting_.erase(id);
    }
    rig_.view->Clear();
  }

  // The page's view of the session: the ordinary tracks' ids, the Returns' and the scene count.
  struct View {
    std::vector<int> tracks;
    std::vector<int> returns;
    int scenes = 0;
  };
  View Look() {
    View view;
    std::lock_guard lock(song().structureMutex);
    for (const Track* t : song().tracks) {
      if (t) (t->is_return_track() ? view.returns : view.tracks).push_back(t->id);
    }
    view.scenes = song().sceneCount;
    return view;
  }

  // A track the page shows, now and then a Return (which may not be deleted or copied).
  int AnyTrack(const View& view) {
    const std::vector<int>& from = view.returns.empty() || !Chance(12) ? view.tracks : view.returns;
    return from.empty() ? Below(4) : from[static_cast<size_t>(Below(static_cast<int>(from.size())))];
  }

  json HistoryJump() {
    json jump = {{"type", "sessionHistoryJump"}, {"redo", Chance(2)}, {"steps", 1 + Below(6)}};
    uint64_t revision = history_.value("revision", uint64_t{0});
    // Now and then a page that has not seen the last change.
    if (Chance(6) && revision > 0) --revision;
    jump["revision"] = revision;
    jump["sessionGeneration"] = history_.value("sessionGeneration", uint64_t{0});
    return jump;
  }

  // Per thousand: the edits, the history and, rarely enough for a history to grow, the session
  // changes and the answers to the questions they ask.
  json RandomRequest(bool sessionChanges) {
    const View view = Look();
    const uint32_t roll = random_() % (sessionChanges ? 1000 : 950);
    if (roll < 130) {
      json add = {{"type", "addTrack"}};
      if (Chance(3)) add["contentType"] = 1;
      if (Chance(3)) add["insertIndex"] = Below(static_cast<int>(view.tracks.size()) + 2);
      return add;
    }
    if (roll < 230) {
      if (!Chance(4)) return {{"type", "deleteTrack"}, {"trackId", AnyTrack(view)}};
      json ids = json::array();
      for (int i = 0, n = 1 + Below(3); i < n; ++i) ids.push_back(AnyTrack(view));
      return {{"type", "deleteTrack"}, {"internalTrackIds", ids}};
    }
    if (roll < 310) {
      json copy = {{"type", "duplicateTrack"}, {"trackId", AnyTrack(view)}};
      if (Chance(3)) copy["insertIndex"] = Below(static_cast<int>(view.tracks.size()) + 2);
      return copy;
    }
    if (roll < 370) return {{"type", "addScene"}};
    if (roll < 430) return {{"type", "deleteScene"}, {"sceneIndex", Below(view.scenes + 1)}};
    if (roll < 490) {
      return {{"type", "copyScene"}, {"fromIndex", Below(view.scenes)}, {"toIndex", Below(view.scenes + 1)}};
    }
    if (roll < 520) return {{"type", "reorderTracks"}, {"fromIndex", Below(6)}, {"toIndex", Below(6)}};
    if (roll < 550) {
      return {{"type", "reorderScenes"}, {"fromIndex", Below(view.scenes)}, {"toIndex", Below(view.scenes)}};
    }
    if (roll < 720) return {{"type", "sessionUndo"}};
    if (roll < 860) return {{"type", "sessionRedo"}};
    if (roll < 950) return HistoryJump();
    // Half the session changes come with unsaved changes, and so with a question first.
    if (Chance(2)) song().savedRevision = song().editRevision.load();
    if (roll < 962) return {{"type", "newProject"}};
    if (roll < 974) return {{"type", "projectLoad"}, {"filepath", projectPath_}};
    if (roll < 986 || prompts_.empty()) return {{"type", "rebuildSession"}};
    const uint64_t prompt = prompts_.back();
    prompts_.pop_back();
    return {{"type", "unsavedProjectTransitionPromptResponse"}, {"requestId", prompt},
            {"action", Chance(2) ? "discard" : "cancel"}};
  }

  test::RequestRig rig_;
  std::mt19937 random_;
  std::string projectPath_;
  std::map<std::string, std::string> waiting_;
  std::vector<uint64_t> prompts_;
  json history_ = json::object();
};

TEST_F(SessionEditSoakTest, EveryRequestIsAnsweredAndNothingIsLeftWithoutAnOwner) {
  const uint32_t firstSeed = EnvCount("TW_SOAK_SEED", 1);
  const uint32_t seeds = EnvCount("TW_SOAK_SEEDS", 3);
  const uint32_t requests = EnvCount("TW_SOAK_REQUESTS", 200);
  test::ScopedTempDir folder;
  for (uint32_t seed = firstSeed; seed < firstSeed + seeds && !HasFailure(); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (TW_SOAK_SEED=" + std::to_string(seed) +
                 " TW_SOAK_SEEDS=1 TW_SOAK_REQUESTS=" + std::to_string(requests) + ")");
    {
      SoakSession session(seed, (folder.path() / ("soak-" + std::to_string(seed) + ".twp")).string());
      session.SaveProject();
      for (uint32_t i = 0; i < requests; ++i) session.Step();
      session.Settle();
      const std::vector<std::string> open = session.Unanswered();
      EXPECT_TRUE(open.empty()) << "requests without a final reply: " << json(open).dump();
      session.SendUntilTheQuit(8);
    }
    ExpectNothingUnowned("the session");
  }
}

// The shortest sequences that lost a track: two edits sent without waiting, the first of which
// changes the session the second's track was built for. The core refuses the second and hands
// its track to the UI thread to free, and the session ends before the UI thread runs it (a quit;
// a test session without a UI loop).
struct HandOverCase {
  const char* name;
  json first;
  json second;
  const char* refused;  // the edit the page is told was refused
};

void PrintTo(const HandOverCase& c, std::ostream* out) { *out << c.name; }

class RefusedTrackHandOverTest : public SessionEditSoakTest, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(RefusedTrackHandOverTest, TheRefusedTrackIsFreedWhenTheUiThreadNeverRunsItsHandOver) {
  const HandOverCase& c = GetParam();
  {
    test::RequestRig rig;
    size_t tracksBefore = 0;
    {
      std::lock_guard lock(rig.core.song().structureMutex);
      tracksBefore = rig.core.song().tracks.size();
    }
    ASSERT_EQ(rig.reply(c.first)["ok"], true);
    ASSERT_EQ(rig.reply(c.second)["ok"], true);
    rig.runCoreTurn(2);
    PumpMainShellSpaEvents(rig.view.get());
    bool told = false;
    for (const json& info : rig.view->MessagesOfType("infoMessage")) {
      const bool refusal = info.value("code", 0) == kEditRefusedCode;
      told = told || (refusal && TextOf(info, "text").find(c.refused) != std::string::npos);
    }
    EXPECT_TRUE(told) << "the page is told the " << c.refused << " was refused";
    std::lock_guard lock(rig.core.song().structureMutex);
    EXPECT_EQ(rig.core.song().tracks.size(), tracksBefore);
  }
  ExpectNothingUnowned("the refused track");
}

INSTANTIATE_TEST_SUITE_P(
    TwoEditsWithoutWaiting, RefusedTrackHandOverTest,
    ::testing::Values(HandOverCase{"addSceneThenAddTrack", {{"type", "addScene"}}, {{"type", "addTrack"}}, "addTrack"},
                      HandOverCase{"addSceneThenDuplicateTrack",
                                   {{"type", "addScene"}},
                                   {{"type", "duplicateTrack"}, {"trackId", 0}},
                                   "duplicateTrack"}),
    [](const ::testing::TestParamInfo<HandOverCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw
