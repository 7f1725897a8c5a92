#include "ui/requests/project_transition_prompt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "persistence/project_files.h"
#include "plugins/plugin_gui_manager.h"
#include "runtime/preferences.h"
#include "session/song/song.h"
#include "support/scoped_env.h"
#include "ui/requests/project_load_request.h"
#include "ui/requests/request_rig.h"

namespace tw {
namespace {

using nlohmann::json;

class ProjectTransitionTest : public ::testing::Test {
 protected:
  ProjectTransitionTest() {
    InstallProjectFiles();
    SongSettings prefs = GetPreferencesSnapshot();
    prefs.initSongMode = 0;
    prefs.totalScenes = 0;
    PublishPreferences(prefs);
  }
  ~ProjectTransitionTest() override {
    ClearPendingProjectTransitionPrompt();
    while (GetPluginEditorModalSuppressionDepth() > 0) PopPluginEditorModalSuppression();
  }

  Song& song() { return rig_.core.song(); }
  void MakeUnsaved() { song().editRevision.store(song().savedRevision + 1); }
  uint64_t Generation() { return song().projectSessionGeneration.load(); }
  json Acks(const char* op) {
    json found = json::array();
    for (const json& m : rig_.view->MessagesOfType("ack")) {
      if (m.value("op", "") == op) found.push_back(m);
    }
    return found;
  }
  // Every "ack" posted so far, by the request id it carries ("" for none).
  std::map<std::string, std::vector<json>> AcksById() {
    std::map<std::string, std::vector<json>> byId;
    for (const json& m : rig_.view->MessagesOfType("ack")) byId[m.value("_hostBridgeRequestId", "")].push_back(m);
    return byId;
  }
  // The id of the request the host received last.
  std::string LastRequestId() {
    std::string id;
    for (const json& m : rig_.view->MessagesOfType("commandAck")) {
      if (m.value("phase", "") == "received") id = m.value("requestId", "");
    }
    return id;
  }

  test::ScopedTempDir temp_;
  test::RequestRig rig_;
};

TEST_F(ProjectTransitionTest, NewProjectOnACleanSessionIsMadeAtOnce) {
  struct Case {
    json request;
    json reply;
  } cases[] = {
      {{{"close", true}}, {{"ok", true}, {"empty", true}, {"closed", true}}},
      {{{"close", true}, {"empty", false}}, {{"ok", true}, {"empty", true}, {"closed", true}}},
      {{{"empty", true}}, {{"ok", true}, {"empty", true}, {"closed", false}}},
      {json::object(), {{"ok", true}, {"empty", false}, {"closed", false}}},
  };
  for (Case& c : cases) {
    c.request["type"] = "newProject";
    const uint64_t before = Generation();
    const json reply = rig_.reply(c.request);
    EXPECT_TRUE(test::HasMembers(reply, c.reply)) << reply.dump();
    EXPECT_NE(Generation(), before);
    EXPECT_EQ(song().sceneCount, 1);  // at least one scene, whatever the preferences say
    EXPECT_EQ(rig_.view->MessagesOfType("sessionInit").back()["fullReset"], true);
  }
  rig_.hideSong();
  EXPECT_TRUE(test::HasMembers(rig_.reply({{"type", "newProject"}}), {{"ok", false}, {"error", "songNotAvailable"}}));
  EXPECT_TRUE(test::HasMembers(rig_.reply({{"type", "newProject"}, {"close", "yes"}}),
                               {{"ok", false}, {"error", "invalidRequest"}}));
}

TEST_F(ProjectTransitionTest, WithoutAPageToAskTheNativeBoxOrNothingDecides) {
  SetMainShellPageLive(false);
  // Playback cannot be interrupted without asking: nothing changes, the snapshot is re-sent.
  song().transportRunning.store(true);
  const uint64_t before = Generation();
  EXPECT_TRUE(test::HasMembers(rig_.reply({{"type", "newProject"}}),
                               {{"ok", false}, {"cancelled", true}, {"reason", "confirmationUnavailable"}}));
  EXPECT_EQ(Generation(), before);
  EXPECT_EQ(rig_.view->MessagesOfType("sessionInit").size(), 1u);
  EXPECT_TRUE(rig_.boxes.requests.empty());
  song().transportRunning.store(false);

  MakeUnsaved();
  rig_.boxes.answers.push_back(platform::MessageBoxResult::Cancel);
  EXPECT_TRUE(test::HasMembers(rig_.reply({{"type", "newProject"}, {"close", true}}),
                               {{"ok", false}, {"cancelled", true}, {"reason", "unsavedChanges"}}));
  ASSERT_EQ(rig_.boxes.requests.size(), 1u);
  EXPECT_EQ(rig_.boxes.requests[0].text, "Do you want to save changes before closing the current project?");
  EXPECT_EQ(Generation(), before);

  // Yes with a save that fails keeps the project and says so.
  song().projectPath = "/proc/version/song.twp";
  rig_.boxes.answers.push_back(platform::MessageBoxResult::Yes);
  EXPECT_TRUE(test::HasMembers(rig_.reply({{"type", "newProject"}}), {{"reason", "unsavedChanges"}}));
  EXPECT_EQ(rig_.boxes.requests.back().icon, platform::MessageBoxIcon::Error);
  EXPECT_EQ(Generation(), before);

  rig_.boxes.answers.push_back(platform::MessageBoxResult::No);
  EXPECT_TRUE(test::HasMembers(rig_.reply({{"type", "newProject"}}), {{"ok", true}}));
  EXPECT_NE(Generation(), before);
}

struct AnswerCase {
  const char* name;
  bool unsaved;
  bool playing;
  std::function<void(Song&)> meanwhile;  // between the prompt and the answer
  const char* action;
  const char* reason;  // null: the new project is made
};

TEST_F(ProjectTransitionTest, ThePagesAnswerDecides) {
  const std::string writable = (temp_.path() / "kept.twp").string();
  const AnswerCase cases[] = {
      {"cancel", true, false, nullptr, "cancel", "userCancelled"},
      {"discard", true, false, nullptr, "discard", nullptr},
      {"save", true, false, [&](Song& s) { s.projectPath = writable; }, "save", nullptr},
      {"save fails", true, false, [](Song& s) { s.projectPath = "/proc/version/x.twp"; }, "save",
       "saveFailed"},
      {"continue is no answer to unsaved changes", true, false, nullptr, "continue", "invalidDecision"},
      {"only playback: save is no answer", false, true, nullptr, "save", "invalidDecision"},
      {"only playback: continue", false, true, nullptr, "continue", nullptr},
      {"edits made while asking", false, true, [](Song& s) { s.editRevision.store(s.savedRevision + 1); }, "continue",
       "stateChangedDuringConfirmation"},
      {"recording started while asking", true, false, [](Song& s) { s.transportRunning = true; },
       "discard", "stateChangedDuringConfirmation"},
      {"another project meanwhile", true, false,
       [](Song& s) { s.projectSessionGeneration.fetch_add(1); }, "discard", "sessionChanged"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    song().savedRevision = song().editRevision.load();
    if (c.unsaved) MakeUnsaved();
    song().transportRunning.store(c.playing);
    rig_.view->Clear();
    EXPECT_TRUE(rig_.send({{"type", "newProject"}, {"_hostBridgeRequestId", "x"}}).size() == 1);
    const auto prompts = rig_.view->MessagesOfType("unsavedProjectTransitionPrompt");
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0]["hasUnsavedChanges"], c.unsaved);
    EXPECT_EQ(prompts[0]["interruptsPlayback"], c.playing);
    EXPECT_EQ(GetPluginEditorModalSuppressionDepth(), 1);
    const uint64_t before = Generation();
    if (c.meanwhile) c.meanwhile(song());
    const uint64_t atAnswer = Generation();
    rig_.send({{"type", "unsavedProjectTransitionPromptResponse"}, {"requestId", prompts[0]["requestId"]},
               {"action", c.action}});
    EXPECT_EQ(GetPluginEditorModalSuppressionDepth(), 0);
    const json acks = Acks("newProject");
    ASSERT_EQ(acks.size(), 1u) << rig_.view->posted.back();
    if (c.reason == nullptr) {
      EXPECT_EQ(acks[0]["ok"], true);
      EXPECT_NE(Generation(), before);
    } else {
      EXPECT_TRUE(test::HasMembers(acks[0], {{"ok", false}, {"cancelled", true}, {"reason", c.reason}})) << acks[0].dump();
      EXPECT_EQ(Generation(), atAnswer);
    }
    song().transportRunning.store(false);
    song().projectPath.clear();
  }
  EXPECT_TRUE(std::filesystem::exists(writable));
}

TEST_F(ProjectTransitionTest, OnePromptAtATimeAndItsPageMustBeThere) {
  MakeUnsaved();
  song().SongName.clear();
  rig_.send({{"type", "newProject"}, {"empty", true}});
  // Not kept while the first waits: answered at once.
  EXPECT_TRUE(test::HasMembers(rig_.reply({{"type", "newProject"}}),
                               {{"ok", false}, {"cancelled", true}, {"reason", "confirmationPending"}}));
  auto prompts = rig_.view->MessagesOfType("unsavedProjectTransitionPrompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["projectName"], "current project");
  EXPECT_EQ(prompts[0]["transition"], "newProject");
  // A wrong id changes nothing; the right one runs the first request.
  rig_.send({{"type", "unsavedProjectTransitionPromptResponse"}, {"requestId", prompts[0]["requestId"].get<uint64_t>() + 7},
             {"action", "discard"}});
  EXPECT_TRUE(IsProjectTransitionPromptPending());
  rig_.send({{"type", "unsavedProjectTransitionPromptResponse"}, {"requestId", prompts[0]["requestId"]},
             {"action", "discard"}});
  const json acks = Acks("newProject");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1]["empty"], true);

  // A reload withdraws the prompt: its late answer finds nothing and nothing is replied.
  MakeUnsaved();
  rig_.view->Clear();
  rig_.send({{"type", "newProject"}, {"close", true}});
  prompts = rig_.view->MessagesOfType("unsavedProjectTransitionPrompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["transition"], "closeProject");
  WithdrawPendingPagePrompts();
  EXPECT_EQ(GetPluginEditorModalSuppressionDepth(), 0);
  rig_.send({{"type", "unsavedProjectTransitionPromptResponse"}, {"requestId", prompts[0]["requestId"]},
             {"action", "discard"}});
  EXPECT_TRUE(Acks("newProject").empty());

  // So does the main view going away, and the request the prompt held closes as dropped.
  rig_.send({{"type", "newProject"}});
  const std::string held = LastRequestId();
  ASSERT_TRUE(IsProjectTransitionPromptPending());
  SetMainShellWebView(nullptr);
  EXPECT_FALSE(IsProjectTransitionPromptPending());
  EXPECT_EQ(GetPluginEditorModalSuppressionDepth(), 0);
  const json closing = rig_.view->MessagesOfType("commandAck").back();
  EXPECT_TRUE(test::HasMembers(closing, {{"requestId", held}, {"ok", false}, {"phase", "dropped"},
                                         {"error", "sessionChanged"}}))
      << closing.dump();
  SetMainShellWebView(rig_.view);
  SetMainShellPageLive(true);
}

// The project was saved behind an open prompt, so the next transition passes its gate without
// asking: it goes ahead, and the prompt, which asks about the project being replaced, is
// withdrawn. The request that opened it gets its one reply, cancelled, under its own id, and a
// late answer to the prompt finds nothing.
TEST_F(ProjectTransitionTest, ATransitionThatGoesAheadWithdrawsTheOpenPrompt) {
  const std::string path = (temp_.path() / "set.twp").string();
  ASSERT_TRUE(song().save_project_consistent(path));
  const json newProject = {{"type", "newProject"}};
  const json load = {{"type", "projectLoad"}, {"filepath", path}};
  const struct Case {
    const char* name;
    json opener;  // the request the prompt holds
    json transition;
  } cases[] = {
      {"new project behind a new project's prompt", newProject, newProject},
      {"load behind a new project's prompt", newProject, load},
      {"new project behind a load's prompt", load, newProject},
      {"rebuilt session behind a load's prompt", load, {{"type", "rebuildSession"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig_.view->Clear();
    MakeUnsaved();
    rig_.send(c.opener);
    rig_.scheduler.RunDue();
    const std::string opener = LastRequestId();
    ASSERT_TRUE(IsProjectTransitionPromptPending());
    const json prompt = rig_.view->MessagesOfType("unsavedProjectTransitionPrompt").back();
    song().savedRevision = song().editRevision.load();
    const uint64_t before = Generation();
    rig_.send(c.transition);
    rig_.scheduler.AdvanceMs(2000);
    EXPECT_NE(Generation(), before);
    EXPECT_FALSE(IsProjectTransitionPromptPending());
    EXPECT_EQ(GetPluginEditorModalSuppressionDepth(), 0);

    const uint64_t after = Generation();
    rig_.send({{"type", "unsavedProjectTransitionPromptResponse"}, {"requestId", prompt["requestId"]},
               {"action", "discard"}});
    rig_.scheduler.AdvanceMs(2000);
    EXPECT_EQ(Generation(), after);
    const std::vector<json> replies = AcksById()[opener];
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["op"], c.opener["type"]);
    EXPECT_TRUE(test::HasMembers(replies[0], {{"ok", false}, {"cancelled", true}, {"reason", "sessionChanged"}}))
        << replies[0].dump();
  }
}

// A page that stays silent. Within 10 s another transition is answered at once; after 10 s the
// next one withdraws the prompt (its own request answered, under its own id) and, the page being
// live, asks it again with a prompt of its own, whose answer answers that request; a late answer
// to the withdrawn prompt finds nothing. Only a page that is no longer live leaves the question
// to the native box. Every request with an id gets exactly one reply, carrying that id.
TEST_F(ProjectTransitionTest, ASilentPageIsAskedAgainAfterTenSecondsAndEachRequestGetsItsOwnReply) {
  const auto prompts = [&] { return rig_.view->MessagesOfType("unsavedProjectTransitionPrompt"); };
  const auto answer = [&](const json& prompt, const char* action) {
    rig_.send({{"type", "unsavedProjectTransitionPromptResponse"}, {"requestId", prompt["requestId"]},
               {"action", action}});
  };
  MakeUnsaved();
  rig_.send({{"type", "newProject"}});                                // r1 opens the prompt
  rig_.scheduler.AdvanceMs(kPagePromptAnswerTimeoutMs - 1);
  rig_.send({{"type", "newProject"}, {"close", true}});               // r2: another is open
  rig_.scheduler.AdvanceMs(1);
  const json withdrawn = prompts().back();
  rig_.send({{"type", "newProject"}, {"empty", true}});               // r3 withdraws r1's prompt
  ASSERT_EQ(prompts().size(), 2u);
  const json asked = prompts().back();
  EXPECT_NE(asked["requestId"], withdrawn["requestId"]);
  EXPECT_TRUE(IsProjectTransitionPromptPending());
  EXPECT_EQ(GetPluginEditorModalSuppressionDepth(), 1);
  const uint64_t before = Generation();
  answer(withdrawn, "discard");                                       // r4: finds nothing
  EXPECT_EQ(Generation(), before);
  answer(asked, "discard");                                           // r5 runs r3
  EXPECT_NE(Generation(), before);

  // The same for a load waiting on a silent page; a load's replies come from its later stages.
  MakeUnsaved();
  rig_.send({{"type", "projectLoad"}, {"filepath", "/x.twp"}});       // r6 opens a prompt
  rig_.scheduler.RunDue();
  rig_.send({{"type", "projectLoad"}, {"filepath", "/y.twp"}});       // r7: another is open
  rig_.scheduler.RunDue();
  rig_.scheduler.AdvanceMs(kPagePromptAnswerTimeoutMs);
  rig_.send({{"type", "projectLoad"}, {"filepath", "/z.twp"}});       // r8 withdraws r6's prompt
  rig_.scheduler.RunDue();
  ASSERT_EQ(prompts().size(), 4u);
  EXPECT_EQ(prompts().back()["transition"], "projectLoad");
  answer(prompts().back(), "cancel");                                 // r9 answers r8
  EXPECT_TRUE(rig_.boxes.requests.empty()) << "a native box opened while the page was live";

  // A page no longer live when the silence ends: the native box decides.
  rig_.send({{"type", "newProject"}});                                // r10 opens a prompt
  rig_.scheduler.AdvanceMs(kPagePromptAnswerTimeoutMs);
  SetMainShellPageLive(false);
  rig_.boxes.answers.push_back(platform::MessageBoxResult::Cancel);
  rig_.send({{"type", "newProject"}});                                // r11 withdraws r10's prompt
  SetMainShellPageLive(true);
  EXPECT_EQ(rig_.boxes.requests.size(), 1u);
  EXPECT_FALSE(IsProjectTransitionPromptPending());
  EXPECT_EQ(GetPluginEditorModalSuppressionDepth(), 0);

  const std::map<std::string, std::vector<json>> acks = AcksById();
  struct Expected {
    const char* id;
    const char* op;
    json members;
  } expected[] = {
      {"r1", "newProject", {{"ok", false}, {"cancelled", true}, {"reason", "sessionChanged"}}},
      {"r2", "newProject", {{"ok", false}, {"cancelled", true}, {"reason", "confirmationPending"}}},
      {"r3", "newProject", {{"ok", true}, {"empty", true}}},
      {"r6", "projectLoad", {{"ok", false}, {"cancelled", true}, {"reason", "sessionChanged"}}},
      {"r7", "projectLoad", {{"ok", false}, {"cancelled", true}, {"reason", "confirmationPending"}}},
      {"r8", "projectLoad", {{"ok", false}, {"cancelled", true}, {"reason", "userCancelled"}}},
      {"r10", "newProject", {{"ok", false}, {"cancelled", true}, {"reason", "sessionChanged"}}},
      {"r11", "newProject", {{"ok", false}, {"cancelled", true}, {"reason", "unsavedChanges"}}},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.id);
    auto it = acks.find(e.id);
    ASSERT_NE(it, acks.end());
    ASSERT_EQ(it->second.size(), 1u) << it->second[0].dump();
    EXPECT_EQ(it->second[0]["op"], e.op);
    EXPECT_TRUE(test::HasMembers(it->second[0], e.members)) << it->second[0].dump();
  }
  EXPECT_EQ(acks.size(), std::size(expected)) << "a reply without its request's id, or one for an answer";
}

// A load that goes through answers with an "ack" of its own id once it is done.
TEST_F(ProjectTransitionTest, ALoadThatGoesThroughIsAnsweredUnderItsOwnId) {
  const std::string path = (temp_.path() / "set.twp").string();
  ASSERT_TRUE(song().save_project_consistent(path));
  rig_.send({{"type", "projectLoad"}, {"filepath", path}});
  rig_.send({{"type", "getSelectedTrack"}});  // answered meanwhile, under its own id
  rig_.scheduler.AdvanceMs(2000);
  const json loads = Acks("projectLoad");
  ASSERT_EQ(loads.size(), 1u) << rig_.view->posted.back();
  EXPECT_EQ(loads[0]["_hostBridgeRequestId"], "r1");
  EXPECT_EQ(loads[0]["filepath"], path);
  EXPECT_FALSE(loads[0].contains("ok"));
  EXPECT_EQ(rig_.view->MessagesOfType("projectLoaded").size(), 1u);
}

// Session changes sent while a load is on its way take effect in the order sent: a new project,
// a rebuilt session or another load supersedes a load not yet begun (answered cancelled,
// "superseded", and never run), a load whose project is already open is announced before the
// change, and a load sent after a new project runs after it. A load still waiting for the page's
// answer keeps the one question open. Each request gets one reply, in the order the session took
// them, and the session ends as the last request asked.
TEST_F(ProjectTransitionTest, SessionChangesSentAroundALoadEndAsTheLastOneAsked) {
  const std::string a = (temp_.path() / "a.twp").string();
  const std::string b = (temp_.path() / "b.twp").string();
  ASSERT_TRUE(song().save_project_consistent(a));
  ASSERT_TRUE(song().save_project_consistent(b));
  const json newProject = {{"type", "newProject"}};
  const json rebuild = {{"type", "rebuildSession"}};
  const json discard = {{"type", "unsavedProjectTransitionPromptResponse"}, {"action", "discard"}};
  const auto load = [](const std::string& path) { return json{{"type", "projectLoad"}, {"filepath", path}}; };
  // A request sent, or (null) the UI loop run for `ms`: a load's delayed stage starts 250 ms
  // after its first, and its announcement follows three quiet checks 75 ms apart.
  struct Step {
    json request;
    int64_t ms = 0;
  };
  const auto wait = [](int64_t ms) { return Step{nullptr, ms}; };
  const struct Case {
    const char* name;
    bool unsaved;
    std::vector<Step> steps;
    std::string session;  // the project file open at the end; "" for a new project
    std::vector<std::string> replies;
  } cases[] = {
      {"a new project within the load's delay", false, {{load(a)}, wait(100), {newProject}}, "",
       {"#1 projectLoad cancelled superseded", "#2 newProject ok"}},
      {"a new project before the load's first stage", false, {{load(a)}, {newProject}}, "",
       {"#1 projectLoad cancelled superseded", "#2 newProject ok"}},
      {"a load within another's delay", false, {{load(a)}, wait(100), {load(b)}}, b,
       {"#1 projectLoad cancelled superseded", "#2 projectLoad loaded b.twp", "projectLoaded b.twp"}},
      {"a rebuilt session within the load's delay", false, {{load(a)}, wait(100), {rebuild}}, "",
       {"#1 projectLoad cancelled superseded"}},
      {"a new project while the loaded project settles", false, {{load(a)}, wait(300), {newProject}}, "",
       {"#1 projectLoad loaded a.twp", "projectLoaded a.twp", "#2 newProject ok"}},
      {"a load after a new project", false, {{newProject}, {load(a)}}, a,
       {"#1 newProject ok", "#2 projectLoad loaded a.twp", "projectLoaded a.twp"}},
      {"a new project while the load waits for the page's answer", true,
       {{load(a)}, wait(0), {newProject}, {discard}}, a,
       {"#2 newProject cancelled confirmationPending", "#1 projectLoad loaded a.twp", "projectLoaded a.twp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig_.scheduler.AdvanceMs(5000);
    rig_.view->Clear();
    song().projectPath = "/before.twp";
    song().savedRevision = song().editRevision.load();
    if (c.unsaved) MakeUnsaved();
    std::vector<std::string> ids;
    for (const Step& step : c.steps) {
      if (step.request.is_null()) {
        rig_.scheduler.AdvanceMs(step.ms);
        continue;
      }
      json request = step.request;
      if (request["type"] == discard["type"]) {
        request["requestId"] = rig_.view->MessagesOfType("unsavedProjectTransitionPrompt").back()["requestId"];
      }
      rig_.send(request);
      ids.push_back(rig_.lastRequestId);
    }
    rig_.scheduler.AdvanceMs(2000);
    EXPECT_EQ(song().projectPath, c.session);

    // Replies and announcements in the order posted, requests named by their place in the case.
    std::vector<std::string> replies;
    for (const std::string& text : rig_.view->posted) {
      const json m = json::parse(text);
      const std::string type = m.value("type", "");
      if (type == "projectLoaded") {
        replies.push_back("projectLoaded " + std::filesystem::path(m["filepath"].get<std::string>()).filename().string());
      }
      if (type != "ack") continue;
      const auto id = std::find(ids.begin(), ids.end(), m.value("_hostBridgeRequestId", ""));
      std::string reply = (id == ids.end() ? std::string("(no id)") : "#" + std::to_string(id - ids.begin() + 1)) + " " +
                          m.value("op", "");
      if (m.value("cancelled", false) && m.value("ok", true) == false) {
        reply += " cancelled " + m.value("reason", "");
      } else if (m.contains("ok")) {
        reply += m["ok"] == true ? " ok" : " failed " + m.value("error", "");
      } else {
        reply += " loaded " + std::filesystem::path(m.value("filepath", "")).filename().string();
      }
      replies.push_back(reply);
      if (m.value("reason", "") == "superseded") {
        EXPECT_EQ(m["filepath"], a);
      }
    }
    EXPECT_EQ(replies, c.replies);
    const auto overlay = rig_.view->MessagesOfType("projectOperation");
    ASSERT_FALSE(overlay.empty());
    EXPECT_EQ(overlay.back()["visible"], false) << "the load's overlay stays up";
  }
}

// A program that ends while a prompt still holds the page's request: the request closes at exit
// without a reply (no page is left to read one), and nothing runs through what exit has already
// destroyed. A use after free under the sanitizers would end the program with another code.
TEST(ProjectTransitionExitDeathTest, AProgramThatEndsWithAPromptOpenExitsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // What the program makes on disk lies in one folder, removed before it exits.
        test::ScopedTempDir folder;
        test::ScopedEnv temp("TMPDIR", folder.path().string());
        test::RequestRig rig;
        rig.core.song().editRevision.store(rig.core.song().savedRevision + 1);
        rig.send({{"type", "newProject"}});
        if (!IsProjectTransitionPromptPending()) std::_Exit(2);
        std::filesystem::remove_all(folder.path());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tw
