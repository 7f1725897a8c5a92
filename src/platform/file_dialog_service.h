#pragma once
// File and folder dialogs: open, save and pick-folder on GtkFileChooserNative. Callers build a
// request (title, ordered filters, starting folder, file name, options) and get the chosen
// path or nothing. Tests install a scripted service.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw::platform {

enum class FileDialogKind { Open, Save, PickFolder };

struct FileDialogFilter {
  std::string label;    // shown to the user
  std::string pattern;  // "*.wav;*.flac;*.mp3": ';'-separated glob patterns
  bool operator==(const FileDialogFilter&) const = default;
};

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::Open;
  std::string title;                      // empty: the toolkit's own title
  std::vector<FileDialogFilter> filters;  // the first one is selected when the dialog opens
  std::string folder;                     // starting folder (UTF-8); empty: none
  // true: the dialog opens at folder whatever was used last; false: folder is only the
  // default, used when the dialog has no last-used folder of its own.
  bool folderIsCurrent = false;
  std::string fileName;          // the name field of a save dialog; empty: none
  std::string defaultExtension;  // without the dot; the caller appends it where needed
  bool fileMustExist = false;
  bool overwritePrompt = false;
  void* owner = nullptr;  // a GtkWindow* the dialog is modal to, or null
};

class IFileDialogService {
 public:
  virtual ~IFileDialogService() = default;
  // Shows the dialog and waits for it. The chosen path (UTF-8), or nothing when the user
  // cancelled or the dialog could not be shown. UI thread.
  virtual std::optional<std::string> Show(const FileDialogRequest& request) = 0;
};

// Where a dialog opens: folder when it is the current folder, else the last-used folder when
// there is one, else folder (possibly empty). Any thread.
std::string ChooseDialogStartFolder(const FileDialogRequest& request, const std::string& lastUsedFolder);

// A glob that matches the same names whatever their letter case ("*.wav" gives
// "*.[wW][aA][vV]"), as the filters of the user's other programs do; "*.*" gives "*" so that
// names without a dot are listed too. Any thread.
std::string CaseInsensitiveGlob(const std::string& pattern);

// The GTK service: GtkFileChooserNative when a display exists; without one nothing can be
// asked and every dialog returns nothing. Remembers the last folder used for this process.
std::unique_ptr<IFileDialogService> CreateGtkFileDialogService();

// The service in use: the one installed for tests, else the GTK service. UI thread.
IFileDialogService& GetFileDialogService();
// Installs a service (null restores the GTK one); the caller keeps ownership. Tests.
void SetFileDialogServiceForTesting(IFileDialogService* service);

}  // namespace tw::platform
