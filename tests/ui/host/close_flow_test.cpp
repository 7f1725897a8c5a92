/*
 * Drives a close of the main window from the request to the quit, by way of a prompt in the page,
 * a native message box or a save. Tests call RequestClose, read the prompt's request id from the
 * fake page and pass it with an action to HandleUnsavedClosePromptResponse. They then compare the
 * pending flag, the suppression depth of the plug-in editors and the number of quit requests. A
 * quit is just counted here, so one window can go through several closes in a test.
 */
#include "ui/host/close_flow.h"

#include <gtest/gtest.h>

#include "support/fake_file_dialog_service.h"
#include "support/fake_message_box.h"
#include "support/fake_ui_scheduler.h"
#include "support/fake_web_view.h"
#include "support/small_song.h"
#include "ui/host/main_shell_web_view.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/main_shell_window.h"
#include "plugins/plugin_gui_manager.h"

namespace tw {
namespace {

using nlohmann::json;

// A dirty session shown on a fake page, a window without a native window, and the UI thread
// on a manual clock.
class CloseFlowTest : public ::testing::Test {
 protected:
  // A saved revision behind the edit revision is what makes the session dirty. The page must
  // finish loading before it can take a prompt, and Clear comes last so that messages from startup
  // do not count in the tests.
  CloseFlowTest() : song_(2, {0}), scheduler_(song_.get()) {
    song_->editRevision = song_->savedRevision + 1;
    window_ = MainShellWindow::InstallWithoutWindowForTesting();
    view_ = std::make_shared<test::FakeWebView>();
    generation_ = AdvanceMainShellSessionGeneration();
    InitializeMainShellWebViewRuntime(view_, generation_);
    view_->CompleteNavigation(true);  // the entry page has loaded
    scheduler_.RunDue();
    view_->Clear();
  }
  // The suppression depth outlives the fixture, so whatever an unanswered prompt left is popped
  // here; otherwise the next test would start above 0.
  ~CloseFlowTest() override {
    ShutdownMainShellWebViewRuntime();
    DestroyMainShellWindowForShutdown();
    while (GetPluginEditorModalSuppressionDepth() > 0) PopPluginEditorModalSuppression();
  }

  // Expects one prompt since the page's last Clear, so a test that calls this in a loop must clear
  // first. Returns 0, after a recorded failure, when no prompt came.
  uint64_t OpenPagePrompt() {
    window_->RequestClose();
    const auto prompts = view_->MessagesOfType("unsavedClosePrompt");
    EXPECT_EQ(prompts.size(), 1u);
    return prompts.empty() ? 0 : prompts.back()["requestId"].get<uint64_t>();
  }

  // `song_` must stay ahead of `scheduler_`, whose constructor takes a pointer from it.
  test::SmallSong song_;
  test::FakeUiScheduler scheduler_;
  test::FakeMessageBoxService boxes_;
  test::FakeFileDialogService dialogs_;
  MainShellWindow* window_ = nullptr;
  std::shared_ptr<test::FakeWebView> view_;
  uint64_t generation_ = 0;
};

TEST_F(CloseFlowTest, CleanProjectClosesAtOnce) {
  song_->savedRevision = song_->editRevision;
  window_->RequestClose();
  EXPECT_TRUE(view_->MessagesOfType("unsavedClosePrompt").empty());
  EXPECT_EQ(scheduler_.quitRequests, 1);
}

TEST_F(CloseFlowTest, DirtyProjectAsksThePageOnceAndIgnoresAQuickSecondClose) {
  // With no song name the prompt falls back to "current project".
  song_->SongName.clear();
  const uint64_t id = OpenPagePrompt();
  EXPECT_GT(id, 0u);
  EXPECT_EQ(view_->MessagesOfType("unsavedClosePrompt")[0]["projectName"], "current project");
  EXPECT_EQ(GetPluginEditorModalSuppressionDepth(), 1);
  // Two seconds is still within the answer timeout, so the second close adds neither a prompt nor
  // a native box.
  scheduler_.AdvanceMs(2000);
  window_->RequestClose();
  EXPECT_EQ(view_->MessagesOfType("unsavedClosePrompt").size(), 1u);
  EXPECT_TRUE(boxes_.requests.empty());
  EXPECT_EQ(scheduler_.quitRequests, 0);
}

// An unknown action ends the prompt just as "cancel" does: the window stays open and nothing
// quits.
TEST_F(CloseFlowTest, AnswersApplyOnlyToTheOpenPromptAndPopTheSuppressionOnce) {
  struct Case {
    const char* action;
    bool closes;
  } cases[] = {{"cancel", false}, {"discard", true}, {"bogus", false}};
  for (const auto& c : cases) {
    scheduler_.quitRequests = 0;
    view_->Clear();
    const uint64_t id = OpenPagePrompt();
    HandleUnsavedClosePromptResponse(id + 100, c.action);  // an older or foreign id
    EXPECT_TRUE(window_->closePromptPending) << c.action;
    HandleUnsavedClosePromptResponse(id, c.action);
    HandleUnsavedClosePromptResponse(id, c.action);  // a second answer finds nothing
    EXPECT_FALSE(window_->closePromptPending) << c.action;
    EXPECT_EQ(GetPluginEditorModalSuppressionDepth(), 0) << c.action;
    EXPECT_EQ(scheduler_.quitRequests, c.closes ? 1 : 0) << c.action;
  }
}

// An empty project path sends "save" to the file dialog. No answer is scripted, which counts as a
// cancel, and the suppression is gone although the window stays.
TEST_F(CloseFlowTest, SaveOfANeverSavedProjectAsksForAFileAndACancelKeepsTheWindowOpen) {
  song_->projectPath.clear();
  const uint64_t id = OpenPagePrompt();
  HandleUnsavedClosePromptResponse(id, "save");
  ASSERT_EQ(dialogs_.requests.size(), 1u);
  EXPECT_EQ(dialogs_.requests[0].title, "Save project before closing");
  EXPECT_EQ(scheduler_.quitRequests, 0);
  EXPECT_EQ(GetPluginEditorModalSuppressionDepth(), 0);
}

TEST_F(CloseFlowTest, AFailedSaveShowsTheBoxAndStaysOpen) {
  // A folder below a file cannot be made, even by root.
  song_->projectPath = "/proc/version/x.twp";
  const uint64_t id = OpenPagePrompt();
  HandleUnsavedClosePromptResponse(id, "save");
  ASSERT_EQ(boxes_.requests.size(), 1u);
  EXPECT_EQ(boxes_.requests[0].icon, platform::MessageBoxIcon::Error);
  EXPECT_NE(boxes_.requests[0].text.find("could not be saved"), std::string::npos);
  EXPECT_EQ(scheduler_.quitRequests, 0);
}

// A page that can no longer answer must not hold the close: each way the document goes away
// withdraws the prompt, so the next close asks again (or takes the native box).
TEST_F(CloseFlowTest, APromptIsWithdrawnWhenThePageReloadsOrItsProcessDies) {
  struct Cause {
    const char* name;
    void (*act)(test::FakeWebView&);
  } causes[] = {
      {"reload", [](test::FakeWebView& v) { v.Reload(); }},
      {"process death", [](test::FakeWebView& v) { v.KillWebProcess(); }},
  };
  for (const auto& cause : causes) {
    view_->Clear();
    const uint64_t id = OpenPagePrompt();
    cause.act(*view_);
    EXPECT_FALSE(window_->closePromptPending) << cause.name;
    EXPECT_EQ(GetPluginEditorModalSuppressionDepth(), 0) << cause.name;
    // A late answer from the old document changes nothing.
    HandleUnsavedClosePromptResponse(id, "discard");
    EXPECT_EQ(scheduler_.quitRequests, 0) << cause.name;
    EXPECT_EQ(GetPluginEditorModalSuppressionDepth(), 0) << cause.name;
    // Brings a live page back for the next cause; without it the next close would go to the native
    // box.
    view_->CompleteNavigation(true);
  }
}

// The box answers inside RequestClose, so the result can be checked right after it. Cancel keeps
// the window and leaves nothing pending, so the next close asks again; No quits without saving.
TEST_F(CloseFlowTest, WithoutALivePageTheNativeBoxAsks) {
  view_->KillWebProcess();
  view_->Clear();
  boxes_.answers.push_back(platform::MessageBoxResult::Cancel);
  window_->RequestClose();
  EXPECT_TRUE(view_->MessagesOfType("unsavedClosePrompt").empty());
  ASSERT_EQ(boxes_.requests.size(), 1u);
  EXPECT_EQ(boxes_.requests[0].buttons, platform::MessageBoxButtons::YesNoCancel);
  EXPECT_EQ(scheduler_.quitRequests, 0);
  EXPECT_FALSE(window_->closePromptPending);
  EXPECT_EQ(GetPluginEditorModalSuppressionDepth(), 0);
  boxes_.answers.push_back(platform::MessageBoxResult::No);
  window_->RequestClose();
  EXPECT_EQ(scheduler_.quitRequests, 1);
}

TEST_F(CloseFlowTest, ASilentPageGivesWayToTheNativeBoxAfterTenSeconds) {
  OpenPagePrompt();
  // The limit is inclusive: one millisecond short of it a second close is still ignored, and at
  // exactly the limit it gets the native box. The abandoned page prompt must give back its
  // suppression too, hence the depth of 0.
  scheduler_.AdvanceMs(kPagePromptAnswerTimeoutMs - 1);
  window_->RequestClose();
  EXPECT_TRUE(boxes_.requests.empty());
  scheduler_.AdvanceMs(1);
  boxes_.answers.push_back(platform::MessageBoxResult::No);
  window_->RequestClose();
  ASSERT_EQ(boxes_.requests.size(), 1u);
  EXPECT_EQ(scheduler_.quitRequests, 1);
  EXPECT_FALSE(window_->closePromptPending);
  EXPECT_EQ(GetPluginEditorModalSuppressionDepth(), 0);
}

}  // namespace
}  // namespace tw
