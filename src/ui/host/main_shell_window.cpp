/*
 * Builds the application's GTK top-level window and carries it from start-up placement to
 * destruction. GTK signals land in small static handlers, most of which get the window object as
 * their data pointer and pass the event on to it, while the free functions at the end reach the
 * same object through g_instance. EnsureMainShellFrameForStartup has to succeed first, since the
 * host widget, the callbacks and the showing do nothing without an instance. Placement is read
 * from the preferences, fitted to a monitor and written back by SavePlacementToPreferences. The
 * "destroy" signal ends it all: the object clears the globals and deletes itself.
 */
#include "ui/host/main_shell_window.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "runtime/log.h"
#include "runtime/preferences.h"
#include "runtime/runtime_ui_hooks.h"
#include "runtime/ui_dispatch.h"
#include "platform/display.h"
#include "ui/requests/preferences_requests.h"

namespace tw {

namespace {

// The smallest size the window may be given, where the monitor's work area allows it.
constexpr int kMainShellMinWidth = 1280;
constexpr int kMainShellMinHeight = 720;

// The instance; its window is read by IsUiThread's fallback on any thread through g_window.
MainShellWindow* g_instance = nullptr;
// Atomic because other threads read it: Create stores the pointer with release order and
// GetMainShellWindowHandle loads it with acquire order.
std::atomic<GtkWidget*> g_window{nullptr};
// Renewed at every creation; 0 while there is no window.
std::atomic<uint64_t> g_windowIdentity{0};
// Incremented before use, so the first window gets 1, and 0 stays free to mean that there is no
// window. It is not reset on destruction, so a recreated window gets a new number.
uint64_t g_lastWindowIdentity = 0;
// Keys held down, so that a press of a held key counts as an auto-repeat.
std::set<unsigned> g_heldKeys;

gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<MainShellWindow*>(data)->RequestClose();
  return TRUE;  // never destroyed here: the close flow decides
}

void OnSizeAllocate(GtkWidget*, GdkRectangle*, gpointer data) {
  static_cast<MainShellWindow*>(data)->NotifyResizedAsync();
}

// Keeps the maximized flag in step with what the window manager really did. The maximise calls
// elsewhere are only requests, so none of them sets the flag itself.
gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<MainShellWindow*>(data);
  self->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

gboolean OnKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<MainShellWindow*>(data);
  // Upper-casing gives "s" and "S" one key value, so a key pressed with Shift and released without
  // it is still found and erased by OnKeyRelease.
  const unsigned keyval = gdk_keyval_to_upper(event->keyval);
  MainShellKeyMessage message;
  message.keyval = keyval;
  message.ctrl = (event->state & GDK_CONTROL_MASK) != 0;
  message.shift = (event->state & GDK_SHIFT_MASK) != 0;
  message.alt = (event->state & GDK_MOD1_MASK) != 0;
  // insert reports false in second when the key is already in the set, so the first press gives
  // repeat = false and further presses before a release give true.
  message.repeat = !g_heldKeys.insert(keyval).second;
  message.target = gtk_window_get_focus(GTK_WINDOW(widget));
  return self->HandleKeyboardMessage(message) ? TRUE : FALSE;
}

gboolean OnKeyRelease(GtkWidget*, GdkEventKey* event, gpointer) {
  g_heldKeys.erase(gdk_keyval_to_upper(event->keyval));
  return FALSE;
}

// A key let go while another window has the focus sends its release there. Without this clearing
// it would stay in the set, and its next real press would count as a repeat.
gboolean OnFocusOut(GtkWidget*, GdkEvent*, gpointer) {
  g_heldKeys.clear();
  return FALSE;
}

void OnDestroy(GtkWidget*, gpointer data) { OnMainShellWindowDestroyed(static_cast<MainShellWindow*>(data)); }

// Returns FALSE so that GTK goes on to draw the child widgets over the black.
gboolean PaintBlack(GtkWidget* widget, cairo_t* cr, gpointer) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
  cairo_fill(cr);
  return FALSE;
}

}  // namespace

void OnMainShellWindowDestroyed(MainShellWindow* self) { self->OnNcDestroy(); }

MainShellWindow* MainShellWindow::Instance() { return g_instance; }

MainShellWindow* MainShellWindow::InstallWithoutWindowForTesting() {
  if (g_instance == nullptr) g_instance = new MainShellWindow();
  return g_instance;
}

bool MainShellWindow::Create(const std::string& windowTitle) {
  // A second call keeps the existing window and ignores the new title.
  if (window != nullptr) return true;
  if (!platform::HasDisplay()) return false;
  title = windowTitle;
  TW_LOG(3, 1) << "Host is 64-bit.\n";
  TW_LOG(3, 1) << "MainShellWindow::Create()\n";
  UiSplashProgressTick();
  UiSetSplashStatus("");
  UiSplashProgressTick();
  UiSplashProgressTick();
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, "TarnwickMainShellWindowClass");
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GdkGeometry hints{};
  hints.min_width = kMainShellMinWidth;
  hints.min_height = kMainShellMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_set_app_paintable(window, TRUE);
  g_signal_connect(window, "draw", G_CALLBACK(PaintBlack), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteEvent), this);
  g_signal_connect(window, "size-allocate", G_CALLBACK(OnSizeAllocate), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(OnWindowState), this);
  // Keys reach the toplevel before the focused widget, so shortcuts work while the page or
  // an editor has the focus.
  g_signal_connect(window, "key-press-event", G_CALLBACK(OnKeyPress), this);
  g_signal_connect(window, "key-release-event", G_CALLBACK(OnKeyRelease), this);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(OnFocusOut), this);
  g_signal_connect(window, "destroy", G_CALLBACK(OnDestroy), this);
  // Published only once the window is fully wired. The two failure-free stores here are undone by
  // OnNcDestroy.
  g_window.store(window, std::memory_order_release);
  g_windowIdentity.store(++g_lastWindowIdentity, std::memory_order_release);
  NoteMainWindowCreatedOnThisThread();
  return true;
}

// Runs from the "destroy" signal, or directly for an instance that has no window. The globals are
// cleared before the callback, so code it calls already finds no main window. The object is gone
// on return, so no caller may touch it afterwards.
void MainShellWindow::OnNcDestroy() {
  if (g_instance == this) g_instance = nullptr;
  g_window.store(nullptr, std::memory_order_release);
  g_windowIdentity.store(0, std::memory_order_release);
  NoteMainWindowDestroyed();
  window = nullptr;
  hostWindow = nullptr;
  // Moved into a local so that the member is already empty while the callback runs, and it cannot
  // be run a second time through this object.
  auto destroyed = std::move(onDestroyed);
  onDestroyed = nullptr;
  onResized = nullptr;
  if (destroyed) destroyed();
  delete this;
}

// The host widget itself does not count as inside, only its descendants do.
bool MainShellWindow::IsInsideHostWindow(GtkWidget* target) const {
  if (hostWindow == nullptr || target == nullptr || target == hostWindow) return false;
  return gtk_widget_is_ancestor(target, hostWindow) != FALSE;
}

void MainShellWindow::NotifyResizedAsync() {
  TW_LOG(3, 1) << "MainShellWindow::OnSize\n";
  if (onResized) PostToUi(onResized);
}

bool MainShellWindow::HandleChromeCommand(const std::string& type) {
  if (window == nullptr) return false;
  GtkWindow* w = GTK_WINDOW(window);
  if (type == "windowDrag") {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    int x = 0, y = 0;
    // The command carries only a type and no mouse event, so the pointer position is asked from
    // the default seat. The drag is then started as if button 1 were held there.
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
    return true;
  }
  if (type == "windowMinimize") {
    gtk_window_iconify(w);
    return true;
  }
  if (type == "windowMaximizeToggle") {
    // From full screen the toggle always ends maximised: LeaveFullscreen restores the saved
    // placement first, then the window is maximised unless the flag already says so.
    if (fullscreen) {
      LeaveFullscreen();
      if (!maximized) gtk_window_maximize(w);
    } else if (maximized) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
    return true;
  }
  if (type == "windowFullscreenToggle") {
    ToggleFullscreen();
    return true;
  }
  if (type == "windowClose") {
    TW_LOG(2, 2) << "[SHUTDOWN] windowClose chrome command\n";
    RequestClose();
    return true;
  }
  return false;
}

void MainShellWindow::ToggleFullscreen() {
  if (fullscreen) {
    LeaveFullscreen();
    return;
  }
  if (window == nullptr) return;
  GtkWindow* w = GTK_WINDOW(window);
  // Position, size and the maximized flag are stored before anything changes, because the
  // unmaximise and full screen requests below alter all of them. LeaveFullscreen and
  // SavePlacementToPreferences read these values.
  gtk_window_get_position(w, &savedX, &savedY);
  gtk_window_get_size(w, &savedWidth, &savedHeight);
  savedMaximized = maximized;
  placementSaved = true;
  if (maximized) gtk_window_unmaximize(w);
  fullscreen = true;
  gtk_window_fullscreen(w);
}

void MainShellWindow::LeaveFullscreen() {
  if (!fullscreen) return;
  fullscreen = false;
  if (window == nullptr) return;
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_unfullscreen(w);
  if (placementSaved) {
    gtk_window_move(w, savedX, savedY);
    gtk_window_resize(w, savedWidth, savedHeight);
    // Comes after the move and resize, so the saved rectangle is requested first and the maximised
    // state goes on top of it.
    if (savedMaximized) gtk_window_maximize(w);
  }
}

// On a 1920x1080 screen a stored 1280x800 with a negative position gives x = (1920 - 1280) / 2 =
// 320 and y = (1080 - 800) / 2 = 140. One negative coordinate is enough to centre both. A width of
// 2500 would give x = -290, which becomes 0.
MainShellPlacement ComputeStartupPlacement(const SongSettings& preferences, int screenWidth, int screenHeight) {
  MainShellPlacement p;
  p.width = std::clamp(preferences.mainFrameWidth, 800, 10000);
  p.height = std::clamp(preferences.mainFrameHeight, 600, 10000);
  if (preferences.mainFramePosX < 0 || preferences.mainFramePosY < 0) {
    p.centred = true;
    p.x = (screenWidth - p.width) / 2;
    p.y = (screenHeight - p.height) / 2;
    if (p.x < 1) p.x = 0;
    if (p.y < 1) p.y = 0;
  } else {
    p.x = preferences.mainFramePosX;
    p.y = preferences.mainFramePosY;
  }
  return p;
}

MainShellPlacement FitPlacementToWorkArea(MainShellPlacement p, const MainShellWorkArea& area) {
  if (area.width <= 0 || area.height <= 0) return p;
  // The size shrinks before the position is clamped. That keeps the upper bound at or above the
  // lower one, as std::clamp requires. With an area 1920 wide starting at 0, a 1280 wide window at
  // x = 1000 moves to 1920 - 1280 = 640.
  p.width = std::min(p.width, area.width);
  p.height = std::min(p.height, area.height);
  p.x = std::clamp(p.x, area.x, area.x + area.width - p.width);
  p.y = std::clamp(p.y, area.y, area.y + area.height - p.height);
  return p;
}

void MainShellWindow::ApplyStartupPlacement(const SongSettings& preferences) {
  startMaximized = preferences.mainFrameMaximized;
  if (window == nullptr) return;
  int screenWidth = 0, screenHeight = 0;
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  // Some displays name no primary monitor, so the first one stands in. With no monitor at all the
  // screen size stays 0 and centring yields position 0, 0.
  if (primary == nullptr) primary = gdk_display_get_monitor(display, 0);
  if (primary != nullptr) {
    GdkRectangle geometry;
    gdk_monitor_get_geometry(primary, &geometry);
    screenWidth = geometry.width;
    screenHeight = geometry.height;
  }
  MainShellPlacement p = ComputeStartupPlacement(preferences, screenWidth, screenHeight);
  // The stored size may come from a larger screen, and the default is larger than many: the
  // window never starts larger than the work area of the monitor it goes to (the primary one
  // when centred), nor sticks out of it.
  GdkMonitor* target = p.centred ? primary : gdk_display_get_monitor_at_point(display, p.x, p.y);
  if (target != nullptr) {
    GdkRectangle work;
    gdk_monitor_get_workarea(target, &work);
    const MainShellWorkArea area{work.x, work.y, work.width, work.height};
    p = FitPlacementToWorkArea(p, area);
    // The smallest size the window manager allows must fit the area too.
    GdkGeometry hints{};
    // On a 1024x600 work area the minimum drops from 1280x720 to 1024x600. Otherwise the hints set
    // in Create would force the window larger than the fitted size. The inner max keeps the
    // minimum at 1 or more.
    hints.min_width = std::min(kMainShellMinWidth, std::max(1, area.width));
    hints.min_height = std::min(kMainShellMinHeight, std::max(1, area.height));
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_resize(GTK_WINDOW(window), p.width, p.height);
  gtk_window_move(GTK_WINDOW(window), p.x, p.y);
}

void MainShellWindow::SavePlacementToPreferences() {
  if (window == nullptr) return;
  SongSettings prefs = GetPreferencesSnapshot();
  int x = 0, y = 0, width = 0, height = 0;
  bool isMaximized = maximized;
  // In full screen the window's own geometry is that of the screen, so the placement stored on
  // entry is saved instead.
  if (fullscreen && placementSaved) {
    x = savedX;
    y = savedY;
    width = savedWidth;
    height = savedHeight;
    isMaximized = savedMaximized;
  } else {
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  }
  // The same ranges as in ComputeStartupPlacement, applied before the comparison, so an unchanged
  // window matches the stored values and nothing is published or written.
  width = std::clamp(width, 800, 10000);
  height = std::clamp(height, 600, 10000);
  if (x == prefs.mainFramePosX && y == prefs.mainFramePosY && width == prefs.mainFrameWidth &&
      height == prefs.mainFrameHeight && isMaximized == prefs.mainFrameMaximized) {
    return;
  }
  prefs.mainFramePosX = x;
  prefs.mainFramePosY = y;
  prefs.mainFrameWidth = width;
  prefs.mainFrameHeight = height;
  prefs.mainFrameMaximized = isMaximized;
  PublishAndSavePreferences(prefs);
}

GtkWidget* GetMainShellWindowHandle() { return g_window.load(std::memory_order_acquire); }

uint64_t GetMainShellWindowIdentity() { return g_windowIdentity.load(std::memory_order_acquire); }

// False means either that an instance already existed or that Create failed, so the result alone
// does not tell the two apart.
bool EnsureMainShellFrameForStartup(const std::string& title) {
  if (g_instance != nullptr) {
    TW_LOG(3, 1) << "[GUI] Reusing existing native main shell window.\n";
    return false;
  }
  TW_LOG(3, 1) << "[GUI] Creating native main shell window.\n";
  auto* created = new MainShellWindow();
  if (!created->Create(title)) {
    // Create fails only before it makes the GTK window, so no signal handler holds a pointer to
    // the object deleted here.
    delete created;
    return false;
  }
  g_instance = created;
  TW_LOG(2, 2) << "[DIAG] MainShellWindowCreated title=" << title << '\n';
  // The page draws the title bar; the window manager keeps the sizing frame.
  gtk_window_set_decorated(GTK_WINDOW(created->window), FALSE);
  created->ApplyStartupPlacement(GetPreferencesSnapshot());
  return true;
}

GtkWidget* EnsureMainShellHostWindow() {
  MainShellWindow* self = g_instance;
  if (self == nullptr || self->window == nullptr) return nullptr;
  if (self->hostWindow == nullptr) {
    self->hostWindow = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(self->hostWindow, "TarnwickMainShellHostWindowClass");
    gtk_widget_set_app_paintable(self->hostWindow, TRUE);
    g_signal_connect(self->hostWindow, "draw", G_CALLBACK(PaintBlack), nullptr);
    gtk_container_add(GTK_CONTAINER(self->window), self->hostWindow);
    gtk_widget_show(self->hostWindow);
  }
  return self->hostWindow;
}

void SetMainShellWindowCallbacks(std::function<void()> onResized, std::function<void()> onDestroyed) {
  if (g_instance == nullptr) return;
  g_instance->onResized = std::move(onResized);
  g_instance->onDestroyed = std::move(onDestroyed);
}

// Maximising is requested before the window is shown, so it need not first appear at its normal
// size.
void ShowMainShellWindow() {
  MainShellWindow* self = g_instance;
  if (self == nullptr || self->window == nullptr) return;
  if (self->startMaximized) gtk_window_maximize(GTK_WINDOW(self->window));
  gtk_widget_show(self->window);
  gtk_window_present(GTK_WINDOW(self->window));
}

bool TryHandleMainShellChromeCommand(const std::string& type) {
  MainShellWindow* self = g_instance;
  return self != nullptr && self->HandleChromeCommand(type);
}

// A minimised window is restored first, then raised.
void PresentMainShellWindow() {
  if (GtkWidget* window = GetMainShellWindowHandle()) {
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
  }
}

void DestroyMainShellWindowForShutdown() {
  MainShellWindow* self = g_instance;
  if (self == nullptr) return;
  if (self->window != nullptr) {
    gtk_widget_destroy(self->window);  // "destroy" runs OnNcDestroy, which deletes self
    return;
  }
  // An instance without a native window gets no "destroy" signal, so the clean-up and deletion are
  // started by hand.
  self->OnNcDestroy();
}

}  // namespace tw
