/*
 * Checks the rules for project templates on real files in temporary folders, then the page
 * requests built on them. The first group calls the rule functions directly: naming, path
 * containment, what a removal may delete, filtering a project's content and rebuilding the list.
 * The second group sends remove, add and refresh requests and reads the result from the disk, the
 * published preferences and the messages on view_. Preferences are the state both sides share: the
 * requests take the template folder and list from them and publish their changes back.
 */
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

// Creates missing parent folders and replaces a file that is already there. The default text is no
// valid project, which is enough where a test looks at paths and not at content.
void Write(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Characters that file names cannot hold become one underscore each, so "My:Set?" gives "My_Set_".
// Dots and spaces at the end are cut, and a name with nothing left, such as " . . ", falls back to
// "Template".
TEST(TemplateRulesTest, EntryNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"My:Set?", "My_Set_"}, {" . . ", "Template"}, {"", "Template"}, {"a<b>c\"d/e\\f|g*h", "a_b_c_d_e_f_g_h"},
               {"Live. ", "Live"}};
  for (const auto& c : cases) EXPECT_EQ(BuildTemplateEntryName(c.in), c.out) << c.in;
}

// None of these paths needs to exist. Whole path components are compared, so "/a/bc" is not inside
// "/a/b" although the text begins the same; ".." is resolved first, and a folder counts as inside
// itself.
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
  // The one layout that may go as a whole: the folder lies directly below the base, bears its
  // project's name, and holds nothing but the project and its audio folder.
  Write(base / "Live" / "Live.twp");
  Write(base / "Live" / "audio" / "kick.wav");
  Write(base / "Busy" / "Busy.twp");
  Write(base / "Busy" / "notes.txt");
  Write(base / "Other" / "Song.twp");
  Write(base / "Deep" / "Live" / "Live.twp");
  Write(base / "Top.twp");
  Write(temp.path() / "Music" / "Music.twp");
  Write(temp.path() / "Elsewhere" / "Linked" / "Linked.twp");
  // The link has the right name and place, but deleting through it would empty a folder that lies
  // outside the base.
  fs::create_directory_symlink(temp.path() / "Elsewhere" / "Linked", base / "Linked");
  Write(temp.path() / "Real" / "Real.twp");
  // Here the folder is genuine and the project file inside it is the link, the reverse of the
  // Linked case.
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
    // Both parts matter: path says what is deleted, and recursive whether everything below it goes
    // too. In the refused layouts the path falls back to the listed file alone.
    const TemplateRemovalTarget target = ChooseTemplateRemovalTarget(c.listed, base);
    EXPECT_EQ(target.path, c.deleted) << c.listed;
    EXPECT_EQ(target.recursive, c.recursive) << c.listed;
  }
  // A broad base (the user's home, say): a user folder named after its project keeps everything
  // else it holds.
  Write(temp.path() / "Music" / "take1.wav");
  // Taking temp itself as the base puts Music directly below it with a matching name, so place and
  // name no longer protect the folder. The extra take1.wav is what keeps the removal to the single
  // file.
  const TemplateRemovalTarget broad = ChooseTemplateRemovalTarget(temp.path() / "Music" / "Music.twp", temp.path());
  EXPECT_FALSE(broad.recursive);
  EXPECT_EQ(broad.path, temp.path() / "Music" / "Music.twp");
}

TEST(TemplateRulesTest, NamesAreNumberedAndNeverReused) {
  test::ScopedTempDir temp;
  EXPECT_EQ(PickTemplateProjectFile(temp.path(), "Set", ".twp"), temp.path() / "Set" / "Set.twp");
  // An empty folder is enough to make the name taken, so the next pick is Set_2 even though no
  // project lies in Set.
  fs::create_directories(temp.path() / "Set");
  EXPECT_EQ(PickTemplateProjectFile(temp.path(), "Set", ".twp"), temp.path() / "Set_2" / "Set_2.twp");
  // Set and Set_2 to Set_5 are now taken. The last argument is the highest number tried, so 6
  // still finds Set_6 while 5 runs out and throws.
  for (int i = 2; i <= 5; ++i) fs::create_directory(temp.path() / ("Set_" + std::to_string(i)));
  EXPECT_EQ(PickTemplateProjectFile(temp.path(), "Set", ".twp", 6), temp.path() / "Set_6" / "Set_6.twp");
  EXPECT_THROW(PickTemplateProjectFile(temp.path(), "Set", ".twp", 5), std::runtime_error);
}

// What a template keeps of the project it was made from.
TEST(TemplateRulesTest, TheFilterKeepsOnlyTheChosenMaterial) {
  // The three clips are one inside the audio folder, one that leads out of it through "..", and
  // one without a file name. The first track holds audio cells and the second MIDI cells, each
  // with one layer, so that keeping or dropping either kind shows separately.
  const nlohmann::json project = {
      {"Tempo", 97},
      {"AudioClips", {{{"Filename", "kick.wav"}}, {{"Filename", "../outside.wav"}}, {{"Filename", ""}}}},
      {"AudioTracks",
       {{{"ContentType", 0}, {"RmTakeClipIds", {3}}, {"RmTakeCounter", 2},
         {"Scenes", {{{"Layers", {1}}, {"LastLayer", 0}, {"TotalLayers", 1}}}}},
        {{"ContentType", 1}, {"Scenes", {{{"Layers", {2}}, {"LastLayer", 0}, {"TotalLayers", 1}}}}}}}};
  struct Case {
    bool audio;
    bool midi;
    bool clipsKept;
    bool audioCellsKept;
    bool midiCellsKept;
  } cases[] = {{false, false, false, false, false},
               {true, false, true, true, false},
               {false, true, false, false, true},
               {true, true, true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.audio) + std::to_string(c.midi));
    // A fresh folder for each case, because the filter rewrites the project in place and may
    // delete kick.wav.
    test::ScopedTempDir temp;
    const fs::path file = temp.path() / "T" / "T.twp";
    Write(file, project.dump());
    Write(temp.path() / "T" / "audio" / "kick.wav");
    // This is where "../outside.wav" leads from the audio folder, so it is a file the clip list
    // names but the template does not own.
    Write(temp.path() / "T" / "outside.wav");
    FilterTemplateProject(file, temp.path() / "T" / "audio", c.audio, c.midi);
    std::ifstream in(file);
    const nlohmann::json filtered = nlohmann::json::parse(in);
    EXPECT_EQ(filtered["Tempo"], 97);
    // Clips stay or go together, three or none; the entry with the empty file name is not dropped
    // by itself.
    EXPECT_EQ(filtered["AudioClips"].size(), c.clipsKept ? 3u : 0u);
    EXPECT_EQ(fs::exists(temp.path() / "T" / "audio" / "kick.wav"), c.clipsKept);
    // It must survive even when its clip is dropped: deletion stops at the audio folder, whatever
    // the project file names.
    EXPECT_TRUE(fs::exists(temp.path() / "T" / "outside.wav"));
    const auto& tracks = filtered["AudioTracks"];
    EXPECT_EQ(tracks[0]["Scenes"][0]["TotalLayers"], c.audioCellsKept ? 1 : 0);
    EXPECT_EQ(tracks[1]["Scenes"][0]["TotalLayers"], c.midiCellsKept ? 1 : 0);
    EXPECT_EQ(tracks[0]["RmTakeClipIds"].size(), c.audio ? 1u : 0u);
  }
  test::ScopedTempDir temp;
  Write(temp.path() / "bad.twp", "{not json");
  // Broken JSON may throw the parser's own exception type, so any throw will do, whereas a missing
  // file has to give a runtime_error.
  EXPECT_ANY_THROW(FilterTemplateProject(temp.path() / "bad.twp", temp.path(), false, false));
  EXPECT_THROW(FilterTemplateProject(temp.path() / "none.twp", temp.path(), false, false), std::runtime_error);
}

// The list: known templates that still exist, then every project file below the folder, each
// once by its key; the chosen template moves to the first entry when it is gone.
TEST(TemplateRulesTest, TheListIsRebuiltFromTheFolderAndWhatStillExists) {
  test::ScopedTempDir temp;
  const fs::path base = temp.path() / "Templates";
  Write(base / "B" / "B.twp");
  // The second project extension, in capitals: the scan must accept it whatever its case, and must
  // pass over notes.txt.
  Write(base / "A" / "A.TWSONG");
  Write(base / "notes.txt");
  Write(temp.path() / "Elsewhere" / "E.twp");
  SongSettings settings;
  settings.templateBaseDir = base.string();
  // Three known entries for three rules: the first is stored without its "..", the second is
  // dropped because the file is gone, and the third is also found by the scan but must be listed
  // once.
  settings.projectTemplates = {(temp.path() / "Elsewhere" / ".." / "Elsewhere" / "E.twp").string(),
                               (temp.path() / "Gone.twp").string(), (base / "B" / "B.twp").string()};
  settings.default_song_path = (temp.path() / "Gone.twp").string();
  EXPECT_TRUE(RefreshProjectTemplatesList(settings));
  // Known templates keep their order and come first; A follows B because only the scan found it.
  const std::vector<std::string> expected = {(temp.path() / "Elsewhere" / "E.twp").string(),
                                             (base / "B" / "B.twp").string(), (base / "A" / "A.TWSONG").string()};
  EXPECT_EQ(settings.projectTemplates, expected);
  EXPECT_EQ(settings.default_song_path, expected[0]);
  // The result tells whether anything changed. A second pass over an unchanged folder must say no.
  EXPECT_FALSE(RefreshProjectTemplatesList(settings));

  SongSettings fresh;
  EXPECT_TRUE(RefreshProjectTemplatesList(fresh));  // the default folder is stored
  EXPECT_EQ(fresh.templateBaseDir, GetProjectTemplatesBaseDir(SongSettings{}).string());
}

class TemplateRequestsTest : public ::testing::Test {
 protected:
  // Points the template folder at temp_ before a request runs, so that templates are written to
  // and removed from there instead of the default folder. The start-up messages are cleared last,
  // so the tests see only replies to their own requests.
  TemplateRequestsTest() : song_(1, {0}), scheduler_(song_.get()) {
    InstallProjectFiles();
    view_ = std::make_shared<test::FakeWebView>();
    InitializeMainShellWebViewRuntime(view_, AdvanceMainShellSessionGeneration());
    // PublishPreferences takes a whole set of settings, so the current one is copied and a single
    // field changed.
    SongSettings prefs = GetPreferencesSnapshot();
    prefs.templateBaseDir = (temp_.path() / "Templates").string();
    PublishPreferences(prefs);
    view_->Clear();
  }
  ~TemplateRequestsTest() override {
    ShutdownMainShellWebViewRuntime();
    // Preferences outlive the fixture; without the reset the next test would start with a template
    // folder that no longer exists.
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
  // With one template listed, index 1 is the first past the end: no reply is posted and nothing is
  // removed.
  ExecuteProjectTemplatesRemoveRequest(view_, 1);
  scheduler_.RunDue();
  EXPECT_TRUE(view_->posted.empty());
  ExecuteProjectTemplatesRemoveRequest(view_, 0);
  scheduler_.RunDue();
  // The whole folder goes, since Live lies directly below the base, bears its project's name and
  // holds just the project and its audio.
  EXPECT_FALSE(fs::exists(file.parent_path()));
  EXPECT_TRUE(GetPreferencesSnapshot().projectTemplates.empty());
  EXPECT_EQ(GetPreferencesSnapshot().default_song_path, "");
  EXPECT_EQ(view_->Types(), (std::vector<std::string>{"ack", "projectTemplates:state"}));
  EXPECT_EQ(view_->Message(0)["templateIndex"], 0);
}

TEST_F(TemplateRequestsTest, AddCurrentOfAnUnsavedProjectAsksFirstAndACancelEndsSilently) {
  // Without a path the project counts as never saved, so the request opens a save dialog first. No
  // answer is queued, which cancels it.
  song_->projectPath.clear();
  ExecuteProjectTemplatesAddCurrentRequest(nullptr, view_, "x", false, false);
  scheduler_.RunDue();
  ASSERT_EQ(dialogs_.requests.size(), 1u);
  EXPECT_EQ(dialogs_.requests[0].title, "Save current project before adding it as template");
  EXPECT_TRUE(view_->posted.empty());
}

TEST_F(TemplateRequestsTest, AddingTheSameSetTwiceMakesTwoTemplates) {
  song_->projectPath = (temp_.path() / "Live.twp").string();
  song_->projectDir = temp_.path().string();
  // Both rounds ask for the name "Live". The second must not write into the first one's folder, so
  // it gets the next free number.
  for (int i = 0; i < 2; ++i) {
    ExecuteProjectTemplatesAddCurrentRequest(nullptr, view_, "Live", true, true);
    scheduler_.RunDue();
  }
  const fs::path base = temp_.path() / "Templates";
  EXPECT_TRUE(fs::is_regular_file(base / "Live" / "Live.twp"));
  EXPECT_TRUE(fs::is_regular_file(base / "Live_2" / "Live_2.twp"));
  const SongSettings prefs = GetPreferencesSnapshot();
  EXPECT_EQ(prefs.initSongMode, 1);
  // The template added last becomes the chosen one, while the first stays in the list.
  EXPECT_EQ(prefs.default_song_path, (base / "Live_2" / "Live_2.twp").string());
  EXPECT_EQ(prefs.projectTemplates.size(), 2u);
  const auto acks = view_->MessagesOfType("ack");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1]["path"], (base / "Live_2" / "Live_2.twp").string());
  EXPECT_EQ(view_->MessagesOfType("projectTemplates:state").back()["templatePath"],
            (base / "Live_2" / "Live_2.twp").string());
}

TEST_F(TemplateRequestsTest, RefreshRepliesWithOnlyItsOp) {
  ExecuteProjectTemplatesRefreshRequest(view_);
  scheduler_.RunDue();
  ASSERT_EQ(view_->Types(), (std::vector<std::string>{"ack", "projectTemplates:state"}));
  auto reply = view_->Message(0);
  // The sequence number is not what is tested here. With it removed, comparing the whole object
  // proves that the reply carries no further members.
  reply.erase("uiStateSeq");
  EXPECT_EQ(reply, (nlohmann::json{{"type", "ack"}, {"op", "projectTemplates:refresh"}}));
}

}  // namespace
}  // namespace tw
