/*
 * Checks three parts of the UI host: the JSON that describes a file browser entry, the plug-in
 * directory chooser and the handling of prompt answers. The directory chooser never touches a real
 * dialog or page: the test queues an answer in the fake dialog service, makes the request, lets
 * the fake scheduler run what is due and reads what the fake view was sent. The scheduler and
 * dialog fakes must therefore exist before a request is made.
 */
#include "ui/host/folder_pickers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fake_file_dialog_service.h"
#include "support/fake_ui_scheduler.h"
#include "support/fake_web_view.h"
#include "support/scoped_env.h"
#include "plugins/plugin_gui_manager.h"
#include "ui/requests/prompt_answers.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

using nlohmann::json;

TEST(FileBrowserEntryTest, FoldersAndFilesDescribeThemselves) {
  test::ScopedTempDir temp;
  fs::create_directory(temp.path() / "Loops");
  std::ofstream(temp.path() / "Loop.WAV") << std::string(1024, 'x');
  std::ofstream(temp.path() / "README") << "r";
  const json folder = BuildFileBrowserEntryJson(fs::directory_entry(temp.path() / "Loops"));
  EXPECT_EQ(folder, (json{{"name", "Loops"}, {"path", (temp.path() / "Loops").string()}, {"isDir", true},
                          {"kind", "directory"}}));
  const json wav = BuildFileBrowserEntryJson(fs::directory_entry(temp.path() / "Loop.WAV"));
  EXPECT_EQ(wav["kind"], "file");
  EXPECT_EQ(wav["sizeBytes"], 1024);
  EXPECT_EQ(wav["extension"], ".WAV");
  EXPECT_EQ(BuildFileBrowserEntryJson(fs::directory_entry(temp.path() / "README"))["extension"], "");
  // An entry can be built for a path that does not exist. It has no size to report, so the member
  // is left out rather than set to zero, while the extension still comes from the path's text.
  const json gone = BuildFileBrowserEntryJson(fs::directory_entry(temp.path() / "missing.txt"));
  EXPECT_FALSE(gone.contains("sizeBytes"));
  EXPECT_EQ(gone["extension"], ".txt");
  EXPECT_EQ(gone["isDir"], false);
}

TEST(FolderPickerTest, AChoiceAfterTheSessionChangedIsNotPosted) {
  test::FakeUiScheduler scheduler;
  test::FakeFileDialogService dialogs;
  auto view = std::make_shared<test::FakeWebView>();
  AdvanceMainShellSessionGeneration();
  dialogs.answers.push_back("/plugins");
  ExecutePluginDirectoriesBrowseRequest(nullptr, view);
  scheduler.RunDue();
  ASSERT_EQ(view->Types(), std::vector<std::string>{"pluginDirectories:selected"});
  EXPECT_EQ(view->Message(0)["directory"], "/plugins");
  EXPECT_EQ(dialogs.requests[0].title, "Select Plugin Directory");
  // Drops the first selection's message, so that the empty check at the end speaks for the second
  // request alone.
  view->Clear();
  dialogs.answers.push_back("/other");
  ExecutePluginDirectoriesBrowseRequest(nullptr, view);
  AdvanceMainShellSessionGeneration();  // the page reloaded before the dialog opened
  scheduler.RunDue();
  EXPECT_TRUE(view->posted.empty());
}

TEST(PromptAnswerTest, ModalSurfacesAndMistypedAnswersAreHandledWithoutThrowing) {
  test::FakeUiScheduler scheduler;
  HandlePromptAnswerRequest("spaAppModalVisibility", json{{"visible", true}, {"source", "settings"}});
  EXPECT_FALSE(IsSpaModalSurfaceVisible()) << "only the app and topbar surfaces hide editors";
  HandlePromptAnswerRequest("spaAppModalVisibility", json{{"visible", true}, {"source", "app"}});
  EXPECT_TRUE(IsSpaModalSurfaceVisible());
  // A value of the wrong type leaves the surface shown by the step before as it is, whereas a
  // missing member, as in the next step, counts as false and hides it.
  HandlePromptAnswerRequest("spaAppModalVisibility", json{{"visible", "yes"}, {"source", "app"}});
  EXPECT_TRUE(IsSpaModalSurfaceVisible());
  HandlePromptAnswerRequest("spaAppModalVisibility", json{{"source", "app"}});
  EXPECT_FALSE(IsSpaModalSurfaceVisible());
  for (const json& answer : {json{{"requestId", "1"}}, json{{"requestId", -1}}, json{{"action", 3}}, json::object()}) {
    EXPECT_NO_THROW(HandlePromptAnswerRequest("unsavedClosePromptResponse", answer));
    EXPECT_NO_THROW(HandlePromptAnswerRequest("manualSaveAudioPromptResponse", answer));
    EXPECT_NO_THROW(HandlePromptAnswerRequest("unsavedProjectTransitionPromptResponse", answer));
  }
}

}  // namespace
}  // namespace tw
