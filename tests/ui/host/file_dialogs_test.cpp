/*
 * Checks what the file dialogs and info messages ask of the platform and what they make of the
 * answer, with no real dialog shown. A test publishes a language through SetUiLanguage, calls a
 * Show function and then reads the request that the fake service recorded. Answers are queued in
 * the fake before the call, and an empty queue means a cancel. The Show functions receive neither
 * the fake nor the language as an argument, so both are shared state that must be in place before
 * the call.
 */
#include "ui/host/file_dialogs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "runtime/preferences.h"
#include "support/fake_file_dialog_service.h"
#include "support/fake_message_box.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using platform::FileDialogFilter;
using platform::FileDialogKind;

// Publishes a fresh SongSettings with just the language changed, so other preferences go back to
// their defaults. The string is passed on unchecked, which lets tests try values such as "es" or "
// ES".
void SetUiLanguage(const std::string& language) {
  SongSettings settings;
  settings.uiLanguage = language;
  PublishPreferences(settings);
}

// Scripted dialogs, a home folder of its own (the fallback folder) and a language per test.
class FileDialogsTest : public ::testing::Test {
 protected:
  // The "missing" folder is left out on purpose: Missing() has to name a path that does not exist.
  void SetUp() override {
    fs::create_directories(home_.path() / "home");
    fs::create_directories(home_.path() / "projects");
    fs::create_directories(home_.path() / "last");
  }
  // Published preferences outlive the fixture, so without the reset a test's language would carry
  // over to the next one.
  void TearDown() override { ResetPreferencesForTesting(); }

 public:
  // These are public because the callbacks in the case table reach them through a FileDialogsTest
  // reference. A TEST_F body belongs to a derived class, and protected access through a base
  // reference would not compile there.
  std::string Home() const { return (home_.path() / "home").string(); }
  std::string Projects() const { return (home_.path() / "projects").string(); }
  std::string Missing() const { return (home_.path() / "missing").string(); }
  // Call this only after a dialog was shown, since back() on an empty list is undefined.
  const platform::FileDialogRequest& Last() const { return dialogs_.requests.back(); }

 protected:

  // `home_` must be declared first: the initialisers of both environment members read its path.
  test::ScopedTempDir home_;
  test::ScopedEnv localAppData_{"LOCALAPPDATA", (home_.path() / "local").string()};
  test::ScopedEnv homeEnv_{"HOME", (home_.path() / "home").string()};
  test::FakeFileDialogService dialogs_;
};

// The language code is compared exactly, with no trimming, case folding or prefix match. "es", "
// ES" and "ESP" therefore all give English, as does an empty code.
TEST_F(FileDialogsTest, LanguageIsSpanishOnlyForExactlyES) {
  struct Case {
    const char* language;
    bool spanish;
  } cases[] = {{"EN", false}, {"ES", true}, {"es", false}, {"", false}, {"ESP", false}, {" ES", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    SetUiLanguage(c.language);
    EXPECT_EQ(IsUiLanguageSpanish(), c.spanish);
    EXPECT_EQ(SelectLocalizedString("Info", "Información"), c.spanish ? "Información" : "Info");
    const char16_t* english = u"Info";
    const char16_t* spanish = u"Información";
    // For char16_t pointers EXPECT_EQ compares addresses, not text, so the function has to hand
    // back the very pointer it was given.
    EXPECT_EQ(SelectLocalizedWideText(english, spanish), c.spanish ? spanish : english);
  }
  SetUiLanguage("ES");
  // A null text in the chosen language gives an empty string; the text in the other language does
  // not step in for it.
  EXPECT_EQ(SelectLocalizedString("Info", nullptr), "");
  SetUiLanguage("EN");
  EXPECT_EQ(SelectLocalizedString(nullptr, "x"), "");
}

// A title is looked up in both columns and the one for the current language comes back, so
// "Guardar proyecto como" turns into "Save project as" under EN. A title outside the table is
// returned as it came. The match is case-sensitive: "save project as" stays as it is even under
// ES.
TEST_F(FileDialogsTest, TitleTableMatchesEitherColumn) {
  struct Case {
    const char* title;
    const char* english;
    const char* spanish;
  } cases[] = {
      {"Save project as", "Save project as", "Guardar proyecto como"},
      {"Guardar proyecto como", "Save project as", "Guardar proyecto como"},
      {"Import metronome sound", "Import metronome sound", "Importar sonido de metrónomo"},
      {"Conversión por lotes", "Batch conversion", "Conversión por lotes"},
      {"Error", "Error", "Error"},
      {"Select Plugin Directory", "Select Plugin Directory", "Select Plugin Directory"},
      {"Choose video recording folder", "Choose video recording folder", "Choose video recording folder"},
      {"save project as", "save project as", "save project as"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    SetUiLanguage("EN");
    EXPECT_EQ(LocalizeDialogTitle(c.title), c.english);
    SetUiLanguage("ES");
    EXPECT_EQ(LocalizeDialogTitle(c.title), c.spanish);
  }
}

// One dialog call and the request it should produce. `show` and `folder` are callbacks that take
// the fixture, because the temporary paths are known only at run time. The labels of both
// languages run parallel to `patterns`, so all three lists of a row need the same length; the
// patterns do not change with the language.
struct DialogCase {
  const char* name;
  std::function<DialogResult(const FileDialogsTest&)> show;
  FileDialogKind kind;
  const char* englishTitle;
  const char* spanishTitle;
  std::vector<const char*> englishLabels;
  std::vector<const char*> spanishLabels;
  std::vector<const char*> patterns;
  std::function<std::string(const FileDialogsTest&)> folder;
  // True just for the rows that save a project; the other dialogs pass their folder without this
  // flag.
  bool folderIsCurrent;
  const char* fileName;
  bool fileMustExist;
  bool overwritePrompt;
};

const char* kAll = "*.*";

// What every dialog asks the service for, in both languages.
TEST_F(FileDialogsTest, EveryDialogBuildsItsRequest) {
  // These give the expected starting folder. A row that passes an empty folder, or whose dialog
  // takes none, expects the home folder. The exceptions are "select folder" and "open MP4", which
  // leave the folder empty.
  auto home = [](const FileDialogsTest& t) { return t.Home(); };
  auto projects = [](const FileDialogsTest& t) { return t.Projects(); };
  auto none = [](const FileDialogsTest&) { return std::string(); };
  // Rows with an empty or null argument pin down the defaults: a null audio title becomes "Choose
  // an audio file", an empty MIDI title becomes "Export MIDI" and an empty project name becomes
  // "Project.twp". Where both expected titles are the same English text, the title has no
  // translation and must pass through unchanged under ES.
  const std::vector<DialogCase> cases = {
      {"open audio with defaults", [](const FileDialogsTest&) { return ShowOpenAudioFileDialog(nullptr, ""); },
       FileDialogKind::Open, "Choose an audio file", "Elegir un archivo de audio",
       {"Audio files (*.wav;*.flac;*.mp3)", "WAV files (*.wav)", "FLAC files (*.flac)", "MP3 files (*.mp3)",
        "All files (*.*)"},
       {"Archivos de audio (*.wav;*.flac;*.mp3)", "Archivos WAV (*.wav)", "Archivos FLAC (*.flac)",
        "Archivos MP3 (*.mp3)", "Todos los archivos (*.*)"},
       {"*.wav;*.flac;*.mp3", "*.wav", "*.flac", "*.mp3", kAll}, home, false, "", true, false},
      {"open audio for the metronome",
       [](const FileDialogsTest& t) { return ShowOpenAudioFileDialog("Import metronome sound", t.Projects()); },
       FileDialogKind::Open, "Import metronome sound", "Importar sonido de metrónomo",
       {"Audio files (*.wav;*.flac;*.mp3)", "WAV files (*.wav)", "FLAC files (*.flac)", "MP3 files (*.mp3)",
        "All files (*.*)"},
       {"Archivos de audio (*.wav;*.flac;*.mp3)", "Archivos WAV (*.wav)", "Archivos FLAC (*.flac)",
        "Archivos MP3 (*.mp3)", "Todos los archivos (*.*)"},
       {"*.wav;*.flac;*.mp3", "*.wav", "*.flac", "*.mp3", kAll}, projects, false, "", true, false},
      {"select folder", [](const FileDialogsTest&) { return ShowSelectFolderDialog("Select templates folder", ""); },
       FileDialogKind::PickFolder, "Select templates folder", "Select templates folder", {}, {}, {}, none, false, "",
       false, false},
      {"select export folder",
       [](const FileDialogsTest& t) { return ShowSelectFolderDialog("Export MIDI tracks to folder", t.Projects()); },
       FileDialogKind::PickFolder, "Export MIDI tracks to folder", "Exportar pistas MIDI a carpeta", {}, {}, {},
       projects, false, "", false, false},
      {"export MIDI", [](const FileDialogsTest&) { return ShowExportMidiFileDialog("", "riff"); },
       FileDialogKind::Save, "Export MIDI", "Exportar MIDI", {"MIDI files (*.mid)", "All files (*.*)"},
       {"Archivos MIDI (*.mid)", "Todos los archivos (*.*)"}, {"*.mid", kAll}, home, false, "riff", false, true},
      {"open JSON", [](const FileDialogsTest&) { return ShowOpenJsonFileDialog("Import MIDI mapping"); },
       FileDialogKind::Open, "Import MIDI mapping", "Import MIDI mapping", {"JSON files (*.json)", "All files (*.*)"},
       {"Archivos JSON (*.json)", "Todos los archivos (*.*)"}, {"*.json", kAll}, home, false, "", true, false},
      {"save JSON", [](const FileDialogsTest&) { return ShowSaveJsonFileDialog("Export mapping", "map.json"); },
       FileDialogKind::Save, "Export mapping", "Export mapping", {"JSON files (*.json)", "All files (*.*)"},
       {"Archivos JSON (*.json)", "Todos los archivos (*.*)"}, {"*.json", kAll}, home, false, "map.json", false,
       true},
      {"save MIDI map", [](const FileDialogsTest&) { return ShowSaveMidiMapDialog(); }, FileDialogKind::Save,
       "Save MIDI map as", "Guardar mapa MIDI como", {"XML files (*.xml)", "All files (*.*)"},
       {"Archivos XML (*.xml)", "Todos los archivos (*.*)"}, {"*.xml", kAll}, home, false, "MidiMap.xml", false,
       true},
      {"open project", [](const FileDialogsTest& t) { return ShowOpenProjectDialog(t.Projects()); },
       FileDialogKind::Open, "Load project", "Cargar proyecto",
       {"Tarnwick project (*.twp;*.twsong;*.json;*.xml)", "All files (*.*)"},
       {"Proyecto Tarnwick (*.twp;*.twsong;*.json;*.xml)", "Todos los archivos (*.*)"},
       {"*.twp;*.twsong;*.json;*.xml", kAll}, projects, false, "", true, false},
      {"save project", [](const FileDialogsTest& t) { return ShowSaveProjectDialog(t.Projects(), "", "Save project as"); },
       FileDialogKind::Save, "Save project as", "Guardar proyecto como",
       {"Tarnwick project (*.twp;*.twsong;*.json;*.xml)", "All files (*.*)"},
       {"Proyecto Tarnwick (*.twp;*.twsong;*.json;*.xml)", "Todos los archivos (*.*)"},
       {"*.twp;*.twsong;*.json;*.xml", kAll}, projects, true, "Project.twp", false, true},
      {"save project before a change",
       [](const FileDialogsTest&) { return ShowSaveProjectDialog("", "Live.twp", "Save current project"); },
       FileDialogKind::Save, "Save current project", "Save current project",
       {"Tarnwick project (*.twp;*.twsong;*.json;*.xml)", "All files (*.*)"},
       {"Proyecto Tarnwick (*.twp;*.twsong;*.json;*.xml)", "Todos los archivos (*.*)"},
       {"*.twp;*.twsong;*.json;*.xml", kAll}, home, true, "Live.twp", false, true},
      {"open MP4", [](const FileDialogsTest&) { return ShowOpenMp4FileDialog(""); }, FileDialogKind::Open,
       "Select MP4 to publish on YouTube", "Seleccionar MP4 para publicar en YouTube", {"MP4 video (*.mp4)"},
       {"Video MP4 (*.mp4)"}, {"*.mp4"}, none, false, "", true, false},
      {"open XML", [](const FileDialogsTest& t) { return ShowOpenXmlFileDialog(t.Projects()); }, FileDialogKind::Open,
       "Choose a file", "Elegir un archivo", {"XML files (*.xml)", "All files (*.*)"},
       {"Archivos XML (*.xml)", "Todos los archivos (*.*)"}, {"*.xml", kAll}, projects, false, "", true, false},
  };
  for (const auto& c : cases) {
    for (bool spanish : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (spanish ? " (ES)" : " (EN)"));
      SetUiLanguage(spanish ? "ES" : "EN");
      // The fake keeps the requests of earlier passes, so the count is compared with its value
      // before the call. This also catches a dialog that asks twice or not at all.
      const size_t before = dialogs_.requests.size();
      EXPECT_FALSE(c.show(*this).has_value());  // no scripted answer: a cancel
      ASSERT_EQ(dialogs_.requests.size(), before + 1);
      const auto& r = Last();
      EXPECT_EQ(r.kind, c.kind);
      EXPECT_EQ(r.title, spanish ? c.spanishTitle : c.englishTitle);
      const auto& labels = spanish ? c.spanishLabels : c.englishLabels;
      // The sizes have to match before the loop, which indexes the request's filters by label
      // position.
      ASSERT_EQ(r.filters.size(), labels.size());
      for (size_t i = 0; i < labels.size(); ++i) {
        EXPECT_EQ(r.filters[i], (FileDialogFilter{labels[i], c.patterns[i]}));
      }
      EXPECT_EQ(r.folder, c.folder(*this));
      EXPECT_EQ(r.folderIsCurrent, c.folderIsCurrent);
      EXPECT_EQ(r.fileName, c.fileName);
      EXPECT_EQ(r.fileMustExist, c.fileMustExist);
      EXPECT_EQ(r.overwritePrompt, c.overwritePrompt);
      EXPECT_EQ(r.owner, nullptr);  // no main window yet
    }
  }
}

// A chosen name gets the default extension when its last path component has none. "/p.d/mapping"
// still gets one, because that dot belongs to the folder. An extension already there is kept even
// if it differs from the default: "/p/riff.midi" does not become "/p/riff.midi.mid". Open and
// folder dialogs carry an empty default extension and return the path as chosen.
TEST_F(FileDialogsTest, SavedNamesWithoutExtensionGetOne) {
  struct Case {
    const char* name;
    std::function<DialogResult()> show;
    const char* chosen;
    const char* expected;
    const char* defaultExtension;
  } cases[] = {
      {"project", [] { return ShowSaveProjectDialog("", "", "Save project as"); }, "/p/song", "/p/song.twp", "twp"},
      {"project keeps its extension", [] { return ShowSaveProjectDialog("", "", "Save project as"); },
       "/p/song.json", "/p/song.json", "twp"},
      {"MIDI export", [] { return ShowExportMidiFileDialog("", "riff"); }, "/p/riff", "/p/riff.mid", "mid"},
      {"MIDI export keeps its extension", [] { return ShowExportMidiFileDialog("", "riff"); }, "/p/riff.midi",
       "/p/riff.midi", "mid"},
      {"JSON save", [] { return ShowSaveJsonFileDialog("Export", "map"); }, "/p/map", "/p/map.twp", "twp"},
      {"MIDI map save", [] { return ShowSaveMidiMapDialog(); }, "/p/mapping", "/p/mapping.twp", "twp"},
      {"a dot in the folder only", [] { return ShowSaveMidiMapDialog(); }, "/p.d/mapping", "/p.d/mapping.twp",
       "twp"},
      {"open dialogs never change the name", [] { return ShowOpenProjectDialog(""); }, "/p/song", "/p/song", ""},
      {"folders neither", [] { return ShowSelectFolderDialog("Select templates folder", ""); }, "/p/templates",
       "/p/templates", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer must be queued before the call, which takes it while the dialog is shown. It
    // stands for the path as the user typed it.
    dialogs_.answers.push_back(std::string(c.chosen));
    const DialogResult result = c.show();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.expected);
    EXPECT_EQ(Last().defaultExtension, c.defaultExtension);
  }
}

// A cancel has to come through as an empty result. Both dialogs would add an extension to a chosen
// name, and that step must not turn a cancel into a path.
TEST_F(FileDialogsTest, CancelReturnsNothing) {
  dialogs_.answers.push_back(std::nullopt);
  EXPECT_FALSE(ShowSaveProjectDialog("", "song", "Save project as").has_value());
  dialogs_.answers.push_back(std::nullopt);
  EXPECT_FALSE(ShowExportMidiFileDialog("", "riff").has_value());
}

// A folder that does not exist is dropped, not replaced: the request's folder is empty, whereas an
// empty argument to the two project dialogs would give the home folder. The save dialog then also
// clears `folderIsCurrent`, which it sets when it has a folder.
TEST_F(FileDialogsTest, MissingStartingFolderIsIgnored) {
  ShowOpenProjectDialog(Missing());
  EXPECT_EQ(Last().folder, "");
  ShowSaveProjectDialog(Missing(), "x", "Save project as");
  EXPECT_EQ(Last().folder, "");
  EXPECT_FALSE(Last().folderIsCurrent);
  ShowSelectFolderDialog("Select Plugin Directory", Missing());
  EXPECT_EQ(Last().folder, "");
}

// An unset HOME and an empty one are treated alike. The test checks only that some folder comes
// back, since which one depends on the account running it.
TEST_F(FileDialogsTest, WithoutHomeTheFallbackComesFromThePasswordDatabase) {
  test::ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_FALSE(GetDialogFallbackFolder().empty());
  test::ScopedEnv emptyHome("HOME", std::string());
  EXPECT_FALSE(GetDialogFallbackFolder().empty());
}

TEST_F(FileDialogsTest, GenericDialogsPassTheirArgumentsThrough) {
  // Only the address of this variable matters: it serves as an owner handle to be found again in
  // the request.
  int window = 0;
  const DialogFilterList filters = {{"Text", "*.txt"}};
  ShowOpenFileDialog(&window, "Question", Projects(), "notes.txt", filters, false);
  EXPECT_EQ(Last().owner, &window);
  EXPECT_EQ(Last().title, "Question");
  EXPECT_EQ(Last().fileName, "notes.txt");
  EXPECT_FALSE(Last().fileMustExist);
  EXPECT_EQ(Last().filters, filters);

  // Empty arguments stay empty here. The generic dialog fills in no title or file name, unlike the
  // project dialog, which turns an empty name into "Project.twp".
  ShowSaveFileDialog(&window, "", Projects(), "", {}, false, false);
  EXPECT_EQ(Last().title, "");
  EXPECT_EQ(Last().fileName, "");
  EXPECT_FALSE(Last().overwritePrompt);
  EXPECT_FALSE(Last().folderIsCurrent);
  EXPECT_TRUE(Last().filters.empty());
}

// A null caption becomes the word for "Info" in the current language. Other captions are looked up
// from either column, so "Guardado exitoso" turns into "Save successful" under EN, and a caption
// outside the table is kept. The text is passed on as it is, even under ES.
TEST_F(FileDialogsTest, InfoMessageTranslatesOnlyTheCaption) {
  // This must exist before the first ShowInfoMessage, which is not given the fake and still has to
  // reach it.
  test::FakeMessageBoxService boxes;
  struct Case {
    const char* language;
    const char* caption;
    const char* expected;
  } cases[] = {
      {"EN", nullptr, "Info"},
      {"ES", nullptr, "Información"},
      {"ES", "MIDI Export", "Exportación MIDI"},
      {"EN", "Guardado exitoso", "Save successful"},
      {"ES", "Metronome sound", "Sonido del metrónomo"},
      {"ES", "Tarnwick", "Tarnwick"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    SetUiLanguage(c.language);
    ShowInfoMessage(c.caption, "3 clips exported");
    // Requests pile up over the cases and the newest is read below, so the list must not be empty
    // at this point.
    ASSERT_FALSE(boxes.requests.empty());
    const auto& box = boxes.requests.back();
    EXPECT_EQ(box.caption, c.expected);
    EXPECT_EQ(box.text, "3 clips exported");
    EXPECT_EQ(box.icon, platform::MessageBoxIcon::Information);
    EXPECT_EQ(box.buttons, platform::MessageBoxButtons::Ok);
  }
}

}  // namespace
}  // namespace tw
