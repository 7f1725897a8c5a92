#include "ui/main_shell_window.h"

#include <gtk/gtk.h>

#include <atomic>

#include "app/runtime/log.h"
#include "app/runtime/runtime_ui_hooks.h"
#include "app/runtime/ui_dispatch.h"
#include "platform/display.h"

namespace tw {
namespace {

// Written on the UI thread, read by IsUiThread on any thread.
std::atomic<GtkWidget*> g_window{nullptr};

gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer) {
  // Closing the window ends the application through the normal quit and shutdown path.
  UiRequestQuit();
  return TRUE;
}

}  // namespace

GtkWidget* GetMainShellWindowHandle() { return g_window.load(std::memory_order_acquire); }

bool EnsureMainShellWindow(const std::string& title) {
  if (GtkWidget* existing = GetMainShellWindowHandle()) {
    gtk_window_set_title(GTK_WINDOW(existing), title.c_str());
    gtk_widget_show(existing);
    return true;
  }
  if (!platform::HasDisplay()) return false;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_widget_set_name(window, "TarnwickMainShellWindowClass");
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 600);
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteEvent), nullptr);
  g_window.store(window, std::memory_order_release);
  NoteMainWindowCreatedOnThisThread();
  gtk_widget_show_all(window);
  TW_LOG(2, 2) << "[DIAG] MainShellWindowCreated title=" << title << '\n';
  // Without a page to wait for, the window is ready at once: the splash may go.
  UiSetSplashAllowClose(true);
  UiCloseSplash();
  return true;
}

void PresentMainShellWindow() {
  if (GtkWidget* window = GetMainShellWindowHandle()) {
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
  }
}

void SendAppLifecycleToWebView() {
  // No page is hosted yet, so there is nobody to tell.
}

void DestroyMainShellWindowForShutdown() {
  GtkWidget* window = g_window.exchange(nullptr, std::memory_order_acq_rel);
  NoteMainWindowDestroyed();
  if (window) gtk_widget_destroy(window);
}

}  // namespace tw
