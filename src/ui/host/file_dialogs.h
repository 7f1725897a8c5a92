#pragma once
// Every file, folder and information dialog the native host shows, with their titles and
// filter texts in English and Spanish, their starting folders and the handling of the chosen
// path; and the language switch the rest of the host uses for texts shown to the user.
// The dialogs run on the UI thread and are modal to the main window when it exists.
#include <optional>
#include <string>
#include <vector>

#include "platform/file_dialog_service.h"

namespace tw {

// The chosen path (UTF-8), or nothing when the user cancelled or the dialog failed.
using DialogResult = std::optional<std::string>;
using DialogFilterList = std::vector<platform::FileDialogFilter>;

// True when the current preferences snapshot's uiLanguage is exactly "ES" (fresh snapshot on
// every call). Any thread.
bool IsUiLanguageSpanish();
// The Spanish text when IsUiLanguageSpanish, else the English one. Any thread.
const char16_t* SelectLocalizedWideText(const char16_t* english, const char16_t* spanish);
// A copy of the text chosen the same way; a null text gives an empty string. Any thread.
std::string SelectLocalizedString(const char* english, const char* spanish);
// When title equals either text of a pair of the dialog title table (exactly; first matching
// pair wins), that pair's text in the current language; otherwise title unchanged. Any thread.
std::string LocalizeDialogTitle(const std::string& title);

// The folder that stands in when a dialog has no starting folder of its own: the user's home
// folder. Any thread.
std::string GetDialogFallbackFolder();

// Generic dialogs. owner is a GtkWindow* or null; a non-empty title goes through
// LocalizeDialogTitle. UI thread.
DialogResult ShowOpenFileDialog(void* owner, const std::string& title, const std::string& folder,
                                const std::string& fileName, const DialogFilterList& filters,
                                bool fileMustExist);
// Default extension "twp"; a chosen path without an extension gets ".twp".
DialogResult ShowSaveFileDialog(void* owner, const std::string& title, const std::string& folder,
                                const std::string& fileName, const DialogFilterList& filters,
                                bool overwritePrompt, bool folderIsCurrent);
DialogResult ShowFolderPickerDialog(void* owner, const std::string& title, const std::string& folder);
// Sets the name field when name is not empty.
void SetDialogFileName(platform::FileDialogRequest& dialog, const std::string& name);
// Makes folder the dialog's starting folder (shown now when isCurrent, else the default used
// when the dialog has no last-used folder). False, and nothing changed, when folder is empty
// or is not an existing folder.
bool SetDialogInitialFolder(platform::FileDialogRequest& dialog, const std::string& folder, bool isCurrent);

// Specific dialogs, modal to the main window. UI thread.
// title null: "Choose an audio file"; folder empty: the fallback folder.
DialogResult ShowOpenAudioFileDialog(const char* title, const std::string& folder);
// folder empty: no starting folder.
DialogResult ShowSelectFolderDialog(const std::string& title, const std::string& folder);
// A chosen name without an extension gets ".mid".
DialogResult ShowExportMidiFileDialog(const std::string& folder, const std::string& fileName);
DialogResult ShowOpenJsonFileDialog(const std::string& title);
DialogResult ShowSaveJsonFileDialog(const std::string& title, const std::string& fileName);
DialogResult ShowSaveMidiMapDialog();
DialogResult ShowOpenProjectDialog(const std::string& folder);
// fileName empty: "Project.twp". Opens at folder even when another folder was used last.
DialogResult ShowSaveProjectDialog(const std::string& folder, const std::string& fileName,
                                   const std::string& title);
DialogResult ShowOpenMp4FileDialog(const std::string& folder);
DialogResult ShowOpenXmlFileDialog(const std::string& folder);

// A modal information box with one OK button. caption null: "Info"; the caption goes through
// LocalizeDialogTitle, the text is shown as given. UI thread.
void ShowInfoMessage(const char* caption, const std::string& text);

}  // namespace tw
