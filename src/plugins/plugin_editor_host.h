#pragma once
// The window one plug-in editor is shown in, as the editor manager drives it: a top-level tool
// window owned by the main window, with a child panel whose native window the plug-in embeds its
// view into (the panel's X11 id is the `EditorHostRecord` window). The windowing layer above the
// plug-ins implements it and installs the provider below; the manager never sees the toolkit.
// Everything here runs on the UI thread unless a member says otherwise.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "plugin_api/iplugin.h"

namespace tw {

// Shared by a window, the editor manager and queued size hand-overs, which outlive the window.
struct PluginEditorDeferredResizeState {
  // Last panel size to hand to the plug-in. UI thread.
  int32_t width = 0;
  int32_t height = 0;
  // A size hand-over is queued. UI thread writes; any thread may clear it.
  std::atomic<bool> applyPending{false};
  // Moves on whenever `target` changes or the window goes away. Any thread.
  std::atomic<uint64_t> generation{1};
  // The plug-in whose editor the window shows (not owned). Cleared from any thread when the
  // registry forgets the window; read and called on the UI thread only.
  std::atomic<IPlugin*> target{nullptr};
};

class IPluginEditorHost {
 public:
  // Clears the resize state's target and apply-pending flag, moves its generation on and
  // discards both callbacks without calling them.
  virtual ~IPluginEditorHost() = default;

  // The main window this window was made for is still the current one (not recreated since).
  virtual bool isOwnerCurrent() = 0;
  virtual void setTitle(const std::string& title) = 0;
  // Stores the plug-in as the attached one and the resize state's target, moving the
  // generation on; null also clears the apply-pending flag.
  virtual void attachPlugin(IPlugin* plugin) = 0;
  virtual void setAllowResize(bool allow) = 0;
  // Shows without activating, or hides. While suppressed only remembers the wish (and reports a
  // changed visibility).
  virtual void setVisible(bool show) = 0;
  // Hides the window for a modal surface and restores it afterwards, without reporting either.
  virtual void setSuppressed(bool suppressed) = 0;
  virtual void bringToTopNoActivate() = 0;
  virtual void activate() = 0;
  virtual void moveTo(int x, int y) = 0;
  virtual void refreshPanelStyle() = 0;
  // {1, panel's native window} while the panel exists, else {0, null}.
  virtual EditorHostRecord getEditorHostRecord() = 0;
  virtual std::shared_ptr<PluginEditorDeferredResizeState> getDeferredResizeState() = 0;
  // The client size, (0, 0) without a window.
  virtual void getClientSize(int& width, int& height) = 0;
  // Makes the client area max(1, width) x max(1, height).
  virtual void setClientSize(int width, int height) = 0;
  // Handles the current client size again as if the user had resized the window.
  virtual void resendSize() = 0;
  // Fits the panel to the client area.
  virtual void layoutPanel() = 0;
  // Destroys the window: reports it hidden when it was visible, calls the close callback once,
  // then deletes this object. Nothing may use the host afterwards.
  virtual void destroy() = 0;
  virtual void setVisibilityCallback(std::function<void(bool)> callback) = 0;
  virtual void setCloseCallback(std::function<void()> callback) = 0;
};

// What the windowing layer gives the editor manager. UI thread.
struct PluginEditorHostProvider {
  // A new hidden window of the given client size (at least 1 x 1), owned by the current main
  // window; it owns itself until `destroy`. Null without a main window or when creation fails.
  std::function<IPluginEditorHost*(const std::string& title, int width, int height)> create;
  // The main window's screen position; false when there is none or it cannot be read.
  std::function<bool(int& x, int& y)> mainWindowOrigin;
};

// Installs the provider (an empty one: no editor window can be made). UI thread, before the
// first editor opens and after the last one closed.
void InstallPluginEditorHostProvider(PluginEditorHostProvider provider);
// A new window through the installed provider, or null.
IPluginEditorHost* CreateWin32PluginEditorHost(const std::string& title, int width, int height);
// The main window's origin through the installed provider; false without one.
bool GetMainShellWindowOrigin(int& x, int& y);

}  // namespace tw
