#pragma once
// Plug-in editor windows: at most one window per slot holder, kept in a process-wide registry
// from holder to window. Editors open with a bounded series of retries, are confirmed visible
// afterwards, close while keeping their window for reuse, follow size changes, hide while the
// page shows a modal surface, and all close at shutdown. Windows and plug-in editor calls are
// touched on the UI thread only; an operation called elsewhere posts itself there. The registry
// is guarded by one mutex under which no window or plug-in is ever called.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugins/plugin_editor_host.h"

namespace tw {

class IPlugin;
class PluginFactory;

// Shared by a registry entry, its window's callbacks and pending retries.
struct EditorWindowState {
  // The holder's window, null once it is gone. Written under the registry mutex; the UI
  // thread reads it (windows are only ever called there).
  std::atomic<IPluginEditorHost*> host{nullptr};
  // The plug-in's editor is shown in the window. Any thread.
  std::atomic<bool> open{false};
  // Moves on at every change of `host`; delayed work made for an older value does nothing.
  std::atomic<uint64_t> generation{1};
};

class PluginGuiManager {
 public:
  virtual ~PluginGuiManager() = default;

  // The installed manager, else the process-wide editor manager. Any thread.
  static PluginGuiManager& instance();
  // Installs `manager` in place of the process-wide one (null restores it); the caller keeps it
  // alive while installed. Tests.
  static void install(PluginGuiManager* manager);

  // Any thread (posts itself to the UI thread). Shows the plug-in's editor in its holder's
  // window, made on first use; nothing when the plug-in is not its holder's current one.
  virtual void openEditor(IPlugin* plugin);
  // Any thread. Closes the editor of the plug-in's holder, keeping the window.
  virtual void closeEditor(IPlugin* plugin);
  // Any thread. Detaches and hides `plugin`'s editor; the window and its entry stay for the
  // holder's next open.
  virtual void closeEditorRetained(PluginFactory* holder, const std::shared_ptr<IPlugin>& plugin);
  // Any thread. Hides the editor, forgets the entry and destroys the window.
  virtual void destroyEditorWindow(PluginFactory* holder);
  // Any thread: forgets the holder's entry without touching windows.
  virtual void forgetEditorWindow(PluginFactory* holder);
  // Any thread. Fits the panel of the holder's window to its client area.
  virtual void layoutEditorWindow(PluginFactory* holder);
  // Any thread. Gives the holder's window the client size asked for (nothing for sizes below 1
  // or within 2 pixels of the current one).
  virtual void resizeEditorWindow(PluginFactory* holder, int width, int height);
  // Any thread.
  virtual bool isEditorOpen(PluginFactory* holder);
  virtual bool hasEditorWindow(PluginFactory* holder);
};

// A copy of one registry entry, taken under the registry mutex.
struct EditorWindowEntryCopy {
  PluginFactory* holder = nullptr;
  IPluginEditorHost* host = nullptr;
  std::shared_ptr<EditorWindowState> state;
  std::shared_ptr<PluginEditorDeferredResizeState> resizeState;
  std::shared_ptr<IPlugin> plugin;
};
// Every entry of the registry. Any thread.
std::vector<EditorWindowEntryCopy> CopyPluginEditorRegistry();
// Forgets the holder's entry when it still holds `state`: the state loses its window and moves
// on, the holder's `editorAttached` clears, the window's resize state loses its target. Windows
// are not touched. Any thread.
void ErasePluginEditorEntryForState(PluginFactory* holder, const std::shared_ptr<EditorWindowState>& state);

// One open attempt (index 0..5) for a window and plug-in; does nothing when either generation
// moved on, the resize state's target is another plug-in or the window is gone. UI thread.
void ExecutePluginEditorOpenAttempt(const std::shared_ptr<PluginEditorDeferredResizeState>& resizeState,
                                    uint64_t resizeGeneration, const std::shared_ptr<EditorWindowState>& windowState,
                                    uint64_t windowGeneration, PluginFactory* holder,
                                    const std::shared_ptr<IPlugin>& plugin, int attempt);
// Runs the attempt after its delay (0, 120, 400, 1000, 2200, 4200 ms). UI thread.
void SchedulePluginEditorOpenAttempt(const std::shared_ptr<PluginEditorDeferredResizeState>& resizeState,
                                     uint64_t resizeGeneration, const std::shared_ptr<EditorWindowState>& windowState,
                                     uint64_t windowGeneration, PluginFactory* holder,
                                     const std::shared_ptr<IPlugin>& plugin, int attempt);
// Confirms after 40, 180 and 500 ms that an opened editor's window is shown and in front.
// UI thread.
void SchedulePluginEditorVisibilityConfirm(const std::shared_ptr<PluginEditorDeferredResizeState>& resizeState,
                                           uint64_t resizeGeneration,
                                           const std::shared_ptr<EditorWindowState>& windowState,
                                           uint64_t windowGeneration, const std::shared_ptr<IPlugin>& plugin,
                                           int index);

// Modal suppression: every editor window hides while a native dialog, a page prompt or one of
// the page's modal surfaces ("app", "topbar") is shown, and comes back afterwards. UI thread
// (elsewhere they do nothing).
void PushPluginEditorModalSuppression();
// Nothing without a matching push.
void PopPluginEditorModalSuppression();
// Only the sources "app" and "topbar" count.
void SetSpaModalPluginEditorSuppression(const std::string& source, bool visible);
void ClearSpaModalPluginEditorSuppression();
// Gives every window the current suppression when it changed.
void NotifyModalStateListeners();
// The pushed depth and whether a page surface is shown. UI thread.
int GetPluginEditorModalSuppressionDepth();
bool IsSpaModalSurfaceVisible();

}  // namespace tw
