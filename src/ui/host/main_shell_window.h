#pragma once
// The application's one native top-level window. It has no title bar of its own (the page
// draws the chrome and asks for drag, minimise, maximise, full screen and close), holds the
// host widget the web view lives in, remembers its placement in the preferences, and routes
// keys and command ids to the main window commands and close requests to the close flow.
// UI thread.
#include <cstdint>
#include <functional>
#include <string>

#include "runtime/song_settings.h"

typedef struct _GtkWidget GtkWidget;

namespace tw {

class Song;

// One key press as the keyboard handler sees it.
struct MainShellKeyMessage {
  unsigned keyval = 0;        // GDK key value
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool repeat = false;        // an auto-repeat of a key still held
  GtkWidget* target = nullptr;  // the focused widget, or null
};

class MainShellWindow {
 public:
  // The instance, or null.
  static MainShellWindow* Instance();
  // An instance without a native window (no display): the close flow and the commands work,
  // the chrome does nothing. Tests.
  static MainShellWindow* InstallWithoutWindowForTesting();

  // Creates the hidden top-level window and its classes' stand-in names; true when a window
  // exists afterwards.
  bool Create(const std::string& title);

  // "windowDrag", "windowMinimize", "windowMaximizeToggle", "windowFullscreenToggle",
  // "windowClose": true when the type is one of them (and a window exists).
  bool HandleChromeCommand(const std::string& type);
  // The command ids 40001..40017; false for any other.
  bool HandleCommand(int id);
  // Keys: true when consumed.
  bool HandleKeyboardMessage(const MainShellKeyMessage& message);
  // True when target lies inside the web view's host widget (the page gets the key).
  bool IsInsideHostWindow(GtkWidget* target) const;

  // Starts a close through the unsaved-changes check.
  void RequestClose();
  // Ends a page prompt that can no longer be answered (the page reloaded or died): the
  // prompt is cleared and its editor suppression popped once.
  void WithdrawClosePrompt();

  void NotifyResizedAsync();
  void ToggleFullscreen();
  void LeaveFullscreen();
  void ApplyStartupPlacement(const SongSettings& preferences);
  void SavePlacementToPreferences();

  GtkWidget* window = nullptr;
  GtkWidget* hostWindow = nullptr;
  std::string title;
  std::function<void()> onResized;
  std::function<void()> onDestroyed;
  bool startMaximized = false;
  bool fullscreen = false;
  bool maximized = false;
  bool placementSaved = false;
  int savedX = 0, savedY = 0, savedWidth = 0, savedHeight = 0;
  bool savedMaximized = false;
  bool closePromptPending = false;
  uint64_t closePromptId = 0;
  int64_t closePromptShownMs = 0;  // when the open page prompt was posted

 private:
  friend void DestroyMainShellWindowForShutdown();
  friend void OnMainShellWindowDestroyed(MainShellWindow* self);
  void OnNcDestroy();
};

// The window (a GtkWindow), or null. Owner of dialogs and message boxes.
GtkWidget* GetMainShellWindowHandle();
// A number naming the current main window, renewed whenever a window is created; 0 without one.
// Windows owned by the main window compare it to tell whether their owner was recreated.
uint64_t GetMainShellWindowIdentity();
// Creates and prepares the window; true only when it created it in this call.
bool EnsureMainShellFrameForStartup(const std::string& title);
// The host widget the web view is packed into, created once; null without a window.
GtkWidget* EnsureMainShellHostWindow();
void SetMainShellWindowCallbacks(std::function<void()> onResized, std::function<void()> onDestroyed);
// Shows the window (maximised when the preferences said so) and raises it.
void ShowMainShellWindow();
// The window's HandleChromeCommand; false without a window.
bool TryHandleMainShellChromeCommand(const std::string& type);
// Brings the window to the front (a second instance asked for it).
void PresentMainShellWindow();
// Destroys the window when it exists (application shutdown).
void DestroyMainShellWindowForShutdown();

// Clamps the stored size and says where the window goes: a negative stored position centres
// it on a screen of the given size (each coordinate at least 0).
struct MainShellPlacement {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool centred = false;
};
MainShellPlacement ComputeStartupPlacement(const SongSettings& preferences, int screenWidth, int screenHeight);

// The monitor's work area (the screen less panels and task bars), in screen coordinates.
struct MainShellWorkArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
// The placement made to fit the work area: a size larger than the area shrinks to it, and a
// window that would then stick out is moved inside it. An empty area leaves it unchanged.
MainShellPlacement FitPlacementToWorkArea(MainShellPlacement placement, const MainShellWorkArea& area);

}  // namespace tw
