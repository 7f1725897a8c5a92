#include "ui/requests/project_templates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/preferences.h"
#include "persistence/project_files.h"
#include "support/fake_file_dialog_service.h"
#include "support/fake_ui_scheduler.h"
#include "support/fake_web_view.h"
#include "support/scoped_env.h"
#include "support/small_song.h"
#include "ui/host/main_shell_web_view.h"
#include "ui/host/main_shell_web_view_runtime.h"

namespace fs = std::filesystem;

namespace tw {
namespace {

void Write(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(TemplateRulesTest, EntryNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"My:Set?", "My_Set_"}, {" . . ", "Template"}, {"", "Template"}, {"a<b>c\"d/e\\f|g*h", "a_b_c_d_e_f_g_h"},
               {"Live. ", "Live"}};
  for (const auto& c : cases) EXPECT_EQ(BuildTemplateEntryName(c.in), c.out) << c.in;
}

TEST(TemplateRulesTest, InsideDirectoryIsLexical) {
  EXPECT_TRUE(IsPathInsideDirectory("/a/b/c", "/a/b"));
  EXPECT_TRUE(IsPathInsideDirectory("/a/b", "/a/b/"));
  EXPECT_TRUE(IsPathInsideDirectory("/a/b/../b/c", "/a/b"));
  EXPECT_FALSE(IsPathInsideDirectory("/a/bc", "/a/b"));
  EXPECT_FALSE(IsPathInsideDirectory("/a", "/a/b"));
  EXPECT_FALSE(IsPathInsideDirectory("", "/a"));
}

// What removing a listed template may delete: a broad or linked layout must never cost a
// folder that is not the template's own.
TEST(TemplateRulesTest, RemovalDeletesAFolderOnlyWhenItIsPlainlyTheTemplates) {
  test::ScopedTempDir temp;
  const fs::path base = temp.path() / "Templates";
  Write(base / "Live" / "Live.twp");
  Write(base / "Live" / "audio" / "kick.wav");
  Write(base / "Busy" / "Busy.twp");
  Write(base / "Busy" / "notes.txt");
  Write(base / "Other" / "Song.twp");
  Write(base / "Deep" / "Live" / "Live.twp");
  Write(base / "Top.twp");
  Write(temp.path() / "Music" / "Music.twp");
  Write(temp.path() / "Elsewhere" / "Linked" / "Linked.twp");
  fs::create_directory_symlink(temp.path() / "Elsewhere" / "Linked", base / "Linked");
  Write(temp.path() / "Real" / "Real.twp");
  fs::create_directories(base / "Real");
  fs::create_symlink(temp.path() / "Real" / "Real.twp", base / "Real" / "Real.twp");
  struct Case {
    fs::path listed;
    fs::path deleted;
    bool recursive;
  } cases[] = {
      {base / "Live" / "Live.twp", base / "Live", true},
      {base / "Busy" / "Busy.twp", base / "Busy" / "Busy.twp", false},        // holds more than a template
      {base / "Other" / "Song.twp", base / "Other" / "Song.twp", false},      // name differs from folder
      {base / "Deep" / "Live" / "Live.twp", base / "Deep" / "Live" / "Live.twp", false},  // not directly below
      {base / "Top.twp", base / "Top.twp", false},                           // the base itself
      {temp.path() / "Music" / "Music.twp", temp.path() / "Music" / "Music.twp", false},  // outside the base
      {base / "Linked" / "Linked.twp", base / "Linked" / "Linked.twp", false},  // folder is a link
      {base / "Real" / "Real.twp", base / "Real" / "Real.twp", false},          // file is a link
      {base / "Missing" / "Missing.twp", base / "Missing" / "Missing.twp", false},
  };
  for (const auto& c : cases) {
    const TemplateRemovalTarget target = ChooseTemplateRemovalTarget(c.listed, base);
    EXPECT_EQ(target.path, c.deleted) << c.listed;
    EXPECT_EQ(target.recursive, c.recursive) << c.listed;
  }
  // A broad base (the user's home, say): a user folder named after its project keeps everything
  // else it holds.
  Write(temp.path() / "Music" / "take1.wav");
  const TemplateRemovalTarget broad = ChooseTemplateRemovalTarget(temp.path() / "Music" / "Music.twp", temp.path());
  EXPECT_FALSE(broad.recursive);
  EXPECT_EQ(broad.path, temp.path() / "Music" / "Music.twp");
}

TEST(TemplateRulesTest, NamesAreNumberedAndNeverReused) {
  test::ScopedTempDir temp;
  EXPECT_EQ(PickTemplateProjectFile(temp.path(), "Set", ".twp"), temp.path() / "Set" / "Set.twp");
  fs::create_directories(temp.path() / "Set");
  EXPECT_EQ(PickTemplateProjectFile(temp.path(), "Set", ".twp"), temp.path() / "Set_2" / "Set_2.twp");
  for (int i = 2; i <= 5; ++i) fs::create_directory(temp.path() / ("Set_" + std::to_string(i)));
  EXPECT_EQ(PickTemplateProjectFile(temp.path(), "Set", ".twp", 6), temp.path() / "Set_6" / "Set_6.twp");
  EXPECT_THROW(PickTemplateProjectFile(temp.path(), "Set", ".twp", 5), std::runtime_error);
}

class TemplateRequestsTest : public ::testing::Test {
 protected:
  TemplateRequestsTest() : song_(1, {0}), scheduler_(song_.get()) {
    InstallProjectFiles();
    view_ = std::make_shared<test::FakeWebView>();
    InitializeMainShellWebViewRuntime(view_, AdvanceMainShellSessionGeneration());
    SongSettings prefs = GetPreferencesSnapshot();
    prefs.templateBaseDir = (temp_.path() / "Templates").string();
    PublishPreferences(prefs);
    view_->Clear();
  }
  ~TemplateRequestsTest() override {
    ShutdownMainShellWebViewRuntime();
    ResetPreferencesForTesting();
  }
  test::ScopedTempDir temp_;
  test::SmallSong song_;
  test::FakeUiScheduler scheduler_;
  test::FakeFileDialogService dialogs_;
  std::shared_ptr<test::FakeWebView> view_;
};

TEST_F(TemplateRequestsTest, RemoveOutOfRangeDoesNothingAndRemovingTheCurrentTemplateClearsIt) {
  const fs::path file = temp_.path() / "Templates" / "Live" / "Live.twp";
  Write(file);
  Write(temp_.path() / "Templates" / "Live" / "audio" / "a.wav");
  SongSettings prefs = GetPreferencesSnapshot();
  prefs.projectTemplates = {file.string()};
  prefs.default_song_path = file.string();
  PublishPreferences(prefs);
  ExecuteProjectTemplatesRemoveRequest(view_, 1);
  scheduler_.RunDue();
  EXPECT_TRUE(view_->posted.empty());
  ExecuteProjectTemplatesRemoveRequest(view_, 0);
  scheduler_.RunDue();
  EXPECT_FALSE(fs::exists(file.parent_path()));
  EXPECT_TRUE(GetPreferencesSnapshot().projectTemplates.empty());
  EXPECT_EQ(GetPreferencesSnapshot().default_song_path, "");
  EXPECT_EQ(view_->Types(), (std::vector<std::string>{"ack", "projectTemplates:state"}));
  EXPECT_EQ(view_->Message(0)["templateIndex"], 0);
}

TEST_F(TemplateRequestsTest, AddCurrentOfAnUnsavedProjectAsksFirstAndACancelEndsSilently) {
  song_->projectPath.clear();
  ExecuteProjectTemplatesAddCurrentRequest(nullptr, view_, "x", false, false);
  scheduler_.RunDue();
  ASSERT_EQ(dialogs_.requests.size(), 1u);
  EXPECT_EQ(dialogs_.requests[0].title, "Save current project before adding it as template");
  EXPECT_TRUE(view_->posted.empty());
}

TEST_F(TemplateRequestsTest, RefreshRepliesWithOnlyItsOp) {
  ExecuteProjectTemplatesRefreshRequest(view_);
  scheduler_.RunDue();
  ASSERT_EQ(view_->Types(), (std::vector<std::string>{"ack", "projectTemplates:state"}));
  auto reply = view_->Message(0);
  reply.erase("uiStateSeq");
  EXPECT_EQ(reply, (nlohmann::json{{"type", "ack"}, {"op", "projectTemplates:refresh"}}));
}

}  // namespace
}  // namespace tw
