/*
 * Builds the host's file, folder and information dialogs in the user's language and hands each
 * request to the platform's dialog services. The specific functions near the end choose title,
 * filters, folder and owner and pass them to the generic open, save or folder function; only the
 * MIDI export fills its own request. The language is read from the preferences on each use, not
 * cached, so the next dialog follows a change of language. A starting folder goes into a request
 * only after a check that it exists.
 */
#include "ui/host/file_dialogs.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

#include "runtime/preferences.h"
#include "platform/message_box.h"
#include "ui/host/main_shell_window.h"

namespace tw {
namespace {

// One text in both languages; the title lookup may match on either side.
struct TextPair {
  const char* english;
  const char* spanish;
};

// Searched from the top until a row matches in either language, so a new row must not reuse a text
// that an earlier row holds with another translation. A title without a row is shown as the caller
// gave it.
constexpr TextPair kDialogTitles[] = {
    {"Save project as", "Guardar proyecto como"},
    {"Save project before closing", "Guardar proyecto antes de cerrar"},
    {"Load project", "Cargar proyecto"},
    {"Save MIDI map as", "Guardar mapa MIDI como"},
    {"Choose a file", "Elegir un archivo"},
    {"Choose an audio file", "Elegir un archivo de audio"},
    {"Export MIDI", "Exportar MIDI"},
    {"Export MIDI layers to folder", "Exportar capas MIDI a carpeta"},
    {"Export MIDI tracks to folder", "Exportar pistas MIDI a carpeta"},
    {"Export MIDI scenes to folder", "Exportar escenas MIDI a carpeta"},
    {"Export all MIDI clips to folder", "Exportar todos los clips MIDI a carpeta"},
    {"Import metronome sound", "Importar sonido de metrónomo"},
    {"Info", "Información"},
    {"Error", "Error"},
    {"Question", "Pregunta"},
    {"MIDI Export", "Exportación MIDI"},
    {"MIDI Export Error", "Error de exportación MIDI"},
    {"Metronome sound", "Sonido del metrónomo"},
    {"About this software", "Acerca de este software"},
    {"Save successful", "Guardado exitoso"},
    {"Batch conversion", "Conversión por lotes"},
};

// Both languages share the pattern, a list of wildcards separated by semicolons.
struct FilterText {
  const char* english;
  const char* spanish;
  const char* pattern;
};

// The labels spell the patterns out for the user, while the third field is what the dialog
// receives as its pattern. A new extension therefore has to be added in all three texts.
constexpr FilterText kAudioFilter{"Audio files (*.wav;*.flac;*.mp3)", "Archivos de audio (*.wav;*.flac;*.mp3)",
                                  "*.wav;*.flac;*.mp3"};
constexpr FilterText kWavFilter{"WAV files (*.wav)", "Archivos WAV (*.wav)", "*.wav"};
constexpr FilterText kFlacFilter{"FLAC files (*.flac)", "Archivos FLAC (*.flac)", "*.flac"};
constexpr FilterText kMp3Filter{"MP3 files (*.mp3)", "Archivos MP3 (*.mp3)", "*.mp3"};
constexpr FilterText kMidiFilter{"MIDI files (*.mid)", "Archivos MIDI (*.mid)", "*.mid"};
constexpr FilterText kJsonFilter{"JSON files (*.json)", "Archivos JSON (*.json)", "*.json"};
constexpr FilterText kXmlFilter{"XML files (*.xml)", "Archivos XML (*.xml)", "*.xml"};
constexpr FilterText kProjectFilter{"Tarnwick project (*.twp;*.twsong;*.json;*.xml)",
                                    "Proyecto Tarnwick (*.twp;*.twsong;*.json;*.xml)",
                                    "*.twp;*.twsong;*.json;*.xml"};
constexpr FilterText kMp4Filter{"MP4 video (*.mp4)", "Video MP4 (*.mp4)", "*.mp4"};
constexpr FilterText kAllFilesFilter{"All files (*.*)", "Todos los archivos (*.*)", "*.*"};

// Labels follow the language at the moment the dialog is built; patterns never change.
DialogFilterList Filters(std::initializer_list<FilterText> texts) {
  // Read once before the loop, so the labels of one dialog share a language even if the preference
  // changes meanwhile.
  const bool spanish = IsUiLanguageSpanish();
  DialogFilterList list;
  for (const FilterText& t : texts) list.push_back({spanish ? t.spanish : t.english, t.pattern});
  return list;
}

void* MainWindowOwner() { return GetMainShellWindowHandle(); }

// Replaces only an empty name. A folder that no longer exists passes through here and is turned
// down later by SetDialogInitialFolder, which leaves the dialog without a starting folder.
std::string FolderOrFallback(const std::string& folder) {
  return folder.empty() ? GetDialogFallbackFolder() : folder;
}

// Looks only at the last part of the path: with ".twp", "Song" becomes "Song.twp", but "Song.v2"
// stays as it is because ".v2" counts as an extension. A leading dot does not count, so ".take"
// becomes ".take.twp". A cancelled dialog's empty result passes through untouched.
DialogResult WithExtensionIfMissing(DialogResult path, const char* extension) {
  if (path && std::filesystem::path(*path).extension().empty()) *path += extension;
  return path;
}

}  // namespace

// Any other value, "es" or an empty one included, means English.
bool IsUiLanguageSpanish() { return GetPreferencesSnapshot().uiLanguage == "ES"; }

const char16_t* SelectLocalizedWideText(const char16_t* english, const char16_t* spanish) {
  return IsUiLanguageSpanish() ? spanish : english;
}

std::string SelectLocalizedString(const char* english, const char* spanish) {
  const char* chosen = IsUiLanguageSpanish() ? spanish : english;
  return chosen ? std::string(chosen) : std::string();
}

std::string LocalizeDialogTitle(const std::string& title) {
  if (title.empty()) return title;
  // Matching the Spanish side as well lets a caller pass a title it has already localised: "Cargar
  // proyecto" stays as it is in Spanish and becomes "Load project" in English.
  for (const TextPair& pair : kDialogTitles) {
    if (title == pair.english || title == pair.spanish) {
      return IsUiLanguageSpanish() ? pair.spanish : pair.english;
    }
  }
  return title;
}

// HOME wins when it is set and not empty; otherwise the home folder comes from the user's password
// database entry. When neither gives one, the result is empty, and the dialog gets no starting
// folder.
std::string GetDialogFallbackFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  // Holds the strings that entry points to, so pw_dir has to be copied into the returned string
  // before this goes out of scope. An entry too long for it makes the call fail, which ends in the
  // empty result.
  char buffer[4096];
  // A return of 0 with found still null means that no such user exists, hence both tests.
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

void SetDialogFileName(platform::FileDialogRequest& dialog, const std::string& name) {
  if (!name.empty()) dialog.fileName = name;
}

bool SetDialogInitialFolder(platform::FileDialogRequest& dialog, const std::string& folder, bool isCurrent) {
  if (folder.empty()) return false;
  // With an error code, a path that cannot be examined counts as no folder instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return false;
  dialog.folder = folder;
  dialog.folderIsCurrent = isCurrent;
  return true;
}

// The result of the folder check is ignored on purpose of design: an unusable folder, like an
// empty name or title, leaves its field in the request at the default.
DialogResult ShowOpenFileDialog(void* owner, const std::string& title, const std::string& folder,
                                const std::string& fileName, const DialogFilterList& filters,
                                bool fileMustExist) {
  platform::FileDialogRequest dialog;
  dialog.kind = platform::FileDialogKind::Open;
  dialog.owner = owner;
  dialog.fileMustExist = fileMustExist;
  if (!title.empty()) dialog.title = LocalizeDialogTitle(title);
  dialog.filters = filters;
  SetDialogInitialFolder(dialog, folder, false);
  SetDialogFileName(dialog, fileName);
  return platform::GetFileDialogService().Show(dialog);
}

DialogResult ShowSaveFileDialog(void* owner, const std::string& title, const std::string& folder,
                                const std::string& fileName, const DialogFilterList& filters,
                                bool overwritePrompt, bool folderIsCurrent) {
  platform::FileDialogRequest dialog;
  dialog.kind = platform::FileDialogKind::Save;
  dialog.owner = owner;
  dialog.overwritePrompt = overwritePrompt;
  if (!title.empty()) dialog.title = LocalizeDialogTitle(title);
  dialog.filters = filters;
  // The project extension, whatever the filters say.
  dialog.defaultExtension = "twp";
  SetDialogInitialFolder(dialog, folder, folderIsCurrent);
  SetDialogFileName(dialog, fileName);
  // Checked on the returned path as well, so the rule holds whatever the dialog itself does with
  // defaultExtension.
  return WithExtensionIfMissing(platform::GetFileDialogService().Show(dialog), ".twp");
}

DialogResult ShowFolderPickerDialog(void* owner, const std::string& title, const std::string& folder) {
  platform::FileDialogRequest dialog;
  dialog.kind = platform::FileDialogKind::PickFolder;
  dialog.owner = owner;
  if (!title.empty()) dialog.title = LocalizeDialogTitle(title);
  SetDialogInitialFolder(dialog, folder, false);
  return platform::GetFileDialogService().Show(dialog);
}

DialogResult ShowOpenAudioFileDialog(const char* title, const std::string& folder) {
  return ShowOpenFileDialog(MainWindowOwner(), title ? title : "Choose an audio file", FolderOrFallback(folder),
                            std::string(),
                            Filters({kAudioFilter, kWavFilter, kFlacFilter, kMp3Filter, kAllFilesFilter}), true);
}

DialogResult ShowSelectFolderDialog(const std::string& title, const std::string& folder) {
  return ShowFolderPickerDialog(MainWindowOwner(), title, folder);
}

// Fills its own request because ShowSaveFileDialog would apply the project extension; here "Take"
// becomes "Take.mid".
DialogResult ShowExportMidiFileDialog(const std::string& folder, const std::string& fileName) {
  platform::FileDialogRequest dialog;
  dialog.kind = platform::FileDialogKind::Save;
  dialog.owner = MainWindowOwner();
  dialog.overwritePrompt = true;
  // Chosen by language directly, not through the title table.
  dialog.title = SelectLocalizedString("Export MIDI", "Exportar MIDI");
  dialog.filters = Filters({kMidiFilter, kAllFilesFilter});
  dialog.defaultExtension = "mid";
  SetDialogInitialFolder(dialog, FolderOrFallback(folder), false);
  SetDialogFileName(dialog, fileName);
  return WithExtensionIfMissing(platform::GetFileDialogService().Show(dialog), ".mid");
}

DialogResult ShowOpenJsonFileDialog(const std::string& title) {
  return ShowOpenFileDialog(MainWindowOwner(), title, GetDialogFallbackFolder(), std::string(),
                            Filters({kJsonFilter, kAllFilesFilter}), true);
}

DialogResult ShowSaveJsonFileDialog(const std::string& title, const std::string& fileName) {
  return ShowSaveFileDialog(MainWindowOwner(), title, GetDialogFallbackFolder(), fileName,
                            Filters({kJsonFilter, kAllFilesFilter}), true, false);
}

DialogResult ShowSaveMidiMapDialog() {
  return ShowSaveFileDialog(MainWindowOwner(), SelectLocalizedString("Save MIDI map as", "Guardar mapa MIDI como"),
                            GetDialogFallbackFolder(), "MidiMap.xml", Filters({kXmlFilter, kAllFilesFilter}), true,
                            false);
}

DialogResult ShowOpenProjectDialog(const std::string& folder) {
  return ShowOpenFileDialog(MainWindowOwner(), SelectLocalizedString("Load project", "Cargar proyecto"),
                            FolderOrFallback(folder), std::string(), Filters({kProjectFilter, kAllFilesFilter}),
                            true);
}

DialogResult ShowSaveProjectDialog(const std::string& folder, const std::string& fileName,
                                   const std::string& title) {
  return ShowSaveFileDialog(MainWindowOwner(), title, FolderOrFallback(folder),
                            fileName.empty() ? "Project.twp" : fileName, Filters({kProjectFilter, kAllFilesFilter}),
                            true, true);
}

// This title has no row in the title table, so the choice by language made here is what the user
// sees. MP4 is the sole filter, with no entry for all files.
DialogResult ShowOpenMp4FileDialog(const std::string& folder) {
  return ShowOpenFileDialog(
      MainWindowOwner(),
      SelectLocalizedString("Select MP4 to publish on YouTube", "Seleccionar MP4 para publicar en YouTube"), folder,
      std::string(), Filters({kMp4Filter}), true);
}

// An empty folder is not replaced by the fallback here, so the request then carries no starting
// folder.
DialogResult ShowOpenXmlFileDialog(const std::string& folder) {
  return ShowOpenFileDialog(MainWindowOwner(), SelectLocalizedString("Choose a file", "Elegir un archivo"), folder,
                            std::string(), Filters({kXmlFilter, kAllFilesFilter}), true);
}

// Only the caption goes through the title table, so a caller has to localise the text beforehand.
void ShowInfoMessage(const char* caption, const std::string& text) {
  platform::MessageBoxRequest box;
  box.caption = LocalizeDialogTitle(caption ? caption : "Info");
  box.text = text;
  box.icon = platform::MessageBoxIcon::Information;
  box.buttons = platform::MessageBoxButtons::Ok;
  box.owner = MainWindowOwner();
  platform::GetMessageBoxService().Show(box);
}

}  // namespace tw
