// Every request with an id is answered once under that id, whatever happens to the work it
// leaves for later: seeded random sequences of the page's requests through the real dispatcher
// and core passes, with dialogs answered or cancelled, prompts answered or left open, clean
// transitions behind an open prompt (saved first, so that they pass the gate without it), time
// passing, plug-in restores pending, pages reloaded and web view sessions replaced. A final reply
// is an "ack" carrying the id or a receipt carrying it whose phase is not "received"; and since
// every request sent has an id, no "ack" may go without one. No transition prompt stays open
// while the project it asks about is replaced: the prompt is withdrawn and its request answered.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/audio_server.h"
#include "persistence/project_files.h"
#include "plugins/plugin_gui_manager.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "session/song/song.h"
#include "support/core_loop_rig.h"
#include "support/fake_file_dialog_service.h"
#include "support/fake_message_box.h"
#include "support/fake_port_audio.h"
#include "support/fake_shell_launcher.h"
#include "support/fake_ui_scheduler.h"
#include "support/fake_web_view.h"
#include "support/layer_material.h"
#include "support/scoped_env.h"
#include "ui/host/main_shell_web_view.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/publish/session_refresh.h"
#include "ui/publish/ui_event_pump.h"
#include "ui/requests/file_requests_fixture.h"
#include "ui/requests/project_transition_prompt.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The page, its host and the core, as one program runs them, on the test's clock.
class PageProgram {
 public:
  PageProgram() : scheduler_(&core_.song()) {
    InstallProjectFiles();
    ResetPreferencesForTesting();
    ResetUiEventPumpForTesting();
    ClearCachedTransportState();
    ClearCachedMasterState();
    ClearCachedPflState();
    ClearCachedMetronomeState();
    PublishRuntimeContext({&core_.song(), &core_.core(), nullptr, true, false});
    AudioServer::instance()->setSong(std::shared_ptr<Song>(&core_.song(), [](Song*) {}));
    test::AddAudioLayer(core_.song(), 0, 0, 4410, 2);
    wav = test::WriteTestWav(folder.path() / "loop.wav").string();
    project = (folder.path() / "saved.twp").string();
    core_.song().save_project_consistent(project);
    newSession();
  }
  ~PageProgram() {
    ShutdownMainShellWebViewRuntime();
    ClearPendingProjectTransitionPrompt();
    while (GetPluginEditorModalSuppressionDepth() > 0) PopPluginEditorModalSuppression();
    AudioServer::instance()->setSong(nullptr);
    ResetUiEventPumpForTesting();
    ClearCachedMetronomeState();
    ResetPreferencesForTesting();
  }
  PageProgram(const PageProgram&) = delete;
  PageProgram& operator=(const PageProgram&) = delete;

  // A new web view session: the old one torn down, a new view loaded with the app's page.
  void newSession() {
    ShutdownMainShellWebViewRuntime();
    views.push_back(std::make_shared<test::FakeWebView>());
    InitializeMainShellWebViewRuntime(views.back(), AdvanceMainShellSessionGeneration());
    views.back()->CompleteNavigation(true);
  }
  // The page reloads its document in the same session.
  void reload() { views.back()->Reload(); }
  void send(const std::string& text) { views.back()->SendFromPage(text); }
  // Time passes on the UI thread, then the core takes its commands and the pump posts events.
  void advance(int ms) {
    scheduler_.AdvanceMs(ms);
    core_.runPasses(2);
    PumpMainShellSpaEvents(views.back().get());
  }
  // Until nothing is left to run later (a save's writer thread finishes in real time).
  void runDown() {
    setPendingRestores(0);
    for (int i = 0; i < 4000 && (scheduler_.PendingCalls() > 0 || i < 40); ++i) {
      advance(100);
      if (scheduler_.PendingCalls() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void setPendingRestores(uint32_t count) { core_.core().pendingPluginLoadCount.store(count); }
  void markEdited() { core_.song().editRevision.fetch_add(1); }
  void markSaved() { core_.song().savedRevision = core_.song().editRevision.load(); }
  uint64_t projectGeneration() { return core_.song().projectSessionGeneration.load(); }
  // The id of the transition prompt last shown, 0 before any.
  uint64_t lastTransitionPrompt() const {
    for (auto view = views.rbegin(); view != views.rend(); ++view) {
      const auto prompts = (*view)->MessagesOfType("unsavedProjectTransitionPrompt");
      if (!prompts.empty()) return prompts.back()["requestId"];
    }
    return 0;
  }
  // How many transition prompts the pages were shown so far; only what was posted since the
  // last call is looked at.
  size_t transitionPromptsShown() {
    scanned_.resize(views.size(), 0);
    for (size_t v = 0; v < views.size(); ++v) {
      const std::vector<std::string>& posted = views[v]->posted;
      for (; scanned_[v] < posted.size(); ++scanned_[v]) {
        if (posted[scanned_[v]].find(R"("type":"unsavedProjectTransitionPrompt")") != std::string::npos) ++prompts_;
      }
    }
    return prompts_;
  }
  // The replies ("ack") posted to any page without a request id: every request here has one, so
  // a reply without it answers nobody.
  std::vector<json> repliesWithoutId() const {
    std::vector<json> found;
    for (const auto& view : views) {
      for (json& message : view->MessagesOfType("ack")) {
        if (!message.contains("_hostBridgeRequestId")) found.push_back(std::move(message));
      }
    }
    return found;
  }
  // Every final reply posted to any page, by request id.
  std::map<std::string, std::vector<json>> finalReplies() const {
    std::map<std::string, std::vector<json>> replies;
    for (const auto& view : views) {
      for (json& message : view->Messages()) {
        if (!message.is_object() || !message.contains("_hostBridgeRequestId")) continue;
        const std::string type = message.value("type", "");
        if (type != "ack" && !(type == "commandAck" && message.value("phase", "") != "received")) continue;
        replies[message["_hostBridgeRequestId"].get<std::string>()].push_back(std::move(message));
      }
    }
    return replies;
  }

  test::ScopedTempDir folder;
  std::string wav;
  std::string project;
  std::vector<std::shared_ptr<test::FakeWebView>> views;
  test::FakeFileDialogService dialogs;

 private:
  test::FakePortAudio portAudio_;
  test::ScopedFakePortAudio installed_{portAudio_};
  test::CoreLoopRig core_{2, 4};
  test::FakeUiScheduler scheduler_;
  test::FakeMessageBoxService boxes_;
  test::FakeShellLauncher launcher_;
  std::vector<size_t> scanned_;  // per view, the messages transitionPromptsShown has looked at
  size_t prompts_ = 0;
};

// One request of the page, as the text it sends; `id` is put in as "_hostBridgeRequestId".
using RequestMaker = std::function<std::string(PageProgram&, std::mt19937&)>;

std::string Text(json request) { return request.dump(); }

const std::vector<RequestMaker>& Requests() {
  static const std::vector<RequestMaker> requests = {
      [](PageProgram&, std::mt19937&) { return Text({{"type", "toggleTrackMute"}, {"trackId", "t1"}}); },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "setTrackVolume"}, {"trackId", "t1"}, {"value", 0.5}}); },
      // A name cut in the middle of a character, as a page cutting by UTF-16 units sends it.
      [](PageProgram&, std::mt19937&) {
        return R"({"type":"setTrackName","trackId":"t1","name":"Lead \ud83c"})";
      },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "addTrack"}}); },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "addScene"}}); },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "fireCell"}, {"trackId", "t1"}, {"sceneId", "sc1"}}); },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "transportPlay"}}); },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "transportStop"}}); },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "getAudioMidiState"}}); },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "getPreferences"}}); },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "getSession"}}); },
      [](PageProgram& p, std::mt19937&) { return Text({{"type", "browser:listDir"}, {"path", p.folder.path().string()}}); },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "waveformTrace"}}); },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "previewUiZoom"}, {"zoom", 1.1}}); },
      [](PageProgram&, std::mt19937&) {
        return Text({{"type", "spaAppModalVisibility"}, {"visible", false}, {"source", "x"}});
      },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "midiMap:getAll"}}); },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "midiMap:exportAll"}}); },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "midiMap:importGlobal"}}); },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "projectTemplates:refresh"}}); },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "projectTemplates:addCurrent"}, {"templateName", "T"}}); },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "projectTemplates:remove"}, {"templateIndex", 0}}); },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "projectTemplates:directory:browse"}}); },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "pluginDirectories:browse"}}); },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "exportMidi:pool"}}); },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "projectSave"}}); },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "projectSaveAs"}}); },
      [](PageProgram& p, std::mt19937&) { return Text({{"type", "projectLoad"}, {"filepath", p.project}}); },
      [](PageProgram& p, std::mt19937&) {
        return Text({{"type", "projectLoad"}, {"filepath", (p.folder.path() / "missing.twp").string()}});
      },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "projectLoad"}}); },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "newProject"}}); },
      [](PageProgram&, std::mt19937& rng) {
        static const char* const kActions[] = {"save", "discard", "cancel", "continue", "later"};
        return Text({{"type", "unsavedProjectTransitionPromptResponse"}, {"requestId", 0}, {"action", kActions[rng() % 5]}});
      },
      [](PageProgram&, std::mt19937&) {
        return Text({{"type", "layer:setParam"}, {"trackId", "0"}, {"sceneId", "sc1"}, {"layerId", "l0"},
                     {"param", "playbackBpm"}, {"value", 100}});
      },
      [](PageProgram&, std::mt19937&) {
        return Text({{"type", "layer:setRange"}, {"trackId", 0}, {"sceneId", "sc1"}, {"layerId", "l0"}, {"start", 5}});
      },
      [](PageProgram&, std::mt19937&) {
        return Text({{"type", "layer:setWarpState"}, {"trackId", 0}, {"sceneId", "sc1"}, {"layerId", "l0"},
                     {"enabled", true}});
      },
      [](PageProgram& p, std::mt19937&) {
        return Text({{"type", "browser:importToCell"}, {"path", p.wav}, {"trackId", "t1"}, {"sceneId", "sc2"}});
      },
      [](PageProgram&, std::mt19937&) { return Text({{"type", "noSuchType"}}); },
      // A member of the wrong type: the handler throws and the dispatcher answers.
      [](PageProgram&, std::mt19937&) { return Text({{"type", "browser:openExternal"}, {"path", 5}}); },
  };
  return requests;
}

// Sends the text with the id put in; a prompt answer names the last prompt shown.
void SendRequest(PageProgram& program, std::string text, const std::string& id) {
  json request = json::parse(text, nullptr, false);
  if (!request.is_discarded() && request.value("type", "") == "unsavedProjectTransitionPromptResponse") {
    request["requestId"] = program.lastTransitionPrompt();
    text = request.dump();
  }
  text.insert(1, R"("_hostBridgeRequestId":")" + id + R"(",)");
  program.send(text);
}

TEST(RequestRepliesProperty, EveryIdIsAnsweredOnceThroughPromptsReloadsAndNewSessions) {
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    PageProgram program;
    std::vector<std::string> ids;
    std::map<std::string, std::string> sent;  // id -> the request's text, for a failure's message
    size_t openPrompt = 0;  // the transition prompt seen open (by count shown), and its project
    uint64_t openPromptProject = 0;
    for (int step = 0; step < 100; ++step) {
      switch (rng() % 16) {
        case 0:
        case 1:
        case 2:
          program.advance(static_cast<int>(rng() % 600));
          break;
        case 3:
          program.markEdited();  // unsaved changes: replacing the project asks first
          break;
        case 4:
          if (rng() % 2 == 0) {
            program.dialogs.answers.push_back(std::nullopt);
          } else {
            program.dialogs.answers.push_back((program.folder.path() / ("f" + std::to_string(step) + ".twp")).string());
          }
          break;
        case 5:
          program.setPendingRestores(rng() % 3);
          break;
        case 6:
          if (rng() % 3 == 0) {
            program.newSession();
          } else {
            program.reload();
          }
          break;
        case 7: {
          // A clean transition: saved behind whatever prompt is open, a new project or a load
          // passes the gate without asking.
          program.markSaved();
          ids.push_back("q" + std::to_string(step));
          sent[ids.back()] = rng() % 2 == 0 ? Text({{"type", "newProject"}})
                                            : Text({{"type", "projectLoad"}, {"filepath", program.project}});
          SendRequest(program, sent[ids.back()], ids.back());
          break;
        }
        default: {
          ids.push_back("q" + std::to_string(step));
          const auto& requests = Requests();
          sent[ids.back()] = requests[rng() % requests.size()](program, rng);
          SendRequest(program, sent[ids.back()], ids.back());
          break;
        }
      }
      if (!IsProjectTransitionPromptPending()) continue;
      if (program.transitionPromptsShown() != openPrompt) {
        openPrompt = program.transitionPromptsShown();
        openPromptProject = program.projectGeneration();
      } else if (program.projectGeneration() != openPromptProject) {
        ADD_FAILURE() << "step " << step << ": the project was replaced while a transition prompt stayed open";
        openPromptProject = program.projectGeneration();
      }
    }
    // Whatever is still pending runs down; a prompt still open goes with a last reload.
    program.runDown();
    program.reload();
    program.runDown();

    const auto replies = program.finalReplies();
    for (const std::string& id : ids) {
      const auto found = replies.find(id);
      const size_t count = found == replies.end() ? 0 : found->second.size();
      EXPECT_EQ(count, 1u) << id << " " << sent[id]
                           << (count > 1 ? ": " + found->second[0].dump() + " " + found->second[1].dump() : "");
    }
    EXPECT_EQ(replies.size(), ids.size());
    for (const json& reply : program.repliesWithoutId()) ADD_FAILURE() << "a reply without its id: " << reply.dump();
  }
}

}  // namespace
}  // namespace tw
