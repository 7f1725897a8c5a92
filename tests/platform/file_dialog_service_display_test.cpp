// The GTK dialog service under a real display: a timer plays the user, checks what the dialog
// shows and answers it.
#include "platform/file_dialog_service.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace tw::platform {
namespace {

namespace fs = std::filesystem;

struct SeenDialog {
  bool found = false;
  std::string title;
  std::string folder;
  std::string name;
  std::vector<std::string> filters;
  std::string selectedFilter;
};

GtkFileChooser* FindChooser(std::string* title) {
  GList* windows = gtk_window_list_toplevels();
  GtkFileChooser* chooser = nullptr;
  for (GList* w = windows; w; w = w->next) {
    if (GTK_IS_FILE_CHOOSER(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      chooser = GTK_FILE_CHOOSER(w->data);
      const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
      *title = t ? t : "";
      break;
    }
  }
  g_list_free(windows);
  return chooser;
}

// Runs the service while a timer inspects the dialog and answers it with `answer` (a file name
// for save dialogs; empty cancels).
struct DialogDriver {
  SeenDialog seen;
  std::string answer;
  int attempts = 0;
  bool answered = false;
  guint source = 0;

  // Every 50 ms: once the dialog shows its folder, note what it shows, then answer; keep
  // answering until it is gone (the dialog may still be busy loading when first asked).
  static gboolean Tick(gpointer self) {
    auto* d = static_cast<DialogDriver*>(self);
    std::string title;
    GtkFileChooser* chooser = FindChooser(&title);
    if (++d->attempts > 400 || (!chooser && d->answered)) {
      d->source = 0;
      return G_SOURCE_REMOVE;
    }
    if (!chooser) return G_SOURCE_CONTINUE;
    if (!d->answered) {
      char* folder = gtk_file_chooser_get_current_folder(chooser);
      if (!folder) return G_SOURCE_CONTINUE;
      d->seen.found = true;
      d->seen.title = title;
      d->seen.folder = folder;
      g_free(folder);
      if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
        if (char* name = gtk_file_chooser_get_current_name(chooser)) {
          d->seen.name = name;
          g_free(name);
        }
      }
      GSList* filters = gtk_file_chooser_list_filters(chooser);
      for (GSList* f = filters; f; f = f->next) {
        d->seen.filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
      }
      g_slist_free(filters);
      if (GtkFileFilter* selected = gtk_file_chooser_get_filter(chooser)) {
        d->seen.selectedFilter = gtk_file_filter_get_name(selected);
      }
      d->answered = true;
    }
    if (d->answer.empty()) {
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    } else {
      gtk_file_chooser_set_current_name(chooser, d->answer.c_str());
      // Through the button, as a user would: the dialog checks the name before it answers.
      if (GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT)) {
        gtk_button_clicked(GTK_BUTTON(accept));
      }
    }
    return G_SOURCE_CONTINUE;
  }
};

class FileDialogServiceDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file chooser saves its own settings; keep them away from the user's.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
    char pattern[] = "/tmp/tw-dialog-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "songs");
    fs::create_directories(dir_ / "other");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::optional<std::string> Run(IFileDialogService& service, const FileDialogRequest& request, DialogDriver& driver) {
    driver.source = g_timeout_add(50, &DialogDriver::Tick, &driver);
    std::optional<std::string> result = service.Show(request);
    // The driver lives on the caller's stack: its timer must not outlive this call.
    if (driver.source) g_source_remove(driver.source);
    driver.source = 0;
    return result;
  }
  fs::path dir_;
};

TEST_F(FileDialogServiceDisplayTest, SaveDialogShowsTitleFiltersFolderAndName) {
  auto service = CreateGtkFileDialogService();
  FileDialogRequest request;
  request.kind = FileDialogKind::Save;
  request.title = "Save project as";
  request.filters = {{"Tarnwick project (*.twp)", "*.twp"}, {"All files (*.*)", "*.*"}};
  request.folder = (dir_ / "songs").string();
  request.folderIsCurrent = true;
  request.fileName = "Project.twp";
  request.overwritePrompt = true;
  DialogDriver driver;
  driver.answer = "live";
  const auto result = Run(*service, request, driver);
  ASSERT_TRUE(driver.seen.found);
  EXPECT_EQ(driver.seen.title, "Save project as");
  EXPECT_EQ(driver.seen.folder, (dir_ / "songs").string());
  EXPECT_EQ(driver.seen.name, "Project.twp");
  EXPECT_EQ(driver.seen.filters, (std::vector<std::string>{"Tarnwick project (*.twp)", "All files (*.*)"}));
  EXPECT_EQ(driver.seen.selectedFilter, "Tarnwick project (*.twp)");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (dir_ / "songs" / "live").string());

  // The next dialog with only a default folder opens where the last one ended.
  FileDialogRequest next;
  next.kind = FileDialogKind::Save;
  next.title = "Export MIDI";
  next.folder = (dir_ / "other").string();
  DialogDriver again;
  again.answer = "riff";
  EXPECT_TRUE(Run(*service, next, again).has_value());
  EXPECT_EQ(again.seen.folder, (dir_ / "songs").string());
}

TEST_F(FileDialogServiceDisplayTest, CancelGivesNothing) {
  auto service = CreateGtkFileDialogService();
  FileDialogRequest request;
  request.kind = FileDialogKind::Open;
  request.title = "Load project";
  request.folder = (dir_ / "other").string();
  DialogDriver driver;
  EXPECT_FALSE(Run(*service, request, driver).has_value());
  ASSERT_TRUE(driver.seen.found);
  EXPECT_EQ(driver.seen.title, "Load project");
  EXPECT_EQ(driver.seen.folder, (dir_ / "other").string());
}

}  // namespace
}  // namespace tw::platform
