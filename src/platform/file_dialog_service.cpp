/*
 * Turns a request into a GTK native chooser, runs it and hands back the chosen path. Show picks
 * the action, adds the filters and sets the start folder and name before it runs the dialog, then
 * records the folder of an accepted choice in lastUsedFolder_, which ChooseDialogStartFolder
 * weighs at the next call. GetFileDialogService prefers the pointer in testService and otherwise
 * returns one GTK service kept for the process, so its callers share that remembered folder.
 */
#include "platform/file_dialog_service.h"

#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>

namespace tw::platform {
namespace {

std::atomic<IFileDialogService*> testService{nullptr};

void AddFilter(GtkFileChooser* chooser, const FileDialogFilter& filter, bool select) {
  GtkFileFilter* f = gtk_file_filter_new();
  gtk_file_filter_set_name(f, filter.label.c_str());
  size_t start = 0;
  // Splits at each ';' and skips empty pieces, so a doubled or trailing separator adds no pattern.
  // For "*.wav;*.mp3" (11 characters) the pieces are 0 to 5 and 6 to 11; start then becomes 12 and
  // the loop ends.
  while (start <= filter.pattern.size()) {
    size_t end = filter.pattern.find(';', start);
    if (end == std::string::npos) end = filter.pattern.size();
    const std::string pattern = filter.pattern.substr(start, end - start);
    if (!pattern.empty()) gtk_file_filter_add_pattern(f, CaseInsensitiveGlob(pattern).c_str());
    start = end + 1;
  }
  gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
  if (select) gtk_file_chooser_set_filter(chooser, f);
}

class GtkFileDialogService final : public IFileDialogService {
 public:
  std::optional<std::string> Show(const FileDialogRequest& request) override {
    if (!gdk_display_get_default()) return std::nullopt;
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = "_Open";
    if (request.kind == FileDialogKind::Save) {
      action = GTK_FILE_CHOOSER_ACTION_SAVE;
      accept = "_Save";
    } else if (request.kind == FileDialogKind::PickFolder) {
      action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
      accept = "_Select";
    }
    // An owner that is null or not a GtkWindow gives a dialog without a parent rather than a
    // failure.
    GtkWindow* owner = request.owner && GTK_IS_WINDOW(request.owner) ? GTK_WINDOW(request.owner) : nullptr;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.empty() ? nullptr : request.title.c_str(), owner, action, accept, "_Cancel");
    if (!dialog) return std::nullopt;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (request.kind == FileDialogKind::Save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, request.overwritePrompt ? TRUE : FALSE);
    }
    for (size_t i = 0; i < request.filters.size(); ++i) AddFilter(chooser, request.filters[i], i == 0);

    const std::string start = ChooseDialogStartFolder(request, lastUsedFolder_);
    if (!start.empty()) gtk_file_chooser_set_current_folder(chooser, start.c_str());
    if (request.kind == FileDialogKind::Save && !request.fileName.empty()) {
      gtk_file_chooser_set_current_name(chooser, request.fileName.c_str());
    }

    std::optional<std::string> result;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      // The name is a newly allocated string that must go back through g_free. A null name leaves
      // the result empty even though the user accepted.
      if (char* chosen = gtk_file_chooser_get_filename(chooser)) {
        result = std::string(chosen);
        g_free(chosen);
      }
    }
    g_object_unref(dialog);
    if (result) {
      const std::filesystem::path chosen(*result);
      // Choosing /a/b/x.wav remembers /a/b, while picking the folder /a/b remembers /a/b itself. A
      // cancelled dialog leaves the earlier folder in place.
      lastUsedFolder_ =
          request.kind == FileDialogKind::PickFolder ? chosen.string() : chosen.parent_path().string();
    }
    return result;
  }

 private:
  std::string lastUsedFolder_;
};

}  // namespace

std::string CaseInsensitiveGlob(const std::string& pattern) {
  if (pattern == "*.*") return "*";
  std::string glob;
  for (char c : pattern) {
    const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const char upper = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    // Only ASCII letters differ here, so digits, '*', '.' and the bytes of multi-byte UTF-8
    // characters pass through unchanged: "*.mp3" becomes "*.[mM][pP]3".
    if (lower != upper) {
      glob += '[';
      glob += lower;
      glob += upper;
      glob += ']';
    } else {
      glob += c;
    }
  }
  return glob;
}

std::string ChooseDialogStartFolder(const FileDialogRequest& request, const std::string& lastUsedFolder) {
  // An empty folder cannot count as current, so such a request still falls back to the last-used
  // one.
  if (request.folderIsCurrent && !request.folder.empty()) return request.folder;
  if (!lastUsedFolder.empty()) return lastUsedFolder;
  return request.folder;
}

std::unique_ptr<IFileDialogService> CreateGtkFileDialogService() {
  return std::make_unique<GtkFileDialogService>();
}

IFileDialogService& GetFileDialogService() {
  if (IFileDialogService* installed = testService.load()) return *installed;
  // Built at the first call that finds no installed service. Installing another one later does not
  // destroy it, so its remembered folder is still there after null is stored.
  static std::unique_ptr<IFileDialogService> service = CreateGtkFileDialogService();
  return *service;
}

void SetFileDialogServiceForTesting(IFileDialogService* service) { testService.store(service); }

}  // namespace tw::platform
