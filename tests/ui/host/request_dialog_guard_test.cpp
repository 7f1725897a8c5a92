#include "ui/host/request_dialog_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bus/ui_buses.h"
#include "persistence/project_files.h"
#include "runtime/preferences.h"
#include "support/fake_file_dialog_service.h"
#include "support/fake_message_box.h"
#include "support/fake_ui_scheduler.h"
#include "support/fake_web_view.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/small_song.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/web_message.h"
#include "ui/host/web_message_dispatcher.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

using nlohmann::json;

// The page's requests go through the dispatcher, as the page sends them; a fake dialog that is
// open dispatches more of them and runs the calls they queue, as the dialog's own main loop
// does in the program.
class RequestDialogGuardTest : public ::testing::Test {
 protected:
  RequestDialogGuardTest() : song_(1, {0}), scheduler_(song_.get()) {
    InstallProjectFiles();
    CreateUiBuses();
    view_ = std::make_shared<test::FakeWebView>();
    SetMainShellWebView(view_);
    SetMainShellPageLive(true);
    AdvanceMainShellSessionGeneration();
    SongSettings prefs = GetPreferencesSnapshot();
    prefs.templateBaseDir = (temp_.path() / "Templates").string();
    PublishPreferences(prefs);
    song_->projectPath.clear();  // an unsaved session: saving it asks for a file
  }
  ~RequestDialogGuardTest() override {
    SetMainShellWebView(nullptr);
    DestroyUiBuses();
    ResetPreferencesForTesting();
  }

  // Sends a request and runs what it queued.
  void Send(const std::string& type, const std::string& id) {
    HandleMainShellWebMessageReceived(view_, view_.get(), test::FakeWebView::kEntryUri,
                                      json{{"type", type}, {"_hostBridgeRequestId", id}}.dump());
    scheduler_.RunDue();
  }

  // The final reply ("ack") that answered the request of this id; null when none did.
  json ReplyTo(const std::string& id) const {
    for (json message : view_->MessagesOfType("ack")) {
      if (message.value("_hostBridgeRequestId", "") != id) continue;
      message.erase("uiStateSeq");
      return message;
    }
    return nullptr;
  }

  test::ScopedTempDir temp_;
  test::SmallSong song_;
  test::FakeUiScheduler scheduler_;
  test::FakeFileDialogService dialogs_;
  test::FakeMessageBoxService boxes_;
  std::shared_ptr<test::FakeWebView> view_;
};

TEST_F(RequestDialogGuardTest, ASecondTemplateRequestWhileItsDialogIsOpenIsRefusedBusyAndTheFirstCompletes) {
  const std::string op = "projectTemplates:addCurrent";
  const fs::path chosen = temp_.path() / "Live.twp";
  dialogs_.answers = {chosen.string()};
  std::optional<json> busyWhileOpen;
  bool nested = false;
  test::LogCapture log;
  dialogs_.whileOpen = [&] {
    if (nested) return;
    nested = true;
    Send(op, "second");
    busyWhileOpen = ReplyTo("second");
  };
  Send(op, "first");

  ASSERT_EQ(dialogs_.requests.size(), 1u);  // the second request opened none
  ASSERT_TRUE(busyWhileOpen.has_value());   // answered while the first dialog was still open
  EXPECT_EQ(*busyWhileOpen, (json{{"type", "ack"},
                                  {"op", op},
                                  {"_hostBridgeRequestId", "second"},
                                  {"ok", false},
                                  {"error", "dialogBusy"}}));
  EXPECT_NE(log.Finish().find("[DIAG] RequestDialogBusy kind=projectTemplates:addCurrent"), std::string::npos);
  // The first goes on with the file its dialog was answered with.
  const fs::path made = temp_.path() / "Templates" / "Live" / "Live.twp";
  EXPECT_EQ(ReplyTo("first"), (json{{"type", "ack"}, {"op", op}, {"_hostBridgeRequestId", "first"}, {"path", made.string()}}));
  EXPECT_TRUE(fs::is_regular_file(made));

  // Once the dialog has closed, the next request of the session, unsaved again, asks again.
  song_->projectPath.clear();
  Send(op, "third");
  EXPECT_EQ(dialogs_.requests.size(), 2u);
  EXPECT_TRUE(ReplyTo("third").is_null());  // cancelled: ends without a reply of its own
}

// One guard serves every request that opens a dialog: the same kind waits for the open dialog,
// a request of another kind opens its own, a notice of the outcome is not repeated over an open
// dialog (the reply says it), and the kind is free again once the dialog closes.
TEST_F(RequestDialogGuardTest, EachKindOfRequestHasOneDialogOpenAtATime) {
  struct Case {
    const char* first;
    const char* second;
    const char* secondOp;     // the op of the second request's reply
    json secondReply;         // its members past "ok" false and "error"; null: no reply checked
    const char* secondError;  // the error it is answered with
    size_t dialogsOpen;       // file dialogs and boxes opened while the first was open
  } cases[] = {
      {"projectSaveAs", "projectSave", "projectSave", json::object(), "dialogBusy", 1},
      {"projectLoad", "projectLoad", "projectLoad", json::object(), "dialogBusy", 1},
      {"metronome:importSound", "metronome:importSound", "metronome:importSound", {{"cancelled", false}},
       "dialogBusy", 1},
      {"pluginDirectories:browse", "pluginDirectories:browse", "pluginDirectories:browse", json::object(),
       "dialogBusy", 1},
      {"projectTemplates:addCurrent", "projectLoad", nullptr, nullptr, nullptr, 2},
      // Without ids the export fails and says so in a box, whose request is answered as ever.
      {"exportMidi:clip", "exportMidi:clip", "exportMidi:clip", json::object(), "invalid ids", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + std::string(" then ") + c.second);
    view_->Clear();
    dialogs_.requests.clear();
    boxes_.requests.clear();
    bool nested = false;
    auto whileOpen = [&] {
      if (nested) return;
      nested = true;
      Send(c.second, "second");
    };
    dialogs_.whileOpen = whileOpen;
    boxes_.whileOpen = whileOpen;
    Send(c.first, "first");
    EXPECT_TRUE(nested);
    EXPECT_EQ(dialogs_.requests.size() + boxes_.requests.size(), c.dialogsOpen);
    if (c.secondOp != nullptr) {
      json expected = {{"type", "ack"}, {"op", c.secondOp}, {"_hostBridgeRequestId", "second"}, {"ok", false},
                       {"error", c.secondError}};
      expected.update(c.secondReply);
      EXPECT_EQ(ReplyTo("second"), expected);
    }

    dialogs_.whileOpen = nullptr;
    boxes_.whileOpen = nullptr;
    const size_t before = dialogs_.requests.size() + boxes_.requests.size();
    Send(c.second, "again");
    EXPECT_EQ(dialogs_.requests.size() + boxes_.requests.size(), before + 1);
  }
}

}  // namespace
}  // namespace tw
