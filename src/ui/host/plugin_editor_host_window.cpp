/*
 * Hosts a plug-in's editor in a GTK toplevel that contains one native X11 panel, and links the two
 * through GTK signals. Size changes run from OnPanelSizeAllocate through HandleResize to a
 * deferred UpdateWindowSize; show and hide run through OnMapOrUnmap to the visibility callback.
 * The deferred call shares resizeState_ with the host, and its target and generation say whether
 * that call still applies. Closing detaches the plug-in and hides the window, while destroying the
 * window deletes the host, so a host must be ended through destroy().
 */
#include "ui/host/plugin_editor_host_window.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "runtime/log.h"
#include "runtime/ui_dispatch.h"
#include "plugin_api/iplugin.h"
#include "ui/host/main_shell_window.h"

namespace tw {

namespace {

// Period of the timer behind OnEditorIdle, about 30 calls a second.
constexpr unsigned kIdleIntervalMs = 33;

// Shows a toplevel without giving it the focus.
void ShowNoActivate(GtkWidget* window) {
  GtkWindow* w = GTK_WINDOW(window);
  // The setting is put back after the show, so that a later activate() can still take the focus.
  const gboolean focusOnMap = gtk_window_get_focus_on_map(w);
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_widget_show(window);
  gtk_window_set_focus_on_map(w, focusOnMap);
}

// Gives the top-left corner including the window manager's frame. On false, x and y are left
// untouched; a main window that is not realized has no GdkWindow to ask.
bool ReadMainWindowOrigin(int& x, int& y) {
  GtkWidget* main = GetMainShellWindowHandle();
  if (!main || !gtk_widget_get_realized(main)) return false;
  GdkWindow* gdk = gtk_widget_get_window(main);
  if (!gdk) return false;
  gdk_window_get_root_origin(gdk, &x, &y);
  return true;
}

}  // namespace

Win32PluginEditorHost::Win32PluginEditorHost(uint64_t ownerIdentity)
    : ownerWindow_(ownerIdentity), resizeState_(std::make_shared<PluginEditorDeferredResizeState>()) {}

// Needs a main window with a nonzero identity, which the host remembers so that isOwnerCurrent can
// later tell whether that same window is still the owner. Returns null on failure.
Win32PluginEditorHost* Win32PluginEditorHost::Create(const std::string& title, int width, int height) {
  GtkWidget* owner = GetMainShellWindowHandle();
  const uint64_t identity = GetMainShellWindowIdentity();
  if (!owner || identity == 0) return nullptr;
  auto* host = new Win32PluginEditorHost(identity);
  if (host->build_(title, width, height)) return host;
  // Once window_ exists its destroy signal is connected and onDestroyed_ deletes the host, so a
  // plain delete would leave GTK calling into freed memory. Without a window no signal exists, and
  // the host is deleted directly.
  if (host->window_) {
    host->destroy();  // deletes the host
  } else {
    delete host;
  }
  return nullptr;
}

bool Win32PluginEditorHost::build_(const std::string& title, int width, int height) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window_) return false;
  gtk_widget_set_name(window_, "TarnwickPluginEditorHostWindow");
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
  gtk_window_set_transient_for(GTK_WINDOW(window_), GTK_WINDOW(GetMainShellWindowHandle()));
  // A window the editor manager forgot still goes when its owner does.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(window_), TRUE);
  gtk_window_set_default_size(GTK_WINDOW(window_), std::max(1, width), std::max(1, height));
  // Connected before the panel is built, so that a failure further down still has the destroy
  // handler in place to free the host.
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDeleteEvent), this);
  g_signal_connect(window_, "show", G_CALLBACK(OnMapOrUnmap), this);
  g_signal_connect(window_, "hide", G_CALLBACK(OnMapOrUnmap), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);

  // The panel has a native X11 window of its own: the plug-in's view becomes its child.
  GtkWidget* panel = gtk_drawing_area_new();
  gtk_widget_set_name(panel, "TarnwickPluginEditorHostPanel");
  gtk_widget_set_can_focus(panel, TRUE);
  gtk_container_add(GTK_CONTAINER(window_), panel);
  gtk_widget_show(panel);
  // A GdkWindow exists only after realizing, and the panel needs one now, while the toplevel is
  // still hidden, so that its X11 id can be given out before the first show.
  gtk_widget_realize(panel);
  GdkWindow* native = gtk_widget_get_window(panel);
  if (!native || !GDK_IS_X11_WINDOW(native) || !gdk_window_ensure_native(native)) {
    TW_LOG(3, 1) << "Win32PluginEditorHost ctor - failed to create child panel\n";
    return false;
  }
  // Set only once the panel is known to be native, so the methods that test panel_ never work on a
  // half-built one.
  panel_ = panel;
  g_signal_connect(panel_, "size-allocate", G_CALLBACK(OnPanelSizeAllocate), this);
  idleTimer_ = g_timeout_add(kIdleIntervalMs, OnIdleTimer, this);
  return true;
}

// A deferred resize may still be queued and keeps the shared state alive. Clearing the target and
// advancing the generation makes that call return without reaching a plug-in.
Win32PluginEditorHost::~Win32PluginEditorHost() {
  resizeState_->target.store(nullptr);
  resizeState_->applyPending.store(false);
  resizeState_->generation.fetch_add(1);
  onVisibilityChanged_ = nullptr;
  onClosed_ = nullptr;
}

bool Win32PluginEditorHost::isOwnerCurrent() {
  return ownerWindow_ != 0 && ownerWindow_ == GetMainShellWindowIdentity();
}

void Win32PluginEditorHost::setTitle(const std::string& title) {
  if (window_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

void Win32PluginEditorHost::attachPlugin(IPlugin* plugin) {
  plugin_ = plugin;
  resizeState_->target.store(plugin);
  // A resize queued for the previous plug-in carries the old generation and is dropped instead of
  // being applied to the new one.
  resizeState_->generation.fetch_add(1);
  if (!plugin) resizeState_->applyPending.store(false);
}

void Win32PluginEditorHost::setAllowResize(bool allow) { allowResize_ = allow; }

void Win32PluginEditorHost::setVisible(bool show) {
  if (!window_) return;
  if (suppressed_) {
    // While suppressed, the window stays hidden and the request is only remembered. It is reported
    // right away, because no GTK show or hide signal will arrive to do it.
    restoreAfterSuppression_ = show;
    if (show != visibleReported_) reportVisibility_(show);
    return;
  }
  if (show) {
    ShowNoActivate(window_);
    gtk_widget_queue_draw(window_);
  } else {
    gtk_widget_hide(window_);
  }
}

// Hides the window for a while without telling the visibility callback. A visible window is
// hidden, visibleReported_ stays true, and lifting the suppression shows it again. If
// setVisible(false) or a close came in between, restoreAfterSuppression_ is false and it stays
// hidden.
void Win32PluginEditorHost::setSuppressed(bool suppressed) {
  if (!window_ || suppressed == suppressed_) return;
  if (suppressed) {
    const bool visible = gtk_widget_get_visible(window_);
    restoreAfterSuppression_ = visible;
    suppressed_ = true;
    if (visible) {
      // OnMapOrUnmap runs inside the hide call and skips its report while this flag is set; it
      // must be cleared right afterwards, or real changes would go unreported.
      internalVisibilityChange_ = true;
      gtk_widget_hide(window_);
      internalVisibilityChange_ = false;
    }
    return;
  }
  suppressed_ = false;
  if (restoreAfterSuppression_ && visibleReported_) {
    internalVisibilityChange_ = true;
    ShowNoActivate(window_);
    internalVisibilityChange_ = false;
  }
  restoreAfterSuppression_ = false;
}

void Win32PluginEditorHost::bringToTopNoActivate() {
  if (!window_ || suppressed_) return;
  ShowNoActivate(window_);
  if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_raise(gdk);
}

// Unlike bringToTopNoActivate, this restores a minimized window and asks for the focus.
void Win32PluginEditorHost::activate() {
  if (!window_ || suppressed_) return;
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void Win32PluginEditorHost::moveTo(int x, int y) {
  if (window_) gtk_window_move(GTK_WINDOW(window_), x, y);
}

void Win32PluginEditorHost::refreshPanelStyle() {
  if (!panel_) return;
  // The panel must stay shown and native for the plug-in's view to remain a visible child.
  gtk_widget_show(panel_);
  if (GdkWindow* native = gtk_widget_get_window(panel_)) gdk_window_ensure_native(native);
}

EditorHostRecord Win32PluginEditorHost::getEditorHostRecord() {
  GdkWindow* native = panel_ ? gtk_widget_get_window(panel_) : nullptr;
  if (!native || !GDK_IS_X11_WINDOW(native)) return EditorHostRecord{0, nullptr};
  // The X11 window id is a number carried in a pointer field; it must be cast back and never
  // dereferenced.
  const uintptr_t xid = gdk_x11_window_get_xid(native);
  return EditorHostRecord{1, reinterpret_cast<void*>(xid)};
}

std::shared_ptr<PluginEditorDeferredResizeState> Win32PluginEditorHost::getDeferredResizeState() {
  return resizeState_;
}

void Win32PluginEditorHost::getClientSize(int& width, int& height) {
  width = height = 0;
  if (window_) gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
}

// Sizes below 1 are raised to 1. The request is kept so that resendSize can tell whether the panel
// has reached it: after asking for 800x600 with the panel still at 640x480, resendSize waits for
// the allocation.
void Win32PluginEditorHost::setClientSize(int width, int height) {
  if (!window_) return;
  requestedWidth_ = std::max(1, width);
  requestedHeight_ = std::max(1, height);
  gtk_window_resize(GTK_WINDOW(window_), requestedWidth_, requestedHeight_);
}

void Win32PluginEditorHost::resendSize() {
  if (!window_ || !panel_) return;
  // GTK applies a resize asynchronously, and the panel's new allocation then runs the size
  // handling by itself; handling it here as well would hand the plug-in a stale size, or its own
  // size twice (the second time no longer recognised as the echo of its request).
  if (requestedWidth_ == lastPanelWidth_ && requestedHeight_ == lastPanelHeight_) HandleResize();
}

void Win32PluginEditorHost::layoutPanel() {
  // Asks GTK for a new layout pass; if the panel comes out at the same size, OnPanelSizeAllocate
  // ignores it.
  if (window_ && panel_) gtk_widget_queue_resize(panel_);
}

void Win32PluginEditorHost::destroy() {
  // The destroy handler deletes this host: nothing may touch it afterwards.
  if (window_) gtk_widget_destroy(window_);
}

void Win32PluginEditorHost::setVisibilityCallback(std::function<void(bool)> callback) {
  onVisibilityChanged_ = std::move(callback);
}

void Win32PluginEditorHost::setCloseCallback(std::function<void()> callback) { onClosed_ = std::move(callback); }

void Win32PluginEditorHost::reportVisibility_(bool visible) {
  if (visible == visibleReported_) return;
  // Stored before the callback runs, so a callback that leads back here with the same value
  // returns at once.
  visibleReported_ = visible;
  if (onVisibilityChanged_) onVisibilityChanged_(visible);
}

// Detaches the plug-in and hides the window but keeps the host alive; onClosed_ waits for the real
// destruction. Taking plugin_ out first means a second close finds no plug-in to call.
void Win32PluginEditorHost::HandleClose() {
  TW_LOG(3, 1) << "Win32PluginEditorHost::HandleClose() START\n";
  IPlugin* plugin = std::exchange(plugin_, nullptr);
  // A window whose entry the editor manager forgot has lost its target; its plug-in may be
  // gone already and is not called.
  const bool current = plugin && resizeState_->target.load() == plugin;
  // Cleared before plugin->Hide(), so a resize set off by hiding finds no target and a queued one
  // is out of date.
  resizeState_->target.store(nullptr);
  resizeState_->generation.fetch_add(1);
  resizeState_->applyPending.store(false);
  if (current) {
    plugin->Hide();
    plugin->setEditorHostRecord(EditorHostRecord{0, nullptr});
  }
  if (window_) {
    // A suppressed window is already hidden, so gtk_widget_hide would emit no signal and the
    // change has to be reported by hand.
    if (suppressed_) {
      restoreAfterSuppression_ = false;
      if (visibleReported_) reportVisibility_(false);
    } else {
      gtk_widget_hide(window_);
    }
  }
  TW_LOG(3, 1) << "Win32PluginEditorHost::HandleClose() END\n";
}

// Records the panel's size and schedules at most one hand-over to the plug-in. If 640x480, 700x500
// and 800x600 arrive in one turn, the first schedules the call, the others only overwrite the
// stored size, and the plug-in gets 800x600.
void Win32PluginEditorHost::HandleResize() {
  TW_LOG(3, 1) << "Win32PluginEditorHost::HandleResize START allow resizing: " << (allowResize_ ? 1 : 0) << '\n';
  if (!allowResize_) {
    TW_LOG(3, 1) << "Win32PluginEditorHost::HandleResize END (resizing not allowed)\n";
    return;
  }
  if (!panel_ || !gtk_widget_get_realized(panel_)) {
    TW_LOG(3, 1) << "Win32PluginEditorHost::HandleResize END (invalid panel)\n";
    return;
  }
  IPlugin* target = resizeState_->target.load();
  if (!target) {
    TW_LOG(3, 1) << "Win32PluginEditorHost::HandleResize END (no plugin)\n";
    return;
  }
  const int width = gtk_widget_get_allocated_width(panel_);
  const int height = gtk_widget_get_allocated_height(panel_);
  if (width < 1 || height < 1) {
    TW_LOG(3, 1) << "Win32PluginEditorHost::HandleResize END (invalid panel size)\n";
    return;
  }
  // Stored before the pending test, because the call already queued reads its size from here.
  resizeState_->width = width;
  resizeState_->height = height;
  if (!target->isEditorShown()) {
    TW_LOG(3, 1) << "Win32PluginEditorHost::HandleResize NOTE (editor not shown yet) - size cached " << width << "x"
                 << height << '\n';
  }
  if (resizeState_->applyPending.exchange(true)) {
    TW_LOG(3, 1) << "Win32PluginEditorHost::HandleResize coalesced (deferred apply already pending)\n";
    return;
  }
  // A burst of size changes hands only the last size to the plug-in, once, on the next turn.
  ScheduleUiCall(0, [state = resizeState_, generation = resizeState_->generation.load()] {
    // Cleared before the plug-in is called, so a size change made during UpdateWindowSize can
    // schedule a call of its own.
    state->applyPending.store(false);
    IPlugin* plugin = state->target.load();
    // The lambda holds the state but not the host, which may be deleted by now. A changed
    // generation means the plug-in was swapped, detached or closed since scheduling.
    if (state->generation.load() != generation || !plugin || state->width < 1 || state->height < 1) return;
    TW_LOG(3, 1) << "Win32PluginEditorHost::HandleResize APPLY UpdateWindowSize " << state->width << "x"
                 << state->height << '\n';
    plugin->UpdateWindowSize(state->width, state->height);
  });
  TW_LOG(3, 1) << "Win32PluginEditorHost::HandleResize END\n";
}

int Win32PluginEditorHost::OnDeleteEvent(GtkWidget*, void*, void* self) {
  static_cast<Win32PluginEditorHost*>(self)->HandleClose();
  return TRUE;  // the close button only hides
}

void Win32PluginEditorHost::OnPanelSizeAllocate(GtkWidget*, void* allocation, void* self) {
  auto* host = static_cast<Win32PluginEditorHost*>(self);
  const auto* a = static_cast<const GtkAllocation*>(allocation);
  // GTK allocates again on every redraw cycle; only a real change is a resize.
  if (a->width == host->lastPanelWidth_ && a->height == host->lastPanelHeight_) return;
  // Remembered even when HandleResize then declines, for example because resizing is not allowed;
  // resendSize compares against these values.
  host->lastPanelWidth_ = a->width;
  host->lastPanelHeight_ = a->height;
  host->HandleResize();
}

// Serves both show and hide and reads the visibility from the widget, which by then has its new
// state.
void Win32PluginEditorHost::OnMapOrUnmap(GtkWidget* widget, void* self) {
  auto* host = static_cast<Win32PluginEditorHost*>(self);
  if (!host->internalVisibilityChange_) host->reportVisibility_(gtk_widget_get_visible(widget));
}

void Win32PluginEditorHost::OnDestroy(GtkWidget*, void* self) {
  static_cast<Win32PluginEditorHost*>(self)->onDestroyed_();
}

// Final step of the host's life, run from the destroy signal. The visibility callback hears false
// first if the window was last reported visible, then the close callback runs, and the delete
// comes last.
void Win32PluginEditorHost::onDestroyed_() {
  // Nothing of this host may run once it is deleted below, whatever GTK emits while it tears
  // the widgets down.
  if (panel_) g_signal_handlers_disconnect_by_data(panel_, this);
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  if (idleTimer_ != 0) {
    // The timer holds a raw pointer to this host, so it must be gone before the delete.
    g_source_remove(idleTimer_);
    idleTimer_ = 0;
  }
  if (visibleReported_) {
    visibleReported_ = false;
    if (onVisibilityChanged_) onVisibilityChanged_(false);
  }
  // Moved into a local so that the function object stays alive while it runs, even if the callback
  // sets or clears onClosed_.
  std::function<void()> closed = std::move(onClosed_);
  onClosed_ = nullptr;
  if (closed) closed();
  window_ = nullptr;
  panel_ = nullptr;
  delete this;
}

int Win32PluginEditorHost::OnIdleTimer(void* self) {
  auto* host = static_cast<Win32PluginEditorHost*>(self);
  // The target is null between plug-ins and after a close; the timer keeps ticking until
  // onDestroyed_ removes it.
  if (IPlugin* target = host->resizeState_->target.load()) target->OnEditorIdle();
  return G_SOURCE_CONTINUE;
}

void InstallGtkPluginEditorHostProvider() {
  PluginEditorHostProvider provider;
  provider.create = [](const std::string& title, int width, int height) -> IPluginEditorHost* {
    return Win32PluginEditorHost::Create(title, width, height);
  };
  provider.mainWindowOrigin = ReadMainWindowOrigin;
  InstallPluginEditorHostProvider(std::move(provider));
}

}  // namespace tw
