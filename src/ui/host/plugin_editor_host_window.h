#pragma once
// The editor host window on GTK: a utility top-level window, transient for the main window and
// created hidden, holding a child panel with a native X11 window of its own, whose id is the
// `EditorHostRecord` window the plug-in embeds its view into (VST3 views attach as
// "X11EmbedWindowID", VST2 editors open there). Size changes reach the plug-in once per loop
// turn, the plug-in's idle runs every 33 ms on a GLib timeout, the close button only hides, and
// modal suppression hides and restores the window without reporting it. Its signal handlers and
// timer go with the window, so no callback outlives it. UI thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "plugins/plugin_editor_host.h"

typedef struct _GtkWidget GtkWidget;

namespace tw {

class Win32PluginEditorHost final : public IPluginEditorHost {
 public:
  // A hidden window of client size max(1, width) x max(1, height) owned by the current main
  // window; null without a main window, or when the window or its panel cannot be made.
  static Win32PluginEditorHost* Create(const std::string& title, int width, int height);

  ~Win32PluginEditorHost() override;

  bool isOwnerCurrent() override;
  void setTitle(const std::string& title) override;
  void attachPlugin(IPlugin* plugin) override;
  void setAllowResize(bool allow) override;
  void setVisible(bool show) override;
  void setSuppressed(bool suppressed) override;
  void bringToTopNoActivate() override;
  void activate() override;
  void moveTo(int x, int y) override;
  void refreshPanelStyle() override;
  EditorHostRecord getEditorHostRecord() override;
  std::shared_ptr<PluginEditorDeferredResizeState> getDeferredResizeState() override;
  void getClientSize(int& width, int& height) override;
  void setClientSize(int width, int height) override;
  void resendSize() override;
  void layoutPanel() override;
  void destroy() override;
  void setVisibilityCallback(std::function<void(bool)> callback) override;
  void setCloseCallback(std::function<void()> callback) override;

  // The top-level window and the panel (null once destroyed). Tests.
  GtkWidget* windowWidget() const { return window_; }
  GtkWidget* panelWidget() const { return panel_; }
  // The close button's work: detach and hide the editor, hide the window.
  void HandleClose();
  // A size change of the panel: hands the size to the plug-in on the next loop turn.
  void HandleResize();

 private:
  Win32PluginEditorHost(uint64_t ownerIdentity);
  bool build_(const std::string& title, int width, int height);
  void reportVisibility_(bool visible);
  void onDestroyed_();

  static int OnDeleteEvent(GtkWidget*, void*, void* self);
  static void OnPanelSizeAllocate(GtkWidget*, void*, void* self);
  static void OnMapOrUnmap(GtkWidget*, void* self);
  static void OnDestroy(GtkWidget*, void* self);
  static int OnIdleTimer(void* self);

  uint64_t ownerWindow_;
  GtkWidget* window_ = nullptr;
  GtkWidget* panel_ = nullptr;
  bool allowResize_ = true;
  bool visibleReported_ = false;
  bool suppressed_ = false;
  bool restoreAfterSuppression_ = false;
  bool internalVisibilityChange_ = false;
  IPlugin* plugin_ = nullptr;
  std::shared_ptr<PluginEditorDeferredResizeState> resizeState_;
  std::function<void(bool)> onVisibilityChanged_;
  std::function<void()> onClosed_;
  unsigned idleTimer_ = 0;
  // The panel's last allocation, and the client size last asked for.
  int lastPanelWidth_ = 0;
  int lastPanelHeight_ = 0;
  int requestedWidth_ = 0;
  int requestedHeight_ = 0;
};

// Installs the GTK editor host windows as the editor manager's provider (the main window's
// origin included). UI thread, once the display is open.
void InstallGtkPluginEditorHostProvider();

}  // namespace tw
